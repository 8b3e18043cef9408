// JPEG written through libjpeg-turbo, without the image module: the image flattened over the
// background, quality 98 with 4:2:0 chroma as the module wrote it, JFIF density, Exif text
// tags and the ICC profile, into a file put in place atomically (file_commit.h) or into memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "imageio/imageio.h"

namespace obs::imageio::detail {

minihost::Status writeJpegFile(const std::string& path, const minihost::Image& image,
                               const WriteOptions& options);
minihost::Result<std::vector<uint8_t>> encodeJpegBytes(const minihost::Image& image,
                                                       const WriteOptions& options);

} // namespace obs::imageio::detail
