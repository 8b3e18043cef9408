// The per-pixel shadow sampler: for each output pixel, one sample of the layer (or of its
// blurred copy) at the point a fraction of the way towards the light, turned into one shadow
// pixel.
#pragma once

#include "abi/interface.h"

// Filled by Render before the iteration and only read while it runs, from any thread.
struct ShadowSampleContext {
    float lightX; // output pixels
    float lightY;
    float projectionFraction; // no upper limit: 1.0 samples the light's own position
    float opacity;            // 0..1
    double influenceFactor;   // Color Influence / 127.5
    Pixel8 shadowColor;       // its alpha byte is never used
    Fixed offsetX;            // turns output coordinates into those of the sampled image
    Fixed offsetY;
    SamplingParams sampling;
    EffectInput* in;
};

// The 16.16 sample coordinate of output column (or row) `coord`: the point the fraction of the
// way to the light, plus the offset; single precision up to the sum, saturated to int32.
Fixed SampleCoordinate(float light, float fraction, int32_t coord, Fixed offset);

// The four PixelFunctions. The two of one computation give identical pixels; Shadow Only only
// decides whether Render composites the layer afterwards.
int32_t SampleRegularComposite(void* refcon, int32_t x, int32_t y, Pixel8* src, Pixel8* dst);
int32_t SampleRegularShadowOnly(void* refcon, int32_t x, int32_t y, Pixel8* src, Pixel8* dst);
int32_t SampleGlassComposite(void* refcon, int32_t x, int32_t y, Pixel8* src, Pixel8* dst);
int32_t SampleGlassShadowOnly(void* refcon, int32_t x, int32_t y, Pixel8* src, Pixel8* dst);
