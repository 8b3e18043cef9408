// OpenEXR read and written through the OpenEXR library here, judged by the image library that
// read and wrote them before: the same pixels (within a code on read, within a half's step on
// write), windows, depth and metadata.
#include <gtest/gtest.h>

#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>
#include <OpenImageIO/imageio.h>

#include <Imath/half.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "files_and_runs.h"
#include "imageio/imageio.h"
#include "layers.h"

namespace {

using obs::imageio::Depth;

// A ramp of colours, premultiplied, its alpha falling, with values above 1 and below 0, written
// by the image library with its data window at (-7, 5) on a canvas of 300 x 20.
void writeRamp(const std::string& path, OIIO::TypeDesc type, const std::string& compression) {
    // The writer is chosen by the extension of `path`, so the name must end in .exr. An ASSERT
    // that fails in here ends only this helper; the calling test goes on to its own checks.
    auto out = OIIO::ImageOutput::create(path);
    ASSERT_TRUE(out);
    OIIO::ImageSpec spec(256, 3, 4, type);
    // The data window spans x from -7 to 248 and y from 5 to 7, so it begins left of the canvas
    // and a reader that confuses the two windows gives the wrong offset.
    spec.x = -7;
    spec.y = 5;
    spec.full_x = spec.full_y = 0;
    spec.full_width = 300;
    spec.full_height = 20;
    spec.attribute("Artist", "A. Painter");
    spec.attribute("ImageDescription", "a ramp");
    spec.attribute("compression", compression);
    ASSERT_TRUE(out->open(path, spec));
    // The samples are built as float whatever `type` is; write_image converts them to the type the
    // file was opened with.
    std::vector<float> px(256 * 3 * 4);
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 256; ++x) {
            float* p = &px[size_t(y * 256 + x) * 4];
            // Alpha falls from 1 at x = 0 to 0.15 at x = 255 in the first two rows, and the last
            // row is wholly transparent.
            const float a = y == 2 ? 0.0f : 1.0f - x / 300.0f;
            // The stored product peaks near 0.59 at x = 150 (150 / 128 * 0.5). It passes 1 only
            // once alpha is divided out, from x = 129 on, so clamping before that division would
            // not show the same colours.
            p[0] = x / 128.0f * a; // to 2: beyond the display's range
            p[1] = (255 - x) / 255.0f * a;
            // Before alpha the rows hold -0.5, 0.5 and 1.5, the last of them brought to 0 by its
            // alpha.
            p[2] = (y - 0.5f) * a; // negative in the first row
            p[3] = a;
        }
    }
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, px.data()));
    out->close();
}

// What the image module made of the file: colour unpremultiplied, then from scene-linear to
// sRGB, 8 bits (OpenImageIO gives OpenEXR's colour associated).
std::vector<int> expectedCodes(const std::string& path) {
    OIIO::ImageBuf buf(path);
    // The read is forced to float, so the division and the curve below work on unrounded samples.
    buf.read(0, 0, true, OIIO::TypeDesc::FLOAT);
    // Alpha must be divided out before the conversion, since the sRGB curve is not linear and
    // gives another colour for a premultiplied value. The final false below keeps colorconvert
    // from dividing a second time.
    buf = OIIO::ImageBufAlgo::unpremult(buf);
    buf = OIIO::ImageBufAlgo::colorconvert(buf, "linear", "sRGB", false);
    std::vector<int> codes;
    // The walk covers the data window from its own corner, (-7, 5) for the ramp, so the first four
    // codes belong to pixel (0, 0) of the image that was read.
    for (int y = buf.ybegin(); y < buf.yend(); ++y) {
        for (int x = buf.xbegin(); x < buf.xend(); ++x) {
            float p[4];
            buf.getpixel(x, y, p, 4);
            // Written as a negated comparison so that an alpha that is not a number counts as
            // clear too. Clear pixels are expected to be black, whatever colour the file holds
            // under them.
            const bool clear = !(p[3] > 0.0f);
            for (int c = 0; c < 4; ++c) {
                const float v = clear && c < 3 ? 0.0f : p[c];
                // Negative values and NaN fail the comparison and give 0, values above 1 are cut
                // to 255, and the rest round to nearest: 0.5 becomes 127.5 and then 128.
                codes.push_back(v > 0.0f ? int(std::lround(std::min(v, 1.0f) * 255)) : 0);
            }
        }
    }
    return codes;
}

