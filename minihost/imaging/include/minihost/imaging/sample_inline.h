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
#include <emmintrin.h>

#include "abi/records.h"

namespace obs::minihost::imaging {

namespace detail {

// Alpha sits in the low byte of the little-endian word (alpha first in memory).
inline uint32_t chanOf(uint32_t p, int shift) {
    return (p >> shift) & 0xFFu;
}

// Neighbours p00 p01 (top row) p10 p11 with one alpha a > 0: the alpha stays, the colours mix
// with the plain weights, all four channels at once in 32-bit lanes (the alpha lane mixes four
// equal values, which gives that value back).
//
// Across each row, r = c0 2^16 + (c1 - c0) fx, exact below 2^24 in magnitude; _mm_madd_epi16
// forms (c1 - c0) fx from 16-bit halves as d (fx mod 2^15) + 2d (bit 15 of fx) 2^14, since fx
// itself does not fit a signed 16-bit lane. Between the rows the exact sum r0 2^16 + e fy + 2^31,
// e = r1 - r0, needs 40 bits; with r0 = a 2^16 + b and e = eh 2^16 + el (0 <= b, el < 2^16) it is
// a 2^32 + (b + eh fy + floor(el fy / 2^16) + 2^15) 2^16 + (el fy mod 2^16), so the rounded
// result a + floor(sum / 2^32) is a + ((b + eh fy + floor(el fy / 2^16) + 2^15) >> 16), where
// every term fits 32 bits and the dropped remainder is below one unit of the shift.
inline uint32_t mixSameAlpha(uint32_t p00, uint32_t p01, uint32_t p10, uint32_t p11, uint32_t fx,
                             uint32_t fy) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i low = _mm_set1_epi32(0xFFFF);
    // (f mod 2^15, (f >> 15) 2^14) in the two 16-bit halves of every 32-bit lane.
    auto weights = [](uint32_t f) {
        return _mm_set1_epi32(static_cast<int32_t>((f & 0x7FFFu) | ((f >> 15) << 30)));
    };
    // 16-bit lanes: the top row's four channels, then the bottom row's.
    const __m128i left =
        _mm_unpacklo_epi8(_mm_unpacklo_epi32(_mm_cvtsi32_si128(static_cast<int32_t>(p00)),
                                             _mm_cvtsi32_si128(static_cast<int32_t>(p10))),
                          zero);
    const __m128i right =
        _mm_unpacklo_epi8(_mm_unpacklo_epi32(_mm_cvtsi32_si128(static_cast<int32_t>(p01)),
                                             _mm_cvtsi32_si128(static_cast<int32_t>(p11))),
                          zero);
    const __m128i d = _mm_sub_epi16(right, left);
    const __m128i d2 = _mm_add_epi16(d, d);
    const __m128i wx = weights(fx);
    const __m128i r0 = _mm_add_epi32(_mm_unpacklo_epi16(zero, left),
                                     _mm_madd_epi16(_mm_unpacklo_epi16(d, d2), wx));
    const __m128i r1 = _mm_add_epi32(_mm_unpackhi_epi16(zero, left),
                                     _mm_madd_epi16(_mm_unpackhi_epi16(d, d2), wx));
    const __m128i e = _mm_sub_epi32(r1, r0);
    const __m128i eh = _mm_srai_epi32(e, 16);
    const __m128i ehPairs = _mm_or_si128(_mm_and_si128(eh, low), _mm_slli_epi32(eh, 17));
    const __m128i t =
        _mm_add_epi32(_mm_add_epi32(_mm_and_si128(r0, low), _mm_madd_epi16(ehPairs, weights(fy))),
                      _mm_add_epi32(_mm_mulhi_epu16(_mm_and_si128(e, low),
                                                    _mm_set1_epi32(static_cast<int32_t>(fy))),
                                    _mm_set1_epi32(1 << 15)));
    const __m128i v = _mm_add_epi32(_mm_srli_epi32(r0, 16), _mm_srai_epi32(t, 16));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(v, v), zero)));
}

// Any four neighbours (those outside the image given as 0).
uint32_t mixAny(uint32_t p00, uint32_t p01, uint32_t p10, uint32_t p11, uint32_t fx, uint32_t fy);

// A position whose neighbours are not all inside the image.
uint32_t sampleBorder(const LayerImage& src, int32_t ix, int32_t iy, uint32_t fx, uint32_t fy);

// The cases below out of line: the result into *out, returning ErrNone. They take the position
// again rather than what the inline part found, so the inline part reaches them with a jump and
// keeps nothing alive across a call.
int32_t sampleRest(Pixel8* out, const LayerImage& src, Fixed x, Fixed y);

} // namespace detail

// `src` must satisfy isValid(src); widthLess and heightLess are its width - 1 and height - 1.
// Returns ErrNone.
inline int32_t sampleTo(Pixel8* out, const LayerImage& src, uint32_t widthLess, uint32_t heightLess,
                        Fixed x, Fixed y) {
    const int32_t ix = x >> 16; // floor: arithmetic shift
    const int32_t iy = y >> 16;
    if (static_cast<uint32_t>(ix) >= widthLess || static_cast<uint32_t>(iy) >= heightLess) {
        return detail::sampleRest(out, src, x, y);
    }
    const unsigned char* row =
        reinterpret_cast<const unsigned char*>(src.data) + iy * src.rowBytes + int64_t(ix) * 4;
    uint32_t p00, p01, p10, p11;
    std::memcpy(&p00, row, 4);
    std::memcpy(&p01, row + 4, 4);
    std::memcpy(&p10, row + src.rowBytes, 4);
    std::memcpy(&p11, row + src.rowBytes + 4, 4);
    uint32_t word = 0;
    // All transparent first: the commonest case of a shadow's surroundings.
    if (((p00 | p01 | p10 | p11) & 0xFFu) != 0) {
        if ((((p00 ^ p01) | (p00 ^ p10) | (p00 ^ p11)) & 0xFFu) != 0) {
            return detail::sampleRest(out, src, x, y);
        }
        word = detail::mixSameAlpha(p00, p01, p10, p11, static_cast<uint32_t>(x) & 0xFFFFu,
                                    static_cast<uint32_t>(y) & 0xFFFFu);
    }
    std::memcpy(out, &word, sizeof *out);
    return ErrNone;
}

inline int32_t sampleTo(Pixel8* out, const LayerImage& src, Fixed x, Fixed y) {
    return sampleTo(out, src, static_cast<uint32_t>(src.width - 1),
                    static_cast<uint32_t>(src.height - 1), x, y);
}

inline void sampleUnchecked(Pixel8& out, const LayerImage& src, Fixed x, Fixed y) {
    sampleTo(&out, src, x, y);
}

} // namespace obs::minihost::imaging
