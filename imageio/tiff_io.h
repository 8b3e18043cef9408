// libtiff over our bytes: a Source to read, or a sink written at offsets, with the library's
// errors kept for our messages rather than printed.
#pragma once

#include <tiffio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "prescan.h"

namespace obs::imageio::detail {

struct TiffIo {
    Source* source = nullptr;                                 // reading
    std::function<void(const void*, size_t, uint64_t)> put{}; // writing
    uint64_t at = 0, end = 0;
    std::string error{}; // the library's first error
};

struct TiffCloser {
    void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

// Opened over `io` ("r" or "w"), or null with io.error saying why.
TiffHandle openTiff(TiffIo& io, const std::string& name, const char* mode);

} // namespace obs::imageio::detail
