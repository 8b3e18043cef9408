// Output geometry: the size of the output buffer and where the layer sits in it, and the
// margin and projection arithmetic that Render shares.
//
// Coordinate spaces (x to the right, y downwards, in pixels at the current render scale):
//
//   layer    (0, 0) is the layer's top-left corner; the layer covers 0..W by 0..H. Light Source
//            values are given here and may lie outside the layer.
//   output   the buffer FrameSetup sizes. A layer point (x, y) lies at (x + originX,
//            y + originY); Render receives that origin as in.outputOriginX/Y. Without Resize
//            Layer the two spaces coincide.
//   padded   Render's blurred copy: the layer at (padX, padY) inside a transparent margin of
//            padX columns and padY rows on each side, so the blur can spread without being cut.
//   sample   16.16 fixed-point positions handed to subpixelSample: whole numbers are pixel
//            centres of the sampled image (the layer, or the padded copy).
//
// Output pixel p takes the shadow of the layer point p + (L - p) * t, the fraction t of the way
// to the light L; so a layer point c casts its shadow at (c - L) / (1 - t) + L, away from the
// light and enlarged by 1 / (1 - t). FrameSetup sizes the buffer with t limited to 0.75.
#pragma once

#include "abi/interface.h"

// Blur radius and margin along both axes at the current render scale.
struct BlurMargins {
    double blurRadiusX; // pixels, fractional
    double blurRadiusY;
    int32_t padX; // floor(radius) + 1: at least 1 for any Softness within range
    int32_t padY;
};

// Real value of a Fixed word.
inline double FixedToReal(Fixed value) {
    return static_cast<double>(value) * (1.0 / 65536.0);
}

// Half the Softness, in pixels at full resolution.
inline double HalfSoftness(Fixed softness) {
    return FixedToReal(softness) * 0.5;
}

// The render scale of one axis as a real; a denominator of 0 names no scale and counts as 1/1.
double DownsampleFactor(Rational downsample);

BlurMargins ComputeBlurMargins(Rational downsampleX, Rational downsampleY, Fixed softness);

// Projection Distance (percent) as a fraction, without any limit.
inline double ProjectionFraction(Fixed projectionDistance) {
    return FixedToReal(projectionDistance) * 0.01;
}

// Conversions that saturate instead of overflowing: a value beyond int32 takes the nearest
// end of the range (NaN gives the low end). Inline: the sampler converts twice per pixel.
inline int32_t TruncToInt32Saturated(double value) {
    if (!(value > -2147483649.0)) {
        return INT32_MIN;
    }
    if (value >= 2147483648.0) {
        return INT32_MAX;
    }
    return static_cast<int32_t>(value);
}
int32_t FloorToInt32Saturated(double value);
inline int32_t ClampToInt32(int64_t value) {
    return value > INT32_MAX   ? INT32_MAX
           : value < INT32_MIN ? INT32_MIN
                               : static_cast<int32_t>(value);
}

// Handler of FrameSetup: writes out.width, out.height, out.originX, out.originY; always ErrNone.
int32_t FrameSetup(EffectInput* in, EffectOutput* out, ParamRecord* params[]);
