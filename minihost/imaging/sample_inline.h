// The sub-pixel sampler, inline, for callers that run it once per pixel and have checked the
// image already (imaging::sample checks it, then calls this).
//
// Position (x, y) is 16.16 with (0, 0) the centre of the top-left pixel. The four neighbours get
// bilinear weights in units of 2^-32 (products of two 16-bit fractions), so every sum is an exact
// integer and the rounding is exact: alpha = round(sum w * a), colour = round(sum w * a * c /
// sum w * a), halves rounded up. A result with alpha 0 is all zero. Pixels outside the image are
// transparent black.
//
// The inline part handles the common cases: four neighbours inside the image with one alpha
// (transparent: zero at once; otherwise alpha is that value and the colours mix with the plain
// weights, since equal alphas cancel). Mixed alphas and the border go to out-of-line code.
#pragma once

#include <cstdint>
#include <cstring>

#include "host/records.h"

namespace minihost::imaging {

namespace detail {

// Alpha sits in the low byte of the little-endian word (alpha first in memory).
inline uint32_t chanOf(uint32_t p, int shift) {
    return (p >> shift) & 0xFFu;
}

// One colour channel of four neighbours with one alpha: horizontal weights wx0 + wx1 = 65536,
// vertical wy0 + wy1 = 65536. A row mix is at most 255 * 2^16, the result below 2^40.
template <int Shift>
inline uint32_t mixChannel(uint32_t p00, uint32_t p01, uint32_t p10, uint32_t p11, uint32_t wx0,
                           uint32_t wx1, uint32_t wy0, uint32_t wy1) {
    const uint64_t r0 = chanOf(p00, Shift) * wx0 + chanOf(p01, Shift) * wx1;
    const uint64_t r1 = chanOf(p10, Shift) * wx0 + chanOf(p11, Shift) * wx1;
    return static_cast<uint32_t>((r0 * wy0 + r1 * wy1 + (uint64_t(1) << 31)) >> 32) << Shift;
}

// Neighbours p00 p01 (top row) p10 p11 with one alpha a > 0: the alpha stays, the colours mix
// with the plain weights.
inline uint32_t mixSameAlpha(uint32_t p00, uint32_t p01, uint32_t p10, uint32_t p11, uint32_t wx0,
                             uint32_t wx1, uint32_t wy0, uint32_t wy1) {
    return (p00 & 0xFFu) | mixChannel<8>(p00, p01, p10, p11, wx0, wx1, wy0, wy1) |
           mixChannel<16>(p00, p01, p10, p11, wx0, wx1, wy0, wy1) |
           mixChannel<24>(p00, p01, p10, p11, wx0, wx1, wy0, wy1);
}

// Any four neighbours (those outside the image given as 0).
uint32_t mixAny(uint32_t p00, uint32_t p01, uint32_t p10, uint32_t p11, uint32_t fx, uint32_t fy);

// A position whose neighbours are not all inside the image.
uint32_t sampleBorder(const LayerImage& src, int32_t ix, int32_t iy, uint32_t fx, uint32_t fy);

} // namespace detail

// `src` must satisfy isValid(src).
inline void sampleUnchecked(const LayerImage& src, Fixed x, Fixed y, Pixel8& out) {
    const int32_t ix = x >> 16; // floor: arithmetic shift
    const int32_t iy = y >> 16;
    const uint32_t fx = static_cast<uint32_t>(x) & 0xFFFFu;
    const uint32_t fy = static_cast<uint32_t>(y) & 0xFFFFu;
    uint32_t word;
    if (static_cast<uint32_t>(ix) < static_cast<uint32_t>(src.width - 1) &&
        static_cast<uint32_t>(iy) < static_cast<uint32_t>(src.height - 1)) {
        const unsigned char* row =
            reinterpret_cast<const unsigned char*>(src.data) + iy * src.rowBytes + ix * 4;
        uint32_t p00, p01, p10, p11;
        std::memcpy(&p00, row, 4);
        std::memcpy(&p01, row + 4, 4);
        std::memcpy(&p10, row + src.rowBytes, 4);
        std::memcpy(&p11, row + src.rowBytes + 4, 4);
        if ((((p00 ^ p01) | (p00 ^ p10) | (p00 ^ p11)) & 0xFFu) != 0) {
            word = detail::mixAny(p00, p01, p10, p11, fx, fy);
        } else if ((p00 & 0xFFu) == 0) {
            word = 0;
        } else {
            word = detail::mixSameAlpha(p00, p01, p10, p11, 65536u - fx, fx, 65536u - fy, fy);
        }
    } else {
        word = detail::sampleBorder(src, ix, iy, fx, fy);
    }
    std::memcpy(&out, &word, sizeof out);
}

} // namespace minihost::imaging
