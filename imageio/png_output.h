// PNG written here without the image module: the pixels converted on the pool and deflated by
// png_writer, into a file put in place atomically (file_commit.h) or into memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "imageio/imageio.h"
#include "minihost/imaging/thread_pool.h"

namespace obs::imageio::detail {

minihost::Status writePngFile(const std::string& path, const minihost::Image& image,
                              const WriteOptions& options, minihost::imaging::ThreadPool& pool);
minihost::Result<std::vector<uint8_t>> encodePngBytes(const minihost::Image& image,
                                                      const WriteOptions& options,
                                                      minihost::imaging::ThreadPool& pool);

} // namespace obs::imageio::detail