// The largest difference in any one channel. `want` must hold four codes per pixel, row by row in
// the order red, green, blue, alpha, for at least the size of `image`; its length is not checked
// here.
int worstDifference(const obs::minihost::Image& image, const std::vector<int>& want) {
    int worst = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const Pixel8 p = image.at(x, y);
            const int got[4] = {p.red, p.green, p.blue, p.alpha};
            const size_t at = (size_t(y) * size_t(image.width()) + size_t(x)) * 4;
            for (int k = 0; k < 4; ++k) {
                worst = std::max(worst, std::abs(got[k] - want[at + size_t(k)]));
            }
        }
    }
    return worst;
}

// Files written by writeRamp come first, with known windows and tags, then the seeds, whose
// expected values are taken from the image library. OCIO is unset so that a config from the
// environment cannot decide the conversions.
TEST(OwnExr, ReadsAsTheImageLibraryDid) {
    ::unsetenv("OCIO");
    obs::test::TempDir dir;
    const struct Case {
        std::string name;
        OIIO::TypeDesc type;
        std::string compression;
        Depth depth;
    } cases[] = {
        {"half-zip.exr", OIIO::TypeDesc::HALF, "zip", Depth::Half},
        {"half-piz.exr", OIIO::TypeDesc::HALF, "piz", Depth::Half},
        {"float-none.exr", OIIO::TypeDesc::FLOAT, "none", Depth::Float},
    };
    for (const Case& c : cases) {
        const std::string path = dir.file(c.name);
        writeRamp(path, c.type, c.compression);
        auto layer = obs::imageio::readImage(path);
        ASSERT_TRUE(layer.ok()) << c.name << ": " << layer.status().message;
        EXPECT_EQ(layer->format, "openexr");
        EXPECT_EQ(layer->depth, c.depth) << c.name;
        EXPECT_TRUE(layer->converted) << c.name;
        // The offset is the corner of the data window in canvas coordinates, negative where the
        // image begins left of the canvas.
        EXPECT_EQ(layer->offsetX, -7) << c.name;
        EXPECT_EQ(layer->offsetY, 5) << c.name;
        EXPECT_EQ(obs::imageio::metadataValue(*layer->metadata, "Artist"), "A. Painter");
        EXPECT_EQ(obs::imageio::metadataValue(*layer->metadata, "ImageDescription"), "a ramp");
        EXPECT_LE(worstDifference(layer->image, expectedCodes(path)), 1) << c.name;
    }
    // The fuzzer's seeds: tiles, several parts, grey, windows that do not start at 0.
    for (const auto& entry : std::filesystem::directory_iterator(OBS_FUZZ_IMAGEIO_CORPUS)) {
        const std::string name = entry.path().filename().string();
        // True only where the name begins with the prefix, as the search may match at position 0
        // alone.
        if (name.rfind("exr_", 0) != 0) {
            continue;
        }
        auto layer = obs::imageio::readImage(entry.path().string());
        ASSERT_TRUE(layer.ok()) << name << ": " << layer.status().message;
        auto in = OIIO::ImageInput::open(entry.path().string());
        ASSERT_TRUE(in) << name;
        EXPECT_EQ(layer->offsetX, in->spec().x) << name;
        EXPECT_EQ(layer->offsetY, in->spec().y) << name;
        in->close();
        if (in->spec().nchannels >= 3) { // grey: the module spreads Y, as OpenImageIO does not
            EXPECT_LE(worstDifference(layer->image, expectedCodes(entry.path().string())), 1)
                << name;
        }
    }
}

// Straight sRGB codes to what the image module stored: scene-linear, associated.
float stored(uint8_t code, uint8_t alpha) {
    // The curve is undone before alpha is applied. Code 128 at alpha 128 decodes to about 0.216
    // and is stored as about 0.108; codes up to 10 take the straight part of the curve.
    const double v = code / 255.0;
    return float((v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4)) * alpha / 255.0);
}

