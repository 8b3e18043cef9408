/*
 * Converts between packed sample buffers and 8-bit ARGB images, in both directions.
 * imageFromSamples checks the layout, creates the image and passes each sample through colourByte
 * or alphaByte; samplesFromImage walks the rows of an image and hands each channel to store. Image
 * colour is display-encoded sRGB, so the transfer curve is applied only when the buffer is linear,
 * and alpha never goes through it. Both directions read and write rows without padding, and the
 * caller's buffer must be large enough, as no size is passed in.
 */
#include "minihost/samples.h"

#include <array>
#include <cmath>
#include <vector>

namespace obs::minihost {

namespace {

// IEC 61966-2-1.
float srgbToLinear(float v) {
    return v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
}
float linearToSrgb(float v) {
    return v <= 0.0031308f ? v * 12.92f : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
}

// The negated test also sends NaN to 0, which keeps it away from lround. Values of 1 or more
// saturate, and the rest round to nearest: 0.5 gives 127.5, stored as 128.
uint8_t quantise(float v) {
    if (!(v > 0.0f)) {
        return 0;
    }
    return v >= 1.0f ? 255 : uint8_t(std::lround(v * 255.0f));
}

// The 256 linear values of 8-bit display-encoded sRGB.
const std::array<float, 256>& linearTable() {
    // Built on the first call; initialisation of a local static runs once even when threads race
    // to it.
    static const std::array<float, 256> table = [] {
        std::array<float, 256> t{};
        for (int i = 0; i < 256; ++i) {
            t[size_t(i)] = srgbToLinear(float(i) / 255.0f);
        }
        return t;
    }();
    return table;
}

// A sample as a value 0..1, before any transfer.
float unit(const void* samples, SampleType type, size_t i) {
    switch (type) {
    case SampleType::Uint8:
        return float(static_cast<const uint8_t*>(samples)[i]) / 255.0f;
    case SampleType::Uint16:
        return float(static_cast<const uint16_t*>(samples)[i]) / 65535.0f;
    case SampleType::Float32:
        return static_cast<const float*>(samples)[i];
    }
    // Reached only by a value outside the enumerators.
    return 0.0f;
}

// Display-encoded integers avoid floating point, so 8-bit samples pass through unchanged. Linear
// samples of every type, and all floats, take the path through unit.
uint8_t colourByte(const void* samples, const SampleLayout& layout, size_t i) {
    if (!layout.linear && layout.type == SampleType::Uint8) {
        return static_cast<const uint8_t*>(samples)[i];
    }
    if (!layout.linear && layout.type == SampleType::Uint16) {
        // Adding 32767, half the divisor, rounds to nearest. The product fits 32 bits, and a
        // 16-bit value made by store comes back exactly: 128 * 257 = 32896, and (32896 * 255 +
        // 32767) / 65535 = 128.
        return uint8_t((uint32_t(static_cast<const uint16_t*>(samples)[i]) * 255 + 32767) / 65535);
    }
    const float v = unit(samples, layout.type, i);
    // fmax returns 0 for NaN as well as for negative input, so pow sees neither.
    return quantise(layout.linear ? linearToSrgb(std::fmax(v, 0.0f)) : v);
}

// Mirrors colourByte but ignores layout.linear, because alpha is coverage and has no transfer
// curve.
uint8_t alphaByte(const void* samples, const SampleLayout& layout, size_t i) {
    if (layout.type == SampleType::Uint8) {
        return static_cast<const uint8_t*>(samples)[i];
    }
    if (layout.type == SampleType::Uint16) {
        return uint8_t((uint32_t(static_cast<const uint16_t*>(samples)[i]) * 255 + 32767) / 65535);
    }
    return quantise(unit(samples, layout.type, i));
}

void store(void* dest, SampleType type, size_t i, uint8_t byte, bool linearColour) {
    switch (type) {
    case SampleType::Uint8:
        // Linear light in 8 bits loses dark steps: byte 1 becomes about 0.0003, which rounds to 0.
        static_cast<uint8_t*>(dest)[i] = linearColour ? quantise(linearTable()[byte]) : byte;
        break;
    case SampleType::Uint16:
        // Multiplying by 257 spreads a byte over the full 16-bit range, taking 255 to exactly
        // 65535.
        static_cast<uint16_t*>(dest)[i] =
            linearColour ? uint16_t(std::lround(linearTable()[byte] * 65535.0f))
                         : uint16_t(byte * 257);
        break;
    case SampleType::Float32:
        static_cast<float*>(dest)[i] = linearColour ? linearTable()[byte] : float(byte) / 255.0f;
        break;
    }
}

} // namespace

int32_t sampleBytes(SampleType type) {
    return type == SampleType::Uint8 ? 1 : type == SampleType::Uint16 ? 2 : 4;
}

Result<Image> imageFromSamples(const void* samples, int32_t width, int32_t height,
                               const SampleLayout& layout, const Limits& limits) {
    if (layout.channels != 3 && layout.channels != 4) {
        return Status::error(ErrBadCallbackParam,
                             "an image has 3 (RGB) or 4 (RGBA) channels, not " +
                                 std::to_string(layout.channels));
    }
    // Written as a negated range so that NaN is refused too.
    if (!(layout.alpha >= 0.0 && layout.alpha <= 1.0)) {
        return Status::error(ErrBadCallbackParam,
                             "alpha is 0 to 1, not " + std::to_string(layout.alpha));
    }
    auto image = Image::create(width, height, limits);
    if (!image) {
        return image.status();
    }
    // Used only for three-channel input; with four channels the buffer's own alpha wins.
    const uint8_t fixedAlpha = quantise(float(layout.alpha));
    const size_t channels = size_t(layout.channels);
    for (int32_t y = 0; y < height; ++y) {
        Pixel8* row = image->row(y);
        for (int32_t x = 0; x < width; ++x) {
            // Widened before multiplying so that a large image can't overflow 32 bits. For RGB at
            // width 4, the pixel x = 1, y = 2 starts at sample (2 * 4 + 1) * 3 = 27.
            const size_t i = (size_t(y) * size_t(width) + size_t(x)) * channels;
            row[x] = Pixel8{channels == 4 ? alphaByte(samples, layout, i + 3) : fixedAlpha,
                            colourByte(samples, layout, i), colourByte(samples, layout, i + 1),
                            colourByte(samples, layout, i + 2)};
        }
    }
    return image;
}

// dest must hold width * height * 4 samples of the given type; the output is always RGBA, whatever
// the channel count the image came from.
void samplesFromImage(const Image& image, SampleType type, bool linear, void* dest) {
    for (int32_t y = 0; y < image.height(); ++y) {
        const Pixel8* row = image.row(y);
        for (int32_t x = 0; x < image.width(); ++x) {
            const size_t i = (size_t(y) * size_t(image.width()) + size_t(x)) * 4;
            store(dest, type, i, row[x].red, linear);
            store(dest, type, i + 1, row[x].green, linear);
            store(dest, type, i + 2, row[x].blue, linear);
            store(dest, type, i + 3, row[x].alpha, false);
        }
    }
}

} // namespace obs::minihost
