// OpenEXR read through the OpenEXR library, once the walk of its headers has passed it
// (prescan.h).
#pragma once

#include <string>

#include "imageio/imageio.h"
#include "minihost/imaging/thread_pool.h"
#include "prescan.h"

namespace obs::imageio::detail {

// The threads the readers and writers share (lazy.cpp's, sized by setThreads).
minihost::imaging::ThreadPool& writerPool();

// The layer of the first part of the OpenEXR file in `source`: its data window at its position,
// unpremultiplied and converted to sRGB. `declined` is set, with nothing read, for what this
// reader leaves to the image module: a colour space beyond the built-in ones (or any, once $OCIO
// names a config).
minihost::Result<Layer> readExr(Source& source, const std::string& name,
                                const minihost::Limits& limits, const ReadOptions& options,
                                bool& declined);
// The sides of its data window.
minihost::Result<ImageSize> exrSize(Source& source, const std::string& name,
                                    const minihost::Limits& limits);

} // namespace obs::imageio::detail
