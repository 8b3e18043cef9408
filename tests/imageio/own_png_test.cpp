// PNG read and written through libpng here, judged by the image library that read and wrote
// them before: the same pixels, colour conversions, position and metadata.
#include <gtest/gtest.h>

#include <OpenImageIO/color.h>
#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>
#include <OpenImageIO/imageio.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "files_and_runs.h"
#include "imageio/imageio.h"
#include "layers.h"
#include "linear_judge.h"
#include "module_judge.h"
#include "variant_files.h"

namespace {

// A ramp of every code in red, its alpha falling, written by the image library at `type`.
void writeRamp(const std::string& path, OIIO::TypeDesc type, const std::string& colorspace) {
    auto out = OIIO::ImageOutput::create(path);
    ASSERT_TRUE(out);
    // The width of 256 gives each 8-bit code a column of its own. The two rows differ in blue
    // alone, 0 in the first and 0.5 in the second, so rows swapped or repeated would show.
    OIIO::ImageSpec spec(256, 2, 4, type);
    // This labels the file and leaves the numbers passed to write_image below unchanged, so the
    // "sRGB" and "linear" files start from the same ramp and differ in how a reader must take it.
    spec.attribute("oiio:ColorSpace", colorspace);
    spec.attribute("Artist", "A. Painter");
    spec.attribute("XResolution", 300.0f);
    spec.attribute("YResolution", 300.0f);
    spec.attribute("ResolutionUnit", "inch");
    // One offset is negative and the other positive, with different sizes, so a lost sign or
    // swapped axes fails the position checks.
    spec.x = -7;
    spec.y = 5;
    ASSERT_TRUE(out->open(path, spec));
    std::vector<float> px(256 * 2 * 4);
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 256; ++x) {
            // Pixels are interleaved by row: x = 3 in row 1 starts at (256 + 3) * 4 = 1036.
            float* p = &px[size_t(y * 256 + x) * 4];
            p[0] = x / 255.0f;
            p[1] = (255 - x) / 255.0f;
            p[2] = y * 0.5f;
            // Alpha runs from 1.0 at x = 0 to 0.5 at x = 255. It changes along the row but stays
            // above 0, where colour multiplied by alpha could not be recovered.
            p[3] = 1.0f - x / 510.0f;
        }
    }
    // The buffer is always float, and the library converts it to the sample type the spec was
    // opened with. The close that follows finishes the file, which the callers read back at once.
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, px.data()));
    out->close();
}

// What the image library makes of the file: straight colour converted to sRGB, 8 bits.
std::vector<int> expectedCodes(const std::string& path, const std::string& from) {
    OIIO::ImageBuf buf = obs::test::storedSamples(path);
    if (from != "sRGB") {
        // The last argument turns off the library's unpremultiply and premultiply around the
        // conversion. The samples are straight colour, so dividing by alpha first would alter
        // them.
        buf = OIIO::ImageBufAlgo::colorconvert(buf, from, "sRGB", false);
    }
    std::vector<int> codes;
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 256; ++x) {
            float p[4];
            // getpixel takes coordinates in the image's own window, which starts at (-7, 5) for
            // these files, so the start is added to reach the first stored pixel.
            buf.getpixel(buf.xbegin() + x, buf.ybegin() + y, p, 4);
            for (float v : p) {
                // Clamping comes before scaling so that no code leaves 0 to 255, and halves round
                // up: 0.5 * 255 = 127.5 becomes 128. Codes are appended red, green, blue, alpha,
                // so pixel i starts at i * 4.
                codes.push_back(int(std::lround(std::clamp(v, 0.0f, 1.0f) * 255)));
            }
        }
    }
    return codes;
}

