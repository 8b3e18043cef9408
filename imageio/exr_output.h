// OpenEXR written through the OpenEXR library, without the image module: the pixels converted
// on the pool and compressed on OpenEXR's threads, into a file put in place atomically
// (file_commit.h) or into memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "imageio/imageio.h"
#include "minihost/imaging/thread_pool.h"

namespace obs::imageio::detail {

minihost::Status writeExrFile(const std::string& path, const minihost::Image& image,
                              const WriteOptions& options, minihost::imaging::ThreadPool& pool);
minihost::Result<std::vector<uint8_t>> encodeExrBytes(const minihost::Image& image,
                                                      const WriteOptions& options,
                                                      minihost::imaging::ThreadPool& pool);

} // namespace obs::imageio::detail
