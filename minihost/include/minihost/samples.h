// Interleaved samples of other depths to and from the effect's working encoding (8 bits a
// channel, display-encoded sRGB, straight alpha), for callers that hold pixels in memory rather
// than in files: arrays of a language's numeric library, buffers of another program.
#pragma once

#include <cstdint>

#include "minihost/image.h"
#include "minihost/limits.h"
#include "minihost/status.h"

namespace obs::minihost {

enum class SampleType { Uint8, Uint16, Float32 };

struct SampleLayout {
    SampleType type = SampleType::Uint8;
    int32_t channels = 4; // 4: R, G, B, A straight; 3: R, G, B, with `alpha` for every pixel
    // Colour samples are scene-linear rather than display-encoded sRGB; alpha is linear always.
    bool linear = false;
    double alpha = 1.0; // 0..1, for 3 channels
};

// Integers span 0..255 or 0..65535, floats 0..1 (clamped; NaN reads as 0). Rows tightly packed,
// width * channels samples each.
Result<Image> imageFromSamples(const void* samples, int32_t width, int32_t height,
                               const SampleLayout& layout, const Limits& limits = {});

// R, G, B, A samples of `type`, width * height * 4 of them, in the encoding `linear` says; each
// reads back (imageFromSamples) to the byte it came from, but linear 8-bit colour, which has too
// few steps in the shadows to hold every sRGB byte.
void samplesFromImage(const Image& image, SampleType type, bool linear, void* dest);

// Bytes of one sample.
int32_t sampleBytes(SampleType type);

} // namespace obs::minihost
