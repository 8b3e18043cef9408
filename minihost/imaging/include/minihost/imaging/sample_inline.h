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

#include "abi/records.h"

namespace obs::minihost::imaging {

namespace detail {

// Alpha sits in the low byte of the little-endian word (alpha first in memory).
inline uint32_t chanOf(uint32_t p, int shift) {
    return (p >> shift) & 0xFFu;
}

// One colour channel of four neighbours with one alpha, at fractions fx, fy (units of 2^-16):
// c00 (1 - x) + c01 x = c00 + (c01 - c00) x, row by row and then between the rows, in units of
// 2^-16 and 2^-32. Every step is exact; halves round up.
template <int Shift>
inline uint32_t mixChannel(uint32_t p00, uint32_t p01, uint32_t p10, uint32_t p11, int32_t fx,
                           int32_t fy) {
    const int32_t c00 = static_cast<int32_t>(chanOf(p00, Shift));
    const int32_t c10 = static_cast<int32_t>(chanOf(p10, Shift));
    const int32_t r0 = (c00 << 16) + (static_cast<int32_t>(chanOf(p01, Shift)) - c00) * fx;
    const int32_t r1 = (c10 << 16) + (static_cast<int32_t>(chanOf(p11, Shift)) - c10) * fx;
    const int64_t v = (int64_t(r0) << 16) + int64_t(r1 - r0) * fy;
    return static_cast<uint32_t>((v + (int64_t(1) << 31)) >> 32) << Shift;
}

// Neighbours p00 p01 (top row) p10 p11 with one alpha a > 0: the alpha stays, the colours mix
// with the plain weights.
inline uint32_t mixSameAlpha(uint32_t p00, uint32_t p01, uint32_t p10, uint32_t p11, uint32_t fx,
                             uint32_t fy) {
    const int32_t x = static_cast<int32_t>(fx), y = static_cast<int32_t>(fy);
    return (p00 & 0xFFu) | mixChannel<8>(p00, p01, p10, p11, x, y) |
           mixChannel<16>(p00, p01, p10, p11, x, y) | mixChannel<24>(p00, p01, p10, p11, x, y);
}

// Any four neighbours (those outside the image given as 0).
uint32_t mixAny(uint32_t p00, uint32_t p01, uint32_t p10, uint32_t p11, uint32_t fx, uint32_t fy);

// A position whose neighbours are not all inside the image.
uint32_t sampleBorder(const LayerImage& src, int32_t ix, int32_t iy, uint32_t fx, uint32_t fy);

} // namespace detail

// `src` must satisfy isValid(src).
inline void sampleUnchecked(Pixel8& out, const LayerImage& src, Fixed x, Fixed y) {
    const int32_t ix = x >> 16; // floor: arithmetic shift
    const int32_t iy = y >> 16;
    const uint32_t fx = static_cast<uint32_t>(x) & 0xFFFFu;
    const uint32_t fy = static_cast<uint32_t>(y) & 0xFFFFu;
    uint32_t word;
    if (static_cast<uint32_t>(ix) < static_cast<uint32_t>(src.width - 1) &&
        static_cast<uint32_t>(iy) < static_cast<uint32_t>(src.height - 1)) {
        const unsigned char* row =
            reinterpret_cast<const unsigned char*>(src.data) + iy * src.rowBytes + int64_t(ix) * 4;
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
            word = detail::mixSameAlpha(p00, p01, p10, p11, fx, fy);
        }
    } else {
        word = detail::sampleBorder(src, ix, iy, fx, fy);
    }
    std::memcpy(&out, &word, sizeof out);
}

} // namespace obs::minihost::imaging
