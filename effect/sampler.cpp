/*
 * Computes shadow pixels for the host's iteration. Each exported function is a thin adapter that
 * drops the unused source pixel and calls SamplePixel, which maps the output position to a sample
 * point, reads the source image there and writes one pixel. The regular kind takes only alpha from
 * the sample, while the glass kind also lets the sampled colour through by way of GlassPixel.
 */
#include "effect/sampler.h"

#include "effect/geometry.h"

Fixed SampleCoordinate(float light, float fraction, int32_t coord, Fixed offset) {
    const float f = static_cast<float>(coord);
    const float s = (light - f) * fraction + f;
    // Light 100, fraction 0.5 and column 10 give 55, or 3604480 in 16.16 before the offset. The
    // sum is done in double because a float could not hold a large offset exactly.
    return TruncToInt32Saturated(static_cast<double>(s) * 65536.0 + static_cast<double>(offset));
}

namespace {

enum class Computation { Regular, Glass };

inline Pixel8 MakePixel(int32_t alpha, uint8_t red, uint8_t green, uint8_t blue) {
    return Pixel8{static_cast<uint8_t>(alpha), red, green, blue};
}

// The weights add up to 1, so the result stays within a byte; the fraction is cut off, not
// rounded.
inline uint8_t Blend(uint8_t shadow, uint8_t layer, float w, float v) {
    return static_cast<uint8_t>(
        static_cast<int32_t>(static_cast<float>(shadow) * w + static_cast<float>(layer) * v));
}

// `a` is the finished output alpha, while `s.alpha` is still the sample's own and decides the
// colour. With alpha 155 and a factor of 0.005, e is 0.5, the shadow colour weighs 0.25, and a red
// of 200 over a sampled 100 gives 125.
Pixel8 GlassPixel(const ShadowSampleContext& ctx, Pixel8 s, int32_t a) {
    const Pixel8 c = ctx.shadowColor;
    if (s.alpha == 255) {
        return MakePixel(a, c.red, c.green, c.blue);
    }
    const float e = static_cast<float>(static_cast<double>(255 - s.alpha) * ctx.influenceFactor);
    // This must come before the squaring: an e of 3 would make f -2 and the weight 4.
    if (e >= 1.0f) {
        return MakePixel(a, s.red, s.green, s.blue);
    }
    if (e > 0.0f) {
        const float f = static_cast<float>(1.0 - static_cast<double>(e));
        const float w = f * f; // weight of the shadow colour
        const float v = static_cast<float>(1.0 - static_cast<double>(w));
        return MakePixel(a, Blend(c.red, s.red, w, v), Blend(c.green, s.green, w, v),
                         Blend(c.blue, s.blue, w, v));
    }
    return MakePixel(a, c.red, c.green, c.blue);
}

template <Computation kind> int32_t SamplePixel(void* refcon, int32_t x, int32_t y, Pixel8* dst) {
    const ShadowSampleContext& ctx = *static_cast<const ShadowSampleContext*>(refcon);
    const Fixed sx = SampleCoordinate(ctx.lightX, ctx.projectionFraction, x, ctx.offsetX);
    const Fixed sy = SampleCoordinate(ctx.lightY, ctx.projectionFraction, y, ctx.offsetY);
    // Zeroed so that a failed sample reads as transparent rather than as stale stack bytes.
    Pixel8 s = {0, 0, 0, 0};
    const int32_t r =
        ctx.in->utilities->subpixelSample(ctx.in->effectRef, sx, sy, &ctx.sampling, &s);
    // Only alpha is written; the colour bytes keep what the output held before.
    if (s.alpha == 0) {
        dst->alpha = 0;
        return r;
    }
    const int32_t a = static_cast<int32_t>(static_cast<float>(s.alpha) * ctx.opacity);
    if constexpr (kind == Computation::Regular) {
        Pixel8 p = ctx.shadowColor; // its alpha byte gives way to the shadow's
        p.alpha = static_cast<uint8_t>(a);
        *dst = p;
    } else {
        *dst = GlassPixel(ctx, s, a);
    }
    // The sampler's code goes back to the host even when a pixel was written.
    return r;
}

} // namespace

int32_t SampleRegularComposite(void* refcon, int32_t x, int32_t y, Pixel8*, Pixel8* dst) {
    return SamplePixel<Computation::Regular>(refcon, x, y, dst);
}

int32_t SampleRegularShadowOnly(void* refcon, int32_t x, int32_t y, Pixel8*, Pixel8* dst) {
    return SamplePixel<Computation::Regular>(refcon, x, y, dst);
}

int32_t SampleGlassComposite(void* refcon, int32_t x, int32_t y, Pixel8*, Pixel8* dst) {
    return SamplePixel<Computation::Glass>(refcon, x, y, dst);
}

int32_t SampleGlassShadowOnly(void* refcon, int32_t x, int32_t y, Pixel8*, Pixel8* dst) {
    return SamplePixel<Computation::Glass>(refcon, x, y, dst);
}
