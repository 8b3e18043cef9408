// The sub-pixel sampler, inline, for callers that run it once per pixel and have checked the
// image already (imaging::sample checks it, then calls this).
//
// Position (x, y) is 16.16 with (0, 0) the centre of the top-left pixel. The four neighbours get
// bilinear weights in units of 2^-32 (products of two 16-bit fractions), so every sum below is an
// exact integer and the rounding is exact: alpha = round(sum w * a), colour = round(sum w * a * c /
// sum w * a), halves rounded up. A result with alpha 0 is all zero. Pixels outside the image are
// transparent black.
#pragma once

#include <cstdint>
#include <cstring>

#include "host/records.h"

namespace minihost::imaging {

namespace detail {

inline uint32_t loadPixel(const LayerImage& img, int32_t x, int32_t y) {
    uint32_t p;
    std::memcpy(&p, reinterpret_cast<const unsigned char*>(img.data) + y * img.rowBytes + x * 4, 4);
    return p;
}

// Alpha sits in the low byte of the little-endian word (alpha first in memory).
inline uint32_t alphaOf(uint32_t p) {
    return p & 0xFFu;
}
inline uint32_t chanOf(uint32_t p, int shift) {
    return (p >> shift) & 0xFFu;
}

// The mixed word of four neighbours p00 p01 (top row) p10 p11 with horizontal weights wx0 + wx1
// = 65536 and vertical weights wy0 + wy1 = 65536.
inline uint32_t mix4(uint32_t p00, uint32_t p01, uint32_t p10, uint32_t p11, uint32_t wx0,
                     uint32_t wx1, uint32_t wy0, uint32_t wy1) {
    const uint32_t anyAlpha = (p00 | p01 | p10 | p11) & 0xFFu;
    if (anyAlpha == 0) {
        return 0;
    }
    if ((p00 & p01 & p10 & p11 & 0xFFu) == 0xFFu) {
        // All opaque: plain bilinear on the colours. A row mix is at most 255 * 2^16.
        uint32_t out = 0xFFu;
        for (int shift = 8; shift < 32; shift += 8) {
            const uint64_t r0 = chanOf(p00, shift) * wx0 + chanOf(p01, shift) * wx1;
            const uint64_t r1 = chanOf(p10, shift) * wx0 + chanOf(p11, shift) * wx1;
            const uint64_t c = (r0 * wy0 + r1 * wy1 + (uint64_t(1) << 31)) >> 32;
            out |= static_cast<uint32_t>(c) << shift;
        }
        return out;
    }
    // General case. Row mixes of alpha reach 255 * 2^16 and of alpha * colour 255^2 * 2^16,
    // both within 32 bits; the column mixes within 2^48.
    const uint32_t a00 = alphaOf(p00), a01 = alphaOf(p01), a10 = alphaOf(p10), a11 = alphaOf(p11);
    const uint64_t ra0 = a00 * wx0 + a01 * wx1;
    const uint64_t ra1 = a10 * wx0 + a11 * wx1;
    const uint64_t A = ra0 * wy0 + ra1 * wy1;
    const uint32_t alpha = static_cast<uint32_t>((A + (uint64_t(1) << 31)) >> 32);
    if (alpha == 0) {
        return 0;
    }
    // round(C / A) through one reciprocal. C and A are exact in double; a quotient that is not a
    // half lies at least 1 / (2A) >= 2^-41 from one, the double error stays below 2^-43, and the
    // bias of 2^-42 lifts exact halves over the rounding point without moving any other result.
    const double inv = 1.0 / static_cast<double>(A);
    uint32_t out = alpha;
    for (int shift = 8; shift < 32; shift += 8) {
        const uint64_t r0 =
            uint64_t(a00 * chanOf(p00, shift)) * wx0 + uint64_t(a01 * chanOf(p01, shift)) * wx1;
        const uint64_t r1 =
            uint64_t(a10 * chanOf(p10, shift)) * wx0 + uint64_t(a11 * chanOf(p11, shift)) * wx1;
        const uint64_t C = r0 * wy0 + r1 * wy1;
        const double q = static_cast<double>(C) * inv + (0.5 + 0x1p-42);
        out |= static_cast<uint32_t>(q) << shift;
    }
    return out;
}

} // namespace detail

// `src` must satisfy isValid(src).
inline void sampleUnchecked(const LayerImage& src, Fixed x, Fixed y, Pixel8& out) {
    const int32_t ix = x >> 16; // floor: arithmetic shift
    const int32_t iy = y >> 16;
    const uint32_t fx = static_cast<uint32_t>(x) & 0xFFFFu;
    const uint32_t fy = static_cast<uint32_t>(y) & 0xFFFFu;
    uint32_t p00, p01, p10, p11;
    if (static_cast<uint32_t>(ix) < static_cast<uint32_t>(src.width - 1) &&
        static_cast<uint32_t>(iy) < static_cast<uint32_t>(src.height - 1)) {
        const unsigned char* row =
            reinterpret_cast<const unsigned char*>(src.data) + iy * src.rowBytes + ix * 4;
        std::memcpy(&p00, row, 4);
        std::memcpy(&p01, row + 4, 4);
        std::memcpy(&p10, row + src.rowBytes, 4);
        std::memcpy(&p11, row + src.rowBytes + 4, 4);
    } else {
        // At or beyond the border: each neighbour outside counts as transparent black.
        if (ix < -1 || iy < -1 || ix >= src.width || iy >= src.height) {
            std::memset(&out, 0, sizeof out);
            return;
        }
        const bool x0 = ix >= 0, x1 = ix + 1 < src.width;
        const bool y0 = iy >= 0, y1 = iy + 1 < src.height;
        p00 = x0 && y0 ? detail::loadPixel(src, ix, iy) : 0;
        p01 = x1 && y0 ? detail::loadPixel(src, ix + 1, iy) : 0;
        p10 = x0 && y1 ? detail::loadPixel(src, ix, iy + 1) : 0;
        p11 = x1 && y1 ? detail::loadPixel(src, ix + 1, iy + 1) : 0;
    }
    const uint32_t word = detail::mix4(p00, p01, p10, p11, 65536u - fx, fx, 65536u - fy, fy);
    std::memcpy(&out, &word, sizeof out);
}

} // namespace minihost::imaging
