// TIFF written through libtiff, without the image module: strips converted, predicted and
// deflated on the pool, handed to libtiff as they are stored, into a file put in place
// atomically (file_commit.h) or into memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "imageio/imageio.h"
#include "minihost/imaging/thread_pool.h"

namespace obs::imageio::detail {

minihost::Status writeTiffFile(const std::string& path, const minihost::Image& image,
                               const WriteOptions& options, minihost::imaging::ThreadPool& pool);
minihost::Result<std::vector<uint8_t>> encodeTiffBytes(const minihost::Image& image,
                                                       const WriteOptions& options,
                                                       minihost::imaging::ThreadPool& pool);

} // namespace obs::imageio::detail