TEST(OwnExr, WritesWhatTheImageLibraryReadsBack) {
    ::unsetenv("OCIO");
    obs::test::TempDir dir;
    // Red runs the full 0 to 255 across the 97 columns, and alpha stays between 255 and 159, so no
    // pixel loses its colour to a zero alpha.
    const obs::minihost::Image layer = obs::test::drawn(97, 40, [](int32_t x, int32_t y) {
        return Pixel8{uint8_t(x * 255 / 96), uint8_t(x * 2), uint8_t(y * 6), uint8_t(255 - x)};
    });
    // The first case gives no canvas, so its display window is the image's own, 97 x 40 at (-20,
    // 40). The second expects 200 x 100 at (0, 0), with the image starting 8 rows above it.
    const struct Case {
        Depth depth;
        OIIO::TypeDesc type;
        int32_t x, y, canvasWidth, canvasHeight;
        float tolerance; // relative: a half's step, or float rounding
    } cases[] = {
        {Depth::Half, OIIO::TypeDesc::HALF, -20, 40, 0, 0, 1.0f / 1024},
        {Depth::Float, OIIO::TypeDesc::FLOAT, 3, -8, 200, 100, 1e-6f},
    };
    for (const Case& c : cases) {
        const std::string out = dir.file("out" + obs::imageio::depthName(c.depth) + ".exr");
        obs::imageio::WriteReport report;
        ASSERT_TRUE(obs::imageio::writeImage(out, layer,
                                             {.offsetX = c.x,
                                              .offsetY = c.y,
                                              .canvasWidth = c.canvasWidth,
                                              .canvasHeight = c.canvasHeight,
                                              .depth = c.depth,
                                              .software = "Test 3",
                                              .report = &report})
                        .ok());
        EXPECT_EQ(report.colorspace, "linear");
        EXPECT_TRUE(report.converted);
        auto in = OIIO::ImageInput::open(out);
        ASSERT_TRUE(in) << OIIO::geterror();
        const OIIO::ImageSpec spec = in->spec();
        EXPECT_EQ(spec.format, c.type);
        EXPECT_EQ(spec.nchannels, 4);
        EXPECT_EQ(spec.alpha_channel, 3);
        EXPECT_EQ(spec.x, c.x);
        EXPECT_EQ(spec.y, c.y);
        EXPECT_EQ(spec.width, 97);
        // The display window: the canvas at (0, 0), else the image itself.
        EXPECT_EQ(spec.full_x, c.canvasWidth ? 0 : c.x);
        EXPECT_EQ(spec.full_y, c.canvasWidth ? 0 : c.y);
        EXPECT_EQ(spec.full_width, c.canvasWidth ? c.canvasWidth : 97);
        EXPECT_EQ(spec.full_height, c.canvasWidth ? c.canvasHeight : 40);
        EXPECT_EQ(spec.get_string_attribute("Software"), "Test 3");
        EXPECT_EQ(spec.get_string_attribute("compression"), "zip");
        std::vector<float> px(97 * 40 * 4);
        ASSERT_TRUE(in->read_image(0, 0, 0, 4, OIIO::TypeDesc::FLOAT, px.data()));
        float worst = 0;
        for (int y = 0; y < 40; ++y) {
            for (int x = 0; x < 97; ++x) {
                const Pixel8 p = layer.at(x, y);
                const float* got = &px[size_t(y * 97 + x) * 4];
                const float want[4] = {stored(p.red, p.alpha), stored(p.green, p.alpha),
                                       stored(p.blue, p.alpha), p.alpha / 255.0f};
                for (int k = 0; k < 4; ++k) {
                    // The error is relative, but the divisor never falls below 1e-3. That avoids
                    // dividing by zero where a colour is 0, as red is in the first column, and
                    // leaves dark samples an absolute allowance of about 1e-6 in half.
                    worst = std::max(worst, std::abs(got[k] - want[k]) / std::max(want[k], 1e-3f));
                }
            }
        }
        EXPECT_LE(worst, c.tolerance) << out;
    }
}

} // namespace
