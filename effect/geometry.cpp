/*
 * Works out how large the output buffer must be so that a blurred shadow, projected away from the
 * light, fits. FrameSetup first reports the layer's own size, then widens it: blur margins from
 * ComputeBlurMargins, projection of the two corners, union with the layer, rounding and clamping.
 * Work stays in double or 64-bit until a saturating conversion brings it back to int32.
 */
#include "effect/geometry.h"
#include "effect/params.h"

#include <math.h>

namespace {

constexpr int32_t kMaxOutputSide = 30000;
constexpr double kFrameFractionLimit = 0.75;

} // namespace

// Floors before truncating, because truncation alone rounds towards zero: -2.5 must become -3, not
// -2.
int32_t FloorToInt32Saturated(double value) {
    return TruncToInt32Saturated(floor(value));
}

double DownsampleFactor(Rational downsample) {
    if (downsample.den == 0) {
        return 1.0;
    }
    return static_cast<double>(downsample.num) / static_cast<double>(downsample.den);
}

BlurMargins ComputeBlurMargins(Rational downsampleX, Rational downsampleY, Fixed softness) {
    const double half = HalfSoftness(softness);
    BlurMargins m;
    m.blurRadiusX = DownsampleFactor(downsampleX) * half;
    m.blurRadiusY = DownsampleFactor(downsampleY) * half;
    // The added 1 covers the fractional part: Softness 10 at scale 1/2 gives radius 2.5 and pad 3.
    // The sum is 64-bit because the floor may already be saturated at INT32_MAX.
    m.padX = ClampToInt32(static_cast<int64_t>(FloorToInt32Saturated(m.blurRadiusX)) + 1);
    m.padY = ClampToInt32(static_cast<int64_t>(FloorToInt32Saturated(m.blurRadiusY)) + 1);
    return m;
}

int32_t FrameSetup(EffectInput* in, EffectOutput* out, ParamRecord* params[]) {
    const LayerImage& layer = params[ParamInput]->u.layer.value;
    const int32_t w = layer.width;
    const int32_t h = layer.height;
    out->width = w;
    out->height = h;
    out->originX = 0;
    out->originY = 0;

    // In these cases the output keeps the layer's size and the zero origin set above.
    if (params[ParamOpacity]->u.slider.value == 0 ||
        params[ParamResizeLayer]->u.checkbox.value == 0 ||
        (params[ParamProjectionDistance]->u.slider.value == 0 &&
         params[ParamSoftness]->u.slider.value == 0)) {
        return ErrNone;
    }

    const BlurMargins m =
        ComputeBlurMargins(in->downsampleX, in->downsampleY, params[ParamSoftness]->u.slider.value);

    // The margin rectangle reaches pad beyond the layer on the left and top, twice as far on
    // the right and bottom. 64-bit sums keep a huge margin from overflowing.
    const double left0 = -static_cast<double>(m.padX);
    const double top0 = -static_cast<double>(m.padY);
    const double right0 = static_cast<double>(static_cast<int64_t>(w) + 2 * int64_t{m.padX});
    const double bottom0 = static_cast<double>(static_cast<int64_t>(h) + 2 * int64_t{m.padY});

    const double lx = FixedToReal(params[ParamLightSource]->u.point.x);
    const double ly = FixedToReal(params[ParamLightSource]->u.point.y);
    double t = ProjectionFraction(params[ParamProjectionDistance]->u.slider.value);
    // The limit keeps 1 - t at 0.25 or more, so k is at most 4; a distance of 100 percent would
    // otherwise divide by zero.
    if (kFrameFractionLimit < t) {
        t = kFrameFractionLimit;
    }

    double xs[2] = {left0, right0};
    double ys[2] = {top0, bottom0};
    if (t > 0.0) {
        // With w = 100, pad 1, light x 25 and t = 0.5, k is 2 and the ends -1 and 102 move to -27
        // and 179.
        const double k = 1.0 / (1.0 - t);
        for (double& x : xs) {
            x = (x - lx) * k + lx;
        }
        for (double& y : ys) {
            y = (y - ly) * k + ly;
        }
    }
    // Projection keeps the order of the corners (k > 0), so the extremes are the two ends.
    double left = fmin(xs[0], xs[1]) - 1.0;
    // Flooring can drop almost a pixel, so 2 here still leaves at least one spare.
    double right = fmax(xs[0], xs[1]) + 2.0;
    double top = fmin(ys[0], ys[1]) - 1.0;
    double bottom = fmax(ys[0], ys[1]) + 2.0;

    // With the light outside the layer, the shadow may miss part of it, so the visible layer's
    // rectangle is joined in.
    if (params[ParamShadowOnly]->u.checkbox.value == 0) {
        left = fmin(left, left0);
        right = fmax(right, right0);
        top = fmin(top, top0);
        bottom = fmax(bottom, bottom0);
    }

    const int32_t l = FloorToInt32Saturated(left);
    const int32_t r = FloorToInt32Saturated(right);
    const int32_t tp = FloorToInt32Saturated(top);
    const int32_t b = FloorToInt32Saturated(bottom);
    int64_t newWidth = int64_t{r} - l;
    int64_t newHeight = int64_t{b} - tp;
    // The origin is not adjusted, so this cut falls on the right edge.
    if (newWidth > kMaxOutputSide) {
        newWidth = kMaxOutputSide;
    }
    if (newHeight > kMaxOutputSide) {
        newHeight = kMaxOutputSide;
    }
    // A layer side above 30000 ends up here, and both axes then keep the layer's size.
    if (newWidth < w || newHeight < h) {
        return ErrNone;
    }
    out->width = static_cast<int32_t>(newWidth);
    out->height = static_cast<int32_t>(newHeight);
    // Negated in 64 bits, since -INT32_MIN does not fit in int32.
    out->originX = ClampToInt32(-int64_t{l});
    out->originY = ClampToInt32(-int64_t{tp});
    return ErrNone;
}
