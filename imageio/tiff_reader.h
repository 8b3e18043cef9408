// TIFF read through libtiff, once the walk of its first directory has passed it (prescan.h).
#pragma once

#include <string>

#include "imageio/imageio.h"
#include "prescan.h"

namespace obs::imageio::detail {

// The layer of the first image of the TIFF in `source`. `declined` is set, with nothing read,
// for what this reader leaves to the image module: layouts beyond 8 and 16-bit integer and
// 32-bit float grey or RGB (palettes, CMYK, YCbCr, Lab, fewer bits), Exif, XMP or IPTC blocks, a
// colour space beyond the built-in ones (or any, once $OCIO names a config).
minihost::Result<Layer> readTiff(Source& source, const std::string& name,
                                 const minihost::Limits& limits, const ReadOptions& options,
                                 bool& declined);
// The sides of its first image.
minihost::Result<ImageSize> tiffSize(Source& source, const std::string& name,
                                     const minihost::Limits& limits);

} // namespace obs::imageio::detail
