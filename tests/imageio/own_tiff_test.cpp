// TIFF read and written through libtiff here, judged by the image module that read and wrote
// them before: the same pixels (exact in integers, within a code from floats), position,
// depth, tags and metadata, and files no larger.
#include <gtest/gtest.h>

#include <OpenImageIO/imageio.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "files_and_runs.h"
#include "imageio/imageio.h"
#include "layers.h"
#include "linear_judge.h"
#include "module_judge.h"
#include "variant_files.h"

namespace {

using obs::imageio::Depth;

// One TIFF for writeVariant to make. The last two fields have defaults, so a table row names them
// only when it wants separate planes or tiles.
struct Variant {
    std::string name;
    OIIO::TypeDesc type;
    // With 2 or 4 channels the last one is alpha; with 1 or 3 there is none, and straight then
    // makes no difference to the samples.
    int channels;
    bool straight;           // unassociated alpha
    std::string compression; // OpenImageIO's name
    // "contig" interleaves the channels of each pixel; "separate" stores each channel in a plane
    // of its own.
    std::string planar = "contig";
    // The side of a square tile in pixels, where 0 leaves the file in strips.
    int tile = 0;
};

// A ramp of colours with alpha falling, written by the image library as `v` asks, at (12, 7).
void writeVariant(const std::string& path, const Variant& v) {
    auto out = OIIO::ImageOutput::create(path);
    ASSERT_TRUE(out);
    // Neither side is a multiple of the tile sizes used, so the last tiles are only partly filled:
    // with tiles of 16, 77 leaves 13 columns over and 41 leaves 9 rows.
    OIIO::ImageSpec spec(77, 41, v.channels, v.type);
    spec.x = 12;
    spec.y = 7;
    spec.attribute("compression", v.compression);
    spec.attribute("planarconfig", v.planar);
    // This tells the library how to take the samples handed to it, so it must agree with the loop
    // below, which multiplies colour by alpha only when straight is false.
    spec.attribute("oiio:UnassociatedAlpha", v.straight ? 1 : 0);
    spec.attribute("Artist", "A. Painter");
    spec.attribute("ImageDescription", "a ramp");
    spec.attribute("XResolution", 150.0f);
    spec.attribute("YResolution", 150.0f);
    spec.attribute("ResolutionUnit", "in");
    if (v.tile > 0) {
        spec.tile_width = spec.tile_height = v.tile;
    }
    ASSERT_TRUE(out->open(path, spec)) << out->geterror();
    std::vector<float> px(size_t(77 * 41 * v.channels));
    for (int y = 0; y < 41; ++y) {
        for (int x = 0; x < 77; ++x) {
            // The buffer is interleaved even when the file has separate planes; the library splits
            // the channels as it writes.
            float* p = &px[size_t((y * 77 + x) * v.channels)];
            // Alpha goes from 1 at x = 0 down to exactly 0 at x = 76, so the last column tests
            // fully transparent pixels, whose premultiplied colour is 0.
            const float a = 1.0f - float(x) / 76.0f;
            for (int c = 0; c < v.channels; ++c) {
                const bool alpha = c == v.channels - 1 && (v.channels == 2 || v.channels == 4);
                // The steps differ for column, row and channel, so a shifted row or swapped
                // channel changes the value. At x = 10, y = 2, c = 1 it is 30 + 10 + 40 = 80, or
                // 0.314.
                const float colour = float((x * 3 + y * 5 + c * 40) % 256) / 255.0f;
                // For that same pixel alpha is 1 - 10/76 = 0.868, so a premultiplied file is given
                // 0.272 where a straight one is given 0.314.
                p[c] = alpha ? a : (v.straight ? colour : colour * a);
            }
        }
    }
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, px.data()));
    out->close();
}

