// Samples of other depths to the working encoding and back.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "minihost/samples.h"

namespace {

using namespace obs::minihost;

// 256 RGBA pixels in which each channel takes every byte value once, in a different order:
// multiplying by the odd number 7 and the xor both permute 0 to 255. Swapped channels therefore
// show up as well.
std::vector<uint8_t> everyByte() {
    std::vector<uint8_t> v(256 * 4);
    for (int i = 0; i < 256; ++i) {
        v[size_t(i) * 4 + 0] = uint8_t(i);
        v[size_t(i) * 4 + 1] = uint8_t(255 - i);
        v[size_t(i) * 4 + 2] = uint8_t(i * 7);
        v[size_t(i) * 4 + 3] = uint8_t(i ^ 0x5a);
    }
    return v;
}

Image imageOf(const std::vector<uint8_t>& rgba) {
    auto image = Image::fromRgba8(rgba, 256, 1);
    EXPECT_TRUE(image.ok());
    return std::move(*image);
}

// Every 8-bit value, out to each depth and encoding and back, is itself (linear 8-bit colour has
// too few steps in the shadows to hold them all).
TEST(Samples, EveryByteSurvivesEachDepthAndEncoding) {
    const Image image = imageOf(everyByte());
    for (SampleType type : {SampleType::Uint8, SampleType::Uint16, SampleType::Float32}) {
        for (bool linear : {false, true}) {
            if (type == SampleType::Uint8 && linear) {
                continue;
            }
            // Sized in bytes: 256 pixels of 4 channels, which is 4096 bytes for 4-byte floats.
            std::vector<uint8_t> buffer(256 * 4 * size_t(sampleBytes(type)));
            samplesFromImage(image, type, linear, buffer.data());
            auto back = imageFromSamples(buffer.data(), 256, 1, {type, 4, linear});
            ASSERT_TRUE(back.ok()) << back.status().message;
            EXPECT_TRUE(back->samePixels(image))
                << "type " << int(type) << (linear ? " linear" : " sRGB");
        }
    }
}

TEST(Samples, DepthsAndEncodingsMeanWhatTheySay) {
    // 65535 / 255 is 257, so 257 * 128 is exactly 128, while 32768 gives 127.502 and rounds to
    // 128. Samples go in as RGBA, but Pixel8 lists alpha first.
    const uint16_t wide[4] = {65535, 32768, 0, 257 * 128};
    auto fromWide = imageFromSamples(wide, 1, 1, {SampleType::Uint16, 4});
    ASSERT_TRUE(fromWide.ok());
    EXPECT_EQ(fromWide->at(0, 0), (Pixel8{128, 255, 128, 0}));
    // Linear 0.5 is sRGB 188; alpha is never encoded.
    const float linear[4] = {0.5f, 0.0f, 2.0f, 0.5f};
    auto fromLinear = imageFromSamples(linear, 1, 1, {SampleType::Float32, 4, true});
    ASSERT_TRUE(fromLinear.ok());
    // The out-of-range 2.0 is clamped to 255, and alpha 0.5 is 127.5, rounded up to 128.
    EXPECT_EQ(fromLinear->at(0, 0), (Pixel8{128, 188, 0, 255}));
    uint8_t linearBytes[4] = {};
    samplesFromImage(*fromLinear, SampleType::Uint8, true, linearBytes);
    EXPECT_EQ(linearBytes[0], 128); // sRGB 188 is linear 0.503
    EXPECT_EQ(linearBytes[3], 128); // alpha as it was
    const float nan[3] = {std::nanf(""), -1.0f, 0.5f};
    // Three channels carry no alpha, so the layout's 0.25 supplies it: 63.75 rounds to 64. NaN and
    // negative samples become 0.
    auto rgb = imageFromSamples(nan, 1, 1, {SampleType::Float32, 3, false, 0.25});
    ASSERT_TRUE(rgb.ok());
    EXPECT_EQ(rgb->at(0, 0), (Pixel8{64, 0, 0, 128}));
}

TEST(Samples, RefusesWhatIsNotAnImage) {
    const uint8_t px[4] = {};
    // One layout has an unsupported channel count; the other has an alpha above 1.
    for (const SampleLayout& bad :
         {SampleLayout{SampleType::Uint8, 2}, SampleLayout{SampleType::Uint8, 3, false, 1.5}}) {
        auto r = imageFromSamples(px, 1, 1, bad);
        ASSERT_FALSE(r.ok());
        EXPECT_FALSE(r.status().message.empty());
    }
    // The default layout is acceptable here; the zero width is what must be refused.
    EXPECT_FALSE(imageFromSamples(px, 0, 1, {}).ok());
}

} // namespace
