// The sampler's less common cases, out of line so that the inline part stays small.
#include <cstring>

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
    // Each mix as x0 + (x1 - x0) f, across the row (units of 2^-16) and then between the rows
    // (units of 2^-32): alpha reaches 2^40 and alpha * colour 2^48, exact in 64 bits.
    const int64_t x = fx, y = fy;
    auto mix = [&](int64_t v00, int64_t v01, int64_t v10, int64_t v11) {
        const int64_t r0 = (v00 << 16) + (v01 - v00) * x;
        const int64_t r1 = (v10 << 16) + (v11 - v10) * x;
        return (r0 << 16) + (r1 - r0) * y;
    };
    const int64_t A = mix(a00, a01, a10, a11);
    const uint32_t alpha = static_cast<uint32_t>((A + (int64_t(1) << 31)) >> 32);
    if (alpha == 0) {
        return 0;
    }
    // round(C / A) through one reciprocal. C and A are exact in double; a quotient that is not a
    // half lies at least 1 / (2A) >= 2^-41 from one, the double error stays below 2^-43, and the
    // bias of 2^-42 lifts exact halves over the rounding point without moving any other result.
    const double inv = 1.0 / static_cast<double>(A);
    uint32_t out = alpha;
    for (int shift = 8; shift < 32; shift += 8) {
        const int64_t C = mix(a00 * chanOf(p00, shift), a01 * chanOf(p01, shift),
                              a10 * chanOf(p10, shift), a11 * chanOf(p11, shift));
        const double q = static_cast<double>(C) * inv + (0.5 + 0x1p-42);
        out |= static_cast<uint32_t>(q) << shift;
    }
    return out;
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
