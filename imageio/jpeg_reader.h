// JPEG read through libjpeg-turbo, once the walk of its markers has passed it (prescan.h).
#pragma once

#include <string>

#include "imageio/imageio.h"
#include "prescan.h"

namespace obs::imageio::detail {

// The layer of the JPEG in `source`. `declined` is set, with nothing read, for what this reader
// leaves to the image module: CMYK and YCCK files, Exif beyond text tags, XMP or IPTC blocks, a
// colour space
// beyond the built-in ones (or any, once $OCIO names a config).
minihost::Result<Layer> readJpeg(Source& source, const std::string& name,
                                 const minihost::Limits& limits, const ReadOptions& options,
                                 bool& declined);
// The sides its frame header states.
minihost::Result<ImageSize> jpegSize(Source& source, const std::string& name,
                                     const minihost::Limits& limits);

} // namespace obs::imageio::detail
