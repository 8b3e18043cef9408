// Locale file: lines KEY=TEXT (UTF-8); blank (or all-space) lines and lines starting with '#'
// are ignored; a '\r' before the line end and a leading byte-order mark are dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "minihost/status.h"

namespace obs::minihost {

class Locale {
public:
    static constexpr uint64_t kMaxFileBytes = 1 << 20;
    static constexpr size_t kMaxLineBytes = 4096;

    // A line without '=', with an empty key, a repeated key, invalid UTF-8, or over the caps is
    // refused with ErrBadCallbackParam and a message naming the line.
    static Result<Locale> load(const std::string& path);
    static Result<Locale> parse(std::string_view text, std::string_view sourceName = "locale");

    // The translation of `key`, or null.
    const std::string* find(std::string_view key) const;
    size_t size() const { return entries_.size(); }

private:
    std::vector<std::pair<std::string, std::string>> entries_; // sorted by key
};

// Splits a key-with-default text ("key=default") at its first '='. nullopt without '='.
std::optional<std::pair<std::string, std::string>> splitKeyText(std::string_view text);

} // namespace obs::minihost