// Files made by writeVariant and the fuzzer's TIFF seeds go through both readers, and the layers
// and their metadata are compared. The module is the reference, so no expected pixels are worked
// out here.
TEST(OwnTiff, ReadsAsTheImageModuleDid) {
    ::unsetenv("OCIO");
    obs::test::TempDir dir;
    using T = OIIO::TypeDesc;
    const Variant variants[] = {
        {"rgba8-straight.tif", T::UINT8, 4, true, "zip"},
        {"rgba8-premultiplied.tif", T::UINT8, 4, false, "lzw"},
        {"rgba16-straight.tif", T::UINT16, 4, true, "zip"},
        {"rgba16-premultiplied.tif", T::UINT16, 4, false, "none"},
        {"rgb8.tif", T::UINT8, 3, true, "packbits"},
        {"grey8.tif", T::UINT8, 1, true, "zip"},
        {"grey-alpha16.tif", T::UINT16, 2, true, "zip"},
        {"rgba32.tif", T::UINT32, 4, true, "zip"},
        {"signed8.tif", T::INT8, 3, true, "zip"},
        {"signed16.tif", T::INT16, 4, true, "lzw"},
        {"signed32.tif", T::INT32, 1, true, "none"},
        {"float.tif", T::FLOAT, 4, false, "zip"},
        {"half.tif", T::HALF, 4, true, "zip"},
        {"separate.tif", T::UINT8, 4, true, "zip", "separate"},
        {"tiled16.tif", T::UINT16, 4, true, "zip", "contig", 16},
        {"tiled-separate.tif", T::UINT8, 3, true, "lzw", "separate", 32},
    };
    std::vector<std::string> files;
    for (const Variant& v : variants) {
        writeVariant(dir.file(v.name), v);
        files.push_back(dir.file(v.name));
    }
    for (const std::string& seed : obs::test::seedFiles(OBS_FUZZ_IMAGEIO_CORPUS, "tiff_")) {
        files.push_back(seed);
    }
    const auto& module = obs::test::imageModule();
    for (const std::string& path : files) {
        // Each file is read twice, once with no colour space named and once told that its samples
        // are linear, which brings the conversion into play for integer files too.
        for (const std::string space : {"", "linear"}) {
            auto ours = obs::imageio::readImage(path, {}, {.colorspace = space});
            auto theirs = module.readImage(path, {}, {.colorspace = space});
            ASSERT_TRUE(ours.ok()) << path << ": " << ours.status().message;
            ASSERT_TRUE(theirs.ok()) << path << ": " << theirs.status().message;
            // The depth is taken from the layer read and not from the table, because the seed
            // files have no Variant to ask.
            const bool floats = ours->depth == Depth::Float || ours->depth == Depth::Half;
            // Integers with no space named must match exactly. Float samples, or a named space, go
            // through float arithmetic, where a half may round either way, so one code is allowed.
            obs::test::expectSameLayer(*ours, *theirs, path + " " + space,
                                       floats || !space.empty() ? 1 : 0);
            // A field that the file lacks is compared as well: both sides must then give the same
            // answer for it.
            for (const char* name : {"Artist", "ImageDescription", "XResolution", "YResolution",
                                     "ResolutionUnit", "DateTime"}) {
                EXPECT_EQ(obs::imageio::metadataValue(*ours->metadata, name),
                          module.metadataValue(*theirs->metadata, name))
                    << path << " " << name;
            }
        }
    }
}

