// One-line failures and the small text helpers every part of the library shares; no image library
// behind them.
#pragma once

#include <string>
#include <string_view>

#include "imageio/imageio.h"

namespace obs::imageio::detail {

// Libraries join the messages of one failure with newlines; ours are one line.
std::string oneLine(std::string text);
minihost::Status fail(ErrorKind kind, std::string message);
std::string lower(std::string_view text);

} // namespace obs::imageio::detail
