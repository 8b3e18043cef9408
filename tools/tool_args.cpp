/*
 * Turns argument text into integers and picks the effect library's path by trying sources in a
 * fixed order; the two functions are independent and share no state.
 */
#include "tools/tool_args.h"

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "minihost/parts.h"

namespace obs::tools {

namespace parts = minihost::parts;

std::optional<int64_t> parseInteger(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    int64_t v = 0;
    // from_chars skips no blanks and takes no '+', hence the trimming first. It stops at the first
    // non-digit: "12x" yields 12 without an error, and only the `end` test rejects it.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
        return std::nullopt;
    }
    return v;
}

std::string effectPath(const std::optional<std::string>& chosen, const std::string& name) {
    // An empty `chosen` still counts as given, unlike an empty variable below.
    if (chosen) {
        return *chosen;
    }
    if (const char* env = std::getenv("OBSCURANDELLE_EFFECT"); env && *env) {
        return env;
    }
    // "a/b.so" is looked up as "b.so".
    const std::string file = std::filesystem::path(name).filename().string();
    if (auto found = parts::find(parts::Part::Effect, file)) {
        return *found;
    }
    // Where it would be, for the loader's "no such file" to name; nothing else is looked in.
    const auto places = parts::candidates(parts::Part::Effect, file);
    // back() needs a non-empty list, so the bare file name stands in.
    return places.empty() ? file : places.back();
}

} // namespace obs::tools