// A file deeper than 8 bits keeps its own samples in linear float beside the 8-bit layer, in
// strips, tiles or planes, signed or not; 8-bit files and the layouts that are not yet colour
// (all of 8 bits or fewer) keep none.
TEST(OwnTiff, DeepFilesKeepTheirSamplesInLinearFloat) {
    ::unsetenv("OCIO");
    obs::test::TempDir dir;
    using T = OIIO::TypeDesc;
    // These rows cover every sample type that writeVariant is asked for above 8 bits, with a tiled
    // and a planar file because their samples have to be put back in pixel order.
    const Variant deep[] = {
        {"rgba16.tif", T::UINT16, 4, true, "zip"},
        {"grey16.tif", T::UINT16, 1, true, "lzw"},
        {"rgb32.tif", T::UINT32, 3, true, "zip"},
        {"signed16.tif", T::INT16, 4, true, "lzw"},
        {"signed32.tif", T::INT32, 1, true, "none"},
        {"half.tif", T::HALF, 4, true, "zip"},
        {"float.tif", T::FLOAT, 3, true, "zip"},
        {"tiled16.tif", T::UINT16, 4, true, "zip", "contig", 16},
        {"separate16.tif", T::UINT16, 4, true, "zip", "separate"},
    };
    for (const Variant& v : deep) {
        const std::string path = dir.file(v.name);
        writeVariant(path, v);
        auto layer = obs::imageio::readImage(path, {}, {.keepLinear = true});
        ASSERT_TRUE(layer.ok()) << v.name << ": " << layer.status().message;
        const bool floats = v.type == T::HALF || v.type == T::FLOAT;
        // Half and float samples are taken as linear already and must be kept as stored. Integer
        // ones are taken as sRGB, so they are judged after decoding that curve.
        obs::test::expectKeptAsStored(*layer, path,
                                      floats ? obs::test::asStored : obs::test::srgbDecoded);
    }
    std::vector<std::string> shallow;
    // Signed 8-bit samples are included to show that depth, and not the sample format, decides
    // whether anything is kept.
    for (const Variant& v : {Variant{"rgba8.tif", T::UINT8, 4, true, "zip"},
                             Variant{"signed8.tif", T::INT8, 3, true, "zip"}}) {
        shallow.push_back(dir.file(v.name));
        writeVariant(shallow.back(), v);
    }
    for (const auto& c : obs::test::tiffLayouts()) {
        shallow.push_back(dir.file(c.name));
        obs::test::writeTiffLayout(shallow.back(), c);
    }
    for (const std::string& path : shallow) {
        // The samples are asked for here as well, so a null pointer means that the reader found
        // nothing deeper to keep, not that nobody asked.
        auto layer = obs::imageio::readImage(path, {}, {.keepLinear = true});
        ASSERT_TRUE(layer.ok()) << path << ": " << layer.status().message;
        EXPECT_EQ(layer->depth, Depth::Uint8) << path;
        EXPECT_EQ(layer->linear, nullptr) << path;
        EXPECT_EQ(layer->range.samples, 0u) << path;
    }
}

// The layouts whose samples are not yet colour (palette, ink, YCbCr, grey of few bits, rows
// bottom up) and the Exif, XMP and IPTC of a camera's file: the same pixels and fields as the
// module's.
TEST(OwnTiff, ReadsTheOtherLayoutsAsTheImageModuleDid) {
    ::unsetenv("OCIO");
    obs::test::TempDir dir;
    std::vector<std::string> files;
    for (const auto& c : obs::test::tiffLayouts()) {
        obs::test::writeTiffLayout(dir.file(c.name), c);
        // The module reads these layouts differently on purpose of this test's neighbour,
        // InksWithAlphaAreTheLightTheyLeave, which checks them against computed values; comparing
        // them here would fail.
        if (!c.moduleTookInks) {
            files.push_back(dir.file(c.name));
        }
    }
    for (int channels : {3, 4}) {
        files.push_back(dir.file("camera" + std::to_string(channels) + ".tif"));
        obs::test::writeWithCameraFields(files.back(), channels);
    }
    const auto& module = obs::test::imageModule();
    for (const std::string& path : files) {
        obs::test::expectStopsBeforeItsRows(path);
        obs::test::expectReadsAsTheModule(
            path, [&](const auto& ours, const auto& theirs, const std::string& what) {
                EXPECT_EQ(ours.opaque, theirs.opaque) << what;
                EXPECT_EQ(ours.leftOut, theirs.leftOut) << what;
                // Agreement alone would also pass if both sides missed the field, so files with
                // "iptc" in their label must give the city itself.
                if (what.find("iptc") != std::string::npos) {
                    EXPECT_EQ(obs::imageio::metadataValue(*ours.metadata, "IPTC:City"), "Lyon");
                }
                for (const char* name :
                     {"Artist", "Make", "Exif:DateTimeOriginal", "Exif:LensModel", "IPTC:City"}) {
                    EXPECT_EQ(obs::imageio::metadataValue(*ours.metadata, name),
                              module.metadataValue(*theirs.metadata, name))
                        << what << " " << name;
                }
            });
    }
}

