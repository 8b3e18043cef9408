// What the command line and the preview read from their arguments alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace obs::minihost {

// A whole decimal number, optionally negative, blanks (spaces, tabs) around it allowed; nullopt
// for anything else or beyond 64 bits.
std::optional<int64_t> parseInteger(std::string_view text);

// The effect library to load: `chosen` (--effect) when given, else $OBSCURANDELLE_EFFECT when set
// and not empty, else `built` (the library the build made) when it exists, else one named like it
// one folder above the running program (a build tree moved elsewhere), else `built`.
std::string effectPath(const std::optional<std::string>& chosen, const std::string& built);

} // namespace obs::minihost
