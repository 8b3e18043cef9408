/*
 * Turns argument text into integers and picks the effect library's path, trying the candidates in
 * order of precedence and falling back to the built path even when nothing exists there.
 */
#include "minihost/tool_args.h"

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace obs::minihost {

std::optional<int64_t> parseInteger(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars stops at the first character it cannot use, so the end check is what turns "12x"
    // away; a leading plus or a value beyond int64_t fails too.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
        return std::nullopt;
    }
    return v;
}

std::string effectPath(const std::optional<std::string>& chosen, const std::string& built) {
    // An explicit choice is returned without a look at the disk.
    if (chosen) {
        return *chosen;
    }
    if (const char* env = std::getenv("OBSCURANDELLE_EFFECT"); env && *env) {
        return env;
    }
    namespace fs = std::filesystem;
    std::error_code ec;
    if (fs::exists(built, ec)) {
        return built;
    }
    // The command sits in a folder of its own inside the build tree, the library one level up.
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const fs::path beside = self.parent_path().parent_path() / fs::path(built).filename();
        if (fs::exists(beside, ec)) {
            return beside.string();
        }
    }
    return built;
}

} // namespace obs::minihost
