// How the services cut an image into pieces of work. The layout depends on the image alone, never
// on the thread count, so the bytes written are the same at any thread count.
#pragma once

#include <algorithm>
#include <cstdint>

namespace obs::minihost::imaging {

// Pixels per band: enough work to amortise one hand-off between threads many times over.
inline constexpr int64_t BandPixels = 16384;

// Rows per band for rows of `width` pixels.
inline int64_t bandRows(int64_t width) {
    return std::max<int64_t>(1, (BandPixels + width - 1) / std::max<int64_t>(1, width));
}

} // namespace obs::minihost::imaging