// Each file is read by readImage and by expectedCodes, and the two are compared channel by
// channel. OCIO is unset first because OpenImageIO takes its colour configuration from that
// variable, and another configuration could change what "linear" converts to.
TEST(OwnPng, ReadsAsTheImageLibraryDid) {
    ::unsetenv("OCIO");
    obs::test::TempDir dir;
    const struct Case {
        std::string name;
        OIIO::TypeDesc type;
        std::string space;
        int tolerance; // codes: float conversions may round the other way at a half
    } cases[] = {
        {"8.png", OIIO::TypeDesc::UINT8, "sRGB", 0},
        {"16.png", OIIO::TypeDesc::UINT16, "sRGB", 0},
        {"lin8.png", OIIO::TypeDesc::UINT8, "linear", 1},
        {"lin16.png", OIIO::TypeDesc::UINT16, "linear", 1},
    };
    for (const Case& c : cases) {
        const std::string path = dir.file(c.name);
        writeRamp(path, c.type, c.space);
        auto layer = obs::imageio::readImage(path);
        ASSERT_TRUE(layer.ok()) << c.name << ": " << layer.status().message;
        // Only a file that is not already sRGB may report a conversion, so the flag is checked
        // both ways across the cases.
        EXPECT_EQ(layer->converted, c.space != "sRGB") << c.name;
        EXPECT_EQ(layer->offsetX, -7) << c.name;
        EXPECT_EQ(layer->offsetY, 5) << c.name;
        EXPECT_EQ(obs::imageio::metadataValue(*layer->metadata, "Artist"), "A. Painter");
        const std::vector<int> want = expectedCodes(path, c.space);
        int worst = 0;
        // i counts pixels over both rows: i = 300 is x = 44 in row 1, and its expected codes start
        // at 1200.
        for (int i = 0; i < 256 * 2; ++i) {
            const Pixel8 p = layer->image.at(i % 256, i / 256);
            // The channels are taken by name and put in the order of expectedCodes, red first,
            // because Pixel8 is initialised with alpha first.
            const int got[4] = {p.red, p.green, p.blue, p.alpha};
            for (int k = 0; k < 4; ++k) {
                worst = std::max(worst, std::abs(got[k] - want[size_t(i) * 4 + size_t(k)]));
            }
        }
        // Only the largest difference is checked, so a bad file gives one failure and not one for
        // every sample.
        EXPECT_LE(worst, c.tolerance) << c.name;
    }
}

// Interlaced files of each colour type and depth, and the fuzz target's own: the same pixels as
// the module's, in sRGB and converted.
TEST(OwnPng, InterlacedReadsAsTheImageModuleDid) {
    ::unsetenv("OCIO");
    obs::test::TempDir dir;
    // The cases cover samples narrower than a byte (2-bit grey, 4-bit palette), whole bytes and 16
    // bits, since the interlace passes pack each differently.
    const struct Case {
        std::string name;
        int colour, bits;
    } cases[] = {
        {"rgba8.png", PNG_COLOR_TYPE_RGBA, 8},       {"rgb16.png", PNG_COLOR_TYPE_RGB, 16},
        {"grey-alpha8.png", PNG_COLOR_TYPE_GA, 8},   {"grey2.png", PNG_COLOR_TYPE_GRAY, 2},
        {"palette4.png", PNG_COLOR_TYPE_PALETTE, 4},
    };
    std::vector<std::string> files;
    for (const Case& c : cases) {
        files.push_back(dir.file(c.name));
        obs::test::writeInterlacedPng(files.back(), c.colour, c.bits);
    }
    files.push_back(std::string(OBS_FUZZ_IMAGEIO_CORPUS) + "/png_interlaced.png");
    for (const std::string& path : files) {
        obs::test::expectStopsBeforeItsRows(path);
        // The callback receives both layers and a label, and adds the opaque flag to what the
        // helper itself compares.
        obs::test::expectReadsAsTheModule(
            path, [](const auto& ours, const auto& theirs, const std::string& what) {
                EXPECT_EQ(ours.opaque, theirs.opaque) << what;
            });
    }
}

// A 16-bit file keeps its own samples in linear float beside the 8-bit layer, its rows
// interlaced or not, in either curve; an 8-bit one keeps none.
TEST(OwnPng, SixteenBitFilesKeepTheirSamplesInLinearFloat) {
    ::unsetenv("OCIO");
    obs::test::TempDir dir;
    // These three ramps are not written interlaced. They are made once before the loop, and their
    // table rows leave bits at 0 so that the loop does not write over them.
    writeRamp(dir.file("ramp16.png"), OIIO::TypeDesc::UINT16, "sRGB");
    writeRamp(dir.file("lin16.png"), OIIO::TypeDesc::UINT16, "linear");
    writeRamp(dir.file("ramp8.png"), OIIO::TypeDesc::UINT8, "sRGB");
    const struct Case {
        std::string name;
        int colour = 0, bits = 0; // interlaced: written so here
        // deep says whether linear samples must be kept, and srgb which curve the stored ones
        // follow. With the defaults, {"ramp16.png"} alone means a deep sRGB file.
        bool deep = true, srgb = true;
    } cases[] = {
        {"ramp16.png"},
        {"lin16.png", 0, 0, true, false},
        {"ramp8.png", 0, 0, false},
        {"rgb16-interlaced.png", PNG_COLOR_TYPE_RGB, 16},
        {"rgba16-interlaced.png", PNG_COLOR_TYPE_RGBA, 16},
        {"grey-alpha16-interlaced.png", PNG_COLOR_TYPE_GA, 16},
        {"rgba8-interlaced.png", PNG_COLOR_TYPE_RGBA, 8, false},
    };
    for (const Case& c : cases) {
        const std::string path = dir.file(c.name);
        if (c.bits != 0) {
            obs::test::writeInterlacedPng(path, c.colour, c.bits);
        }
        auto layer = obs::imageio::readImage(path, {}, {.keepLinear = true});
        ASSERT_TRUE(layer.ok()) << c.name << ": " << layer.status().message;
        if (c.deep) {
            // The kept samples are linear whatever the file holds, so an sRGB file is judged after
            // decoding its curve, while lin16.png is already linear and must come through as
            // stored.
            obs::test::expectKeptAsStored(*layer, path,
                                          c.srgb ? obs::test::srgbDecoded : obs::test::asStored);
        } else {
            // Asking for keepLinear is not enough: an 8-bit file must leave the pointer null and
            // the sample count at 0.
            EXPECT_EQ(layer->linear, nullptr) << c.name;
            EXPECT_EQ(layer->range.samples, 0u) << c.name;
        }
    }
}

