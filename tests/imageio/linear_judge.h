// What a reader keeps of a file deeper than 8 bits, judged by the image library's own float read
// of the same file: every pixel in linear float and the range of the samples as stored.
#pragma once

#include <gtest/gtest.h>

#include <OpenImageIO/imagebuf.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "imageio/imageio.h"

namespace obs::test {

// The file's samples as stored, straight alpha kept straight.
inline OIIO::ImageBuf storedSamples(const std::string& path) {
    static const OIIO::ImageSpec config = [] {
        OIIO::ImageSpec c;
        c.attribute("oiio:UnassociatedAlpha", 1);
        return c;
    }();
    OIIO::ImageBuf buf(path, 0, 0, nullptr, &config);
    buf.read(0, 0, true, OIIO::TypeDesc::FLOAT);
    return buf;
}

// The sRGB curve decoded, and samples already linear.
inline double srgbDecoded(double v) {
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}
inline double asStored(double v) {
    return v;
}

// How far `kept` lies from the colour samples of the straight-alpha file at `path` decoded to
// linear float by `toLinear`; and the range of those samples as stored (grey counted as its
// three colours, no alpha as 1).
struct FromStored {
    double worst = 0;
    imageio::SampleRange range{};
};

inline FromStored fromStored(const imageio::LinearImage& kept, const std::string& path,
                             double (*toLinear)(double)) {
    const OIIO::ImageBuf file = storedSamples(path);
    EXPECT_TRUE(file.initialized()) << path << ": " << file.geterror();
    EXPECT_EQ(kept.width, file.spec().width) << path;
    EXPECT_EQ(kept.height, file.spec().height) << path;
    const int channels = file.nchannels();
    const bool alpha = channels == 2 || channels == 4;
    FromStored out;
    for (int32_t y = 0; y < std::min(kept.height, file.spec().height); ++y) {
        for (int32_t x = 0; x < std::min(kept.width, file.spec().width); ++x) {
            float s[4] = {};
            file.getpixel(file.xbegin() + x, file.ybegin() + y, s, channels);
            const float stored[4] = {s[0], channels >= 3 ? s[1] : s[0], channels >= 3 ? s[2] : s[0],
                                     alpha ? s[channels - 1] : 1.0f};
            const float* got = kept.row(y) + size_t(x) * 4;
            for (int c = 0; c < 4; ++c) {
                out.range.add(stored[c]);
                const double v = stored[c];
                const double linear = c == 3 ? std::clamp(v, 0.0, 1.0) : toLinear(v);
                out.worst = std::max(out.worst, std::abs(got[c] - linear));
            }
        }
    }
    return out;
}

// Far within a step of 8 bits, some 1e-4 in linear at its darkest.
constexpr double kKeptTolerance = 2e-6;

// `layer`, read with keepLinear from the file at `path` (as fromStored takes it), holds the
// file's own samples in linear float and the range of them as stored.
inline void expectKeptAsStored(const imageio::Layer& layer, const std::string& path,
                               double (*toLinear)(double)) {
    ASSERT_NE(layer.linear, nullptr) << path;
    const FromStored want = fromStored(*layer.linear, path, toLinear);
    EXPECT_LE(want.worst, kKeptTolerance) << path;
    EXPECT_EQ(layer.range.samples, want.range.samples) << path;
    EXPECT_EQ(layer.range.outside, want.range.outside) << path;
    EXPECT_NEAR(layer.range.low, want.range.low, 1e-6) << path;
    EXPECT_NEAR(layer.range.high, want.range.high, 1e-6) << path;
}

} // namespace obs::test
