// The sampler's less common cases, out of line so that the inline part stays small.
#include <cstring>

#include "minihost/imaging/imaging.h"
#include "minihost/imaging/sample_inline.h"

namespace minihost::imaging {

namespace detail {

uint32_t mixAny(uint32_t p00, uint32_t p01, uint32_t p10, uint32_t p11, uint32_t fx, uint32_t fy) {
    const uint32_t a00 = p00 & 0xFFu, a01 = p01 & 0xFFu, a10 = p10 & 0xFFu, a11 = p11 & 0xFFu;
    if ((a00 | a01 | a10 | a11) == 0) {
        return 0;
    }
    if (a00 == a01 && a00 == a10 && a00 == a11) {
        return mixSameAlpha(p00, p01, p10, p11, fx, fy);
    }
    const uint32_t wx0 = 65536u - fx, wx1 = fx, wy0 = 65536u - fy, wy1 = fy;
    // Row mixes of alpha reach 255 * 2^16 and of alpha * colour 255^2 * 2^16, both within 32
    // bits; the column mixes stay below 2^48.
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

} // namespace detail

int32_t sample(const LayerImage& src, Fixed x, Fixed y, Pixel8& out) {
    if (!isValid(src)) {
        return ErrBadCallbackParam;
    }
    sampleUnchecked(src, x, y, out);
    return ErrNone;
}

} // namespace minihost::imaging