// The layer comes from our own reader, is written at two depths and once more as linear, and each
// result is judged by what the library finds in the file.
TEST(OwnPng, WritesWhatTheImageLibraryReadsBack) {
    ::unsetenv("OCIO");
    obs::test::TempDir dir;
    const std::string in = dir.file("in.png");
    writeRamp(in, OIIO::TypeDesc::UINT8, "sRGB");
    auto layer = obs::imageio::readImage(in);
    ASSERT_TRUE(layer.ok()) << layer.status().message;
    for (const auto& [depth, type] :
         {std::pair{obs::imageio::Depth::Uint8, OIIO::TypeDesc::UINT8},
          std::pair{obs::imageio::Depth::Uint16, OIIO::TypeDesc::UINT16}}) {
        const std::string out = dir.file("out" + obs::imageio::depthName(depth) + ".png");
        // The offsets differ from the (-7, 5) of the input, so the position found later must come
        // from these options and not from the file first read.
        ASSERT_TRUE(obs::imageio::writeImage(out, layer->image,
                                             {.offsetX = -3,
                                              .offsetY = 4,
                                              .depth = depth,
                                              .metadata = layer->metadata,
                                              .software = "Test 2"})
                        .ok());
        const OIIO::ImageBuf back = obs::test::storedSamples(out);
        ASSERT_TRUE(back.initialized()) << back.geterror();
        // nativespec describes the file itself, while the buffer's own spec may describe the
        // samples after conversion, so the format check needs the native one.
        const OIIO::ImageSpec& spec = back.nativespec();
        EXPECT_EQ(spec.format, type);
        EXPECT_EQ(spec.x, -3);
        EXPECT_EQ(spec.y, 4);
        EXPECT_EQ(spec.get_string_attribute("Artist"), "A. Painter");
        EXPECT_EQ(spec.get_string_attribute("Software"), "Test 2");
        EXPECT_EQ(spec.get_string_attribute("oiio:ColorSpace"), "sRGB");
        // PNG stores resolution as whole pixels per metre: 300 per inch is 11811.02, kept as
        // 11811, which reads back as slightly less than 300. Hence the margin.
        EXPECT_NEAR(spec.get_float_attribute("XResolution"), 300.0f, 0.05f);
        // Steps of 15 land on both ends of the ramp, as 17 * 15 = 255.
        for (int x = 0; x < 256; x += 15) {
            float p[4];
            back.getpixel(back.xbegin() + x, back.ybegin(), p, 4);
            const Pixel8 want = layer->image.at(x, 0);
            // An 8-bit code c is exactly c * 257 in 16 bits, so 200 becomes 51400 and scales back
            // to 200. One 16-bit step is 1/257, about 0.0039 of a code, so even a sample off by
            // one fails.
            EXPECT_NEAR(p[0] * 255, want.red, 1e-3) << out << " at " << x;
            EXPECT_NEAR(p[3] * 255, want.alpha, 1e-3) << out << " at " << x;
        }
    }
    // Asked for scene-linear, the samples go through the sRGB curve as the image library's do.
    const std::string lin = dir.file("lin.png");
    ASSERT_TRUE(obs::imageio::writeImage(lin, layer->image, {.colorspace = "linear"}).ok());
    const OIIO::ImageBuf back = obs::test::storedSamples(lin);
    EXPECT_EQ(back.spec().get_string_attribute("oiio:ColorSpace"), "linear");
    for (int x = 0; x < 256; x += 15) {
        float p[4];
        back.getpixel(back.xbegin() + x, back.ybegin(), p, 4);
        const double v = layer->image.at(x, 0).red / 255.0;
        // The sRGB curve is worked out here independently of both libraries. Codes up to 10 take
        // the straight part, the rest the power: red 128 gives v = 0.502 and about 0.216 linear.
        const double decoded = v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        // The margin is half of an 8-bit step, the most that rounding to a code can move a value,
        // plus a little for float arithmetic.
        EXPECT_NEAR(p[0], decoded, 0.5 / 255 + 1e-4) << "at " << x;
    }
}

} // namespace
