// The sampler's less common cases, out of line so that the inline part stays small.
#include <cstring>
#include <emmintrin.h>

#include "minihost/imaging/imaging.h"
#include "minihost/imaging/sample_inline.h"

namespace obs::minihost::imaging {

namespace detail {

uint32_t mixAny(uint32_t p00, uint32_t p01, uint32_t p10, uint32_t p11, uint32_t fx, uint32_t fy) {
    const uint32_t a00 = p00 & 0xFFu, a01 = p01 & 0xFFu, a10 = p10 & 0xFFu, a11 = p11 & 0xFFu;
    if ((a00 | a01 | a10 | a11) == 0) {
        return 0;
    }
    if (a00 == a01 && a00 == a10 && a00 == a11) {
        return mixSameAlpha(p00, p01, p10, p11, fx, fy);
    }
    // The sums of weight times alpha (A) and weight times alpha times colour (C), the weights
    // being (2^16 - fx)(2^16 - fy), fx (2^16 - fy), (2^16 - fx) fy and fx fy. A weight is below
    // 2^32 and alpha times colour below 2^16, so every product is below 2^48 and every sum below
    // 2^50: exact in double, in any order, two sums to a register.
    const __m128i zero = _mm_setzero_si128();
    const double hx = 65536.0 - fx, gx = fx, hy = 65536.0 - fy, gy = fy;
    __m128d alphaRed = _mm_setzero_pd(), greenBlue = _mm_setzero_pd();
    auto add = [&](uint32_t p, uint32_t a, double w) {
        // alpha, alpha * red, alpha * green, alpha * blue in 32-bit lanes (products below 2^16)
        const __m128i c = _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int32_t>(p)), zero);
        const __m128i ac = _mm_insert_epi16(
            _mm_mullo_epi16(c, _mm_set1_epi16(static_cast<int16_t>(a))), static_cast<int>(a), 0);
        const __m128i v = _mm_unpacklo_epi16(ac, zero);
        const __m128d wv = _mm_set1_pd(w);
        alphaRed = _mm_add_pd(alphaRed, _mm_mul_pd(_mm_cvtepi32_pd(v), wv));
        greenBlue =
            _mm_add_pd(greenBlue, _mm_mul_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(v, 0xEE)), wv));
    };
    add(p00, a00, hx * hy);
    add(p01, a01, gx * hy);
    add(p10, a10, hx * gy);
    add(p11, a11, gx * gy);
    const double A = _mm_cvtsd_f64(alphaRed);
    const auto alpha = static_cast<uint32_t>((A + 0x1p31) * 0x1p-32);
    if (alpha == 0) {
        return 0;
    }
    // round(C / A) through one reciprocal. A quotient that is not a half lies at least 1 / (2A)
    // >= 2^-41 from one, the double error stays below 2^-43, and the bias of 2^-42 lifts exact
    // halves over the rounding point without moving any other result.
    const __m128d inv = _mm_set1_pd(1.0 / A);
    const __m128d bias = _mm_set1_pd(0.5 + 0x1p-42);
    const __m128i q =
        _mm_unpacklo_epi64(_mm_cvttpd_epi32(_mm_add_pd(_mm_mul_pd(alphaRed, inv), bias)),
                           _mm_cvttpd_epi32(_mm_add_pd(_mm_mul_pd(greenBlue, inv), bias)));
    const auto word =
        static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(q, q), zero)));
    return (word & ~0xFFu) | alpha;
}

uint32_t sampleBorder(const LayerImage& src, int32_t ix, int32_t iy, uint32_t fx, uint32_t fy) {
    if (ix < -1 || iy < -1 || ix >= src.width || iy >= src.height) {
        return 0;
    }
    auto load = [&](int32_t x, int32_t y) -> uint32_t {
        if (x < 0 || y < 0 || x >= src.width || y >= src.height) {
            return 0;
        }
        uint32_t p;
        std::memcpy(&p,
                    reinterpret_cast<const unsigned char*>(src.data) + y * src.rowBytes +
                        int64_t(x) * 4,
                    4);
        return p;
    };
    return mixAny(load(ix, iy), load(ix + 1, iy), load(ix, iy + 1), load(ix + 1, iy + 1), fx, fy);
}

int32_t sampleRest(Pixel8* out, const LayerImage& src, Fixed x, Fixed y) {
    const int32_t ix = x >> 16, iy = y >> 16;
    const uint32_t fx = static_cast<uint32_t>(x) & 0xFFFFu, fy = static_cast<uint32_t>(y) & 0xFFFFu;
    uint32_t word;
    if (static_cast<uint32_t>(ix) >= static_cast<uint32_t>(src.width - 1) ||
        static_cast<uint32_t>(iy) >= static_cast<uint32_t>(src.height - 1)) {
        word = sampleBorder(src, ix, iy, fx, fy);
    } else {
        const unsigned char* row =
            reinterpret_cast<const unsigned char*>(src.data) + iy * src.rowBytes + int64_t(ix) * 4;
        uint32_t p00, p01, p10, p11;
        std::memcpy(&p00, row, 4);
        std::memcpy(&p01, row + 4, 4);
        std::memcpy(&p10, row + src.rowBytes, 4);
        std::memcpy(&p11, row + src.rowBytes + 4, 4);
        word = mixAny(p00, p01, p10, p11, fx, fy);
    }
    std::memcpy(out, &word, sizeof *out);
    return ErrNone;
}

} // namespace detail

int32_t sample(Pixel8& out, const LayerImage& src, Fixed x, Fixed y) {
    if (!isValid(src)) {
        return ErrBadCallbackParam;
    }
    sampleUnchecked(out, src, x, y);
    return ErrNone;
}

} // namespace obs::minihost::imaging