// Inks with alpha, which the module took for colour without alpha: the light the inks leave,
// with the alpha stored beside them, from the samples as stored.
TEST(OwnTiff, InksWithAlphaAreTheLightTheyLeave) {
    obs::test::TempDir dir;
    for (const auto& c : obs::test::tiffLayouts()) {
        // This takes exactly the layouts that the comparison with the module leaves out, so
        // between them the two tests cover the whole list.
        if (!c.moduleTookInks) {
            continue;
        }
        const std::string path = dir.file(c.name);
        obs::test::writeTiffLayout(path, c);
        auto layer = obs::imageio::readImage(path);
        ASSERT_TRUE(layer.ok()) << layer.status().message;
        // Alpha is the fifth sample here, so the layer must not be marked opaque, and nothing may
        // be reported as left out.
        EXPECT_FALSE(layer->opaque);
        EXPECT_TRUE(layer->leftOut.empty());
        int worst = 0;
        for (uint32_t i = 0; i < obs::test::kVariantWidth * obs::test::kVariantHeight; ++i) {
            uint8_t s[5];
            for (int k = 0; k < 5; ++k) {
                // Each pixel has five interleaved samples: four inks, then alpha. variantByte
                // gives them by position, so pixel 3 uses bytes 15 to 19 and the file need not be
                // read back for the expected values.
                s[k] = obs::test::variantByte(size_t(i) * 5 + size_t(k));
            }
            const Pixel8 p = layer->image.at(int(i % obs::test::kVariantWidth),
                                             int(i / obs::test::kVariantWidth));
            // Each colour is what its own ink lets through times what the fourth ink lets through,
            // still scaled by 255. Alpha is multiplied by 255 to put it on the same scale.
            const int want[4] = {(255 - s[0]) * (255 - s[3]), (255 - s[1]) * (255 - s[3]),
                                 (255 - s[2]) * (255 - s[3]), s[4] * 255};
            const int got[4] = {p.red, p.green, p.blue, p.alpha};
            for (int k = 0; k < 4; ++k) {
                // Adding 127 before dividing by 255 rounds to the nearest code. With both inks at
                // 55, 200 * 200 = 40000 gives 40127 / 255 = 157, where plain division would give
                // 156.
                worst = std::max(worst, std::abs(got[k] - (want[k] + 127) / 255));
            }
        }
        EXPECT_LE(worst, 1) << c.name;
    }
}

