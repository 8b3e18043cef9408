// PNG read through libpng, once the walk of its chunks has passed it (prescan.h).
#pragma once

#include <string>

#include "imageio/imageio.h"
#include "prescan.h"

namespace obs::imageio::detail {

// The layer of the PNG in `source`. `declined` is set, with nothing read, for the files this
// reader leaves to the image module: interlaced rows, Exif, a colour space beyond the built-in
// ones (or any, once $OCIO names a config).
minihost::Result<Layer> readPng(Source& source, const std::string& name,
                                const minihost::Limits& limits, const ReadOptions& options,
                                bool& declined);

} // namespace obs::imageio::detail
