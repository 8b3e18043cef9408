// What the command line and the preview read from their arguments alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace obs::tools {

// A whole decimal number, optionally negative, blanks (spaces, tabs) around it allowed; nullopt
// for anything else or beyond 64 bits.
std::optional<int64_t> parseInteger(std::string_view text);

// The effect library to load: `chosen` (--effect) when given, else $OBSCURANDELLE_EFFECT when set
// and not empty, else the library of file name `name` (a path's folders are not looked in) where
// parts::find looks, beside the running program; when it is in none of those places, the last of
// them, for the loader's failure to name.
std::string effectPath(const std::optional<std::string>& chosen, const std::string& name);

} // namespace obs::tools