// Written by both, each file read back by the image library: the same samples, tags and
// position, at no more bytes.
TEST(OwnTiff, WritesWhatTheImageModuleWrote) {
    ::unsetenv("OCIO");
    obs::test::TempDir dir;
    // Alpha comes first in Pixel8. It falls to 0 at x = 255 and starts again at 255, and the other
    // channels wrap in 8 bits: red at x = 40 is 280 - 256 = 24.
    const auto layer = obs::test::drawn(301, 97, [](int32_t x, int32_t y) {
        return Pixel8{uint8_t(255 - x % 256), uint8_t(x * 7), uint8_t(y * 2), uint8_t(x ^ y)};
    });
    // Only the metadata of this seed is used, so both writers get the same tags to carry over.
    auto meta = obs::imageio::readImage(std::string(OBS_FUZZ_IMAGEIO_CORPUS) + "/tiff_rgba8.tif");
    ASSERT_TRUE(meta.ok()) << meta.status().message;
    // The rows vary depth, colour space, position and compression together, with a negative and a
    // zero offset among the positions.
    const struct Case {
        Depth depth;
        std::string space;
        int32_t x, y;
        obs::imageio::Compression compression;
    } cases[] = {
        {Depth::Uint8, "", 3, 8, obs::imageio::Compression::Default},
        {Depth::Uint16, "", -4, 2, obs::imageio::Compression::Small},
        {Depth::Uint8, "linear", 0, 0, obs::imageio::Compression::Fast},
        {Depth::Half, "", 5, 0, obs::imageio::Compression::Default},
        {Depth::Float, "", 0, 9, obs::imageio::Compression::Default},
    };
    const auto& module = obs::test::imageModule();
    for (const Case& c : cases) {
        const std::string what = obs::imageio::depthName(c.depth) + " " + c.space;
        const std::string ours = dir.file("ours.tif"), theirs = dir.file("theirs.tif");
        obs::imageio::WriteReport ourReport, theirReport;
        // The canvas is larger than the 301 x 97 layer, so the full size checked below cannot be
        // mistaken for the size of the pixels.
        const obs::imageio::WriteOptions options{.offsetX = c.x,
                                                 .offsetY = c.y,
                                                 .canvasWidth = 400,
                                                 .canvasHeight = 200,
                                                 .depth = c.depth,
                                                 .colorspace = c.space,
                                                 .metadata = meta->metadata,
                                                 .software = "Test 4",
                                                 .compression = c.compression};
        // The options are taken by value, so each writer gets a copy pointing to its own report
        // and the shared ones stay unchanged. The reports are declared outside because the writers
        // fill them through that pointer.
        auto withReport = [](obs::imageio::WriteOptions o, obs::imageio::WriteReport& r) {
            o.report = &r;
            return o;
        };
        ASSERT_TRUE(obs::imageio::writeImage(ours, layer, withReport(options, ourReport)).ok());
        const auto written = module.writeImage(theirs, layer, withReport(options, theirReport));
        ASSERT_TRUE(written.ok()) << written.message;
        // Notes may begin with the path written to, which differs between the two files, so it is
        // removed before they are compared.
        auto unnamed = [](std::vector<std::string> notes, const std::string& path) {
            for (std::string& n : notes) {
                // Searching backwards from position 0 can match only at the very start. A note
                // without the path there erases 0 characters and stays whole.
                n.erase(0, n.rfind(path, 0) == 0 ? path.size() : 0);
            }
            return notes;
        };
        EXPECT_EQ(unnamed(ourReport.notes, ours), unnamed(theirReport.notes, theirs)) << what;
        EXPECT_EQ(ourReport.colorspace, theirReport.colorspace) << what;
        EXPECT_EQ(ourReport.depth, theirReport.depth) << what;
        // Both files are opened by the same library, so any difference found below lies in the
        // files and not in how they are read.
        auto a = OIIO::ImageInput::open(ours), b = OIIO::ImageInput::open(theirs);
        ASSERT_TRUE(a && b) << what;
        const OIIO::ImageSpec &sa = a->spec(), &sb = b->spec();
        EXPECT_EQ(sa.format, sb.format) << what;
        EXPECT_EQ(sa.nchannels, sb.nchannels) << what;
        EXPECT_EQ(sa.alpha_channel, sb.alpha_channel) << what;
        EXPECT_EQ(sa.x, sb.x) << what;
        EXPECT_EQ(sa.y, sb.y) << what;
        EXPECT_EQ(sa.full_width, sb.full_width) << what;
        EXPECT_EQ(sa.full_height, sb.full_height) << what;
        for (const char* name :
             {"Artist", "Software", "compression", "ResolutionUnit", "tiff:RowsPerStrip",
              "tiff:UnassociatedAlpha", "XResolution", "Orientation", "planarconfig"}) {
            EXPECT_EQ(sa.get_string_attribute(name), sb.get_string_attribute(name))
                << what << " " << name;
        }
        std::vector<float> pa(size_t(301 * 97 * 4)), pb(pa.size());
        ASSERT_TRUE(a->read_image(0, 0, 0, 4, OIIO::TypeDesc::FLOAT, pa.data()));
        ASSERT_TRUE(b->read_image(0, 0, 0, 4, OIIO::TypeDesc::FLOAT, pb.data()));
        // Integers exactly; floats within what two sRGB curves in float arithmetic differ by,
        // which may round a half the other way.
        const float tolerance = c.depth == Depth::Half    ? 1.0f / 1024
                                : c.depth == Depth::Float ? 2e-5f
                                                          : 0.0f;
        float worst = 0;
        for (size_t i = 0; i < pa.size(); ++i) {
            // The difference is relative to the module's value, with a floor of 0.001 so that a
            // sample of 0 is not divided by. For example, 0.5002 against 0.5 gives 0.0004: within
            // the 1/1024 for half, beyond the 2e-5 for float, and a failure for integers.
            worst = std::max(worst, std::abs(pa[i] - pb[i]) / std::max(std::abs(pb[i]), 1e-3f));
        }
        EXPECT_LE(worst, tolerance) << what;
        a->close();
        b->close();
        // The size may exceed the module's by one percent: against 10000 bytes, up to 10100 pass.
        EXPECT_LE(std::filesystem::file_size(ours), std::filesystem::file_size(theirs) * 101 / 100)
            << what;
    }
}

} // namespace
