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
// A failure unless `path` is a regular file, the only kind an image is read from.
minihost::Status regularFile(const std::string& path);
// Why the colour config at `path` did not load, from the loader's account (which names the file
// before it says why).
std::string whyNotLoaded(const std::string& path, std::string account);

} // namespace obs::imageio::detail
