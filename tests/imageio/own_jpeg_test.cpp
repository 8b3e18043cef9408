// JPEG read and written through libjpeg-turbo here, judged by the image module that read and
// wrote them before: the same pixels, exactly, and the same tags.
#include <gtest/gtest.h>

#include <OpenImageIO/imageio.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "files_and_runs.h"
#include "imageio/imageio.h"
#include "layers.h"
#include "module_judge.h"
#include "variant_files.h"

namespace {

// Colour ramps written by the image library at `channels` and its subsampling, with a comment
// and a density.
void writeJpeg(const std::string& path, int channels, const std::string& subsampling,
               bool progressive) {
    auto out = OIIO::ImageOutput::create(path);
    ASSERT_TRUE(out);
    // Neither 93 nor 37 is a multiple of 8 or 16, so the blocks at the right and bottom edges are
    // only partly filled and their padding is exercised.
    OIIO::ImageSpec spec(93, 37, channels, OIIO::TypeDesc::UINT8);
    spec.attribute("jpeg:subsampling", subsampling);
    spec.attribute("jpeg:progressive", progressive ? 1 : 0);
    spec.attribute("ImageDescription", "a ramp");
    spec.attribute("XResolution", 72.0f);
    spec.attribute("YResolution", 72.0f);
    spec.attribute("ResolutionUnit", "in");
    ASSERT_TRUE(out->open(path, spec));
    std::vector<uint8_t> px(size_t(93 * 37 * channels));
    for (size_t i = 0; i < px.size(); ++i) {
        // With three channels a row is 279 bytes, so the second term shifts each row by a further
        // 13. Byte 279, the first of the second row, is (1953 + 13) % 256 = 174. The wrap at 256
        // puts hard edges into the ramps.
        px[i] = uint8_t((i * 7 + i / 279 * 13) % 256);
    }
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::UINT8, px.data()));
    out->close();
}

// Collects the files first, then has each read by both readers through expectReadsAsTheModule,
// which compares the pixels and calls back for the tags. OCIO is unset so that both convert
// without a config from the environment.
TEST(OwnJpeg, ReadsAsTheImageModuleDid) {
    ::unsetenv("OCIO");
    obs::test::TempDir dir;
    std::vector<std::string> files = {dir.file("rgb420.jpg"), dir.file("rgb444.jpg"),
                                      dir.file("grey.jpg"), dir.file("progressive.jpg")};
    writeJpeg(files[0], 3, "4:2:0", false);
    writeJpeg(files[1], 3, "4:4:4", false);
    writeJpeg(files[2], 1, "4:4:4", false);
    writeJpeg(files[3], 3, "4:2:2", true);
    for (const std::string& seed : obs::test::seedFiles(OBS_FUZZ_IMAGEIO_CORPUS, "jpeg_")) {
        files.push_back(seed);
    }
    // Inks as Adobe's writers store them, and a camera's fields as the image library writes them.
    for (const bool ycck : {false, true}) {
        // The path is added before the file is written, so that back() names it in the next call.
        files.push_back(dir.file(ycck ? "ycck.jpg" : "cmyk.jpg"));
        obs::test::writeInkJpeg(files.back(), ycck);
    }
    files.push_back(dir.file("camera.jpg"));
    obs::test::writeWithCameraFields(files.back(), 3);
    const auto& module = obs::test::imageModule();
    for (const std::string& path : files) {
        // Called once for each colour space tried, after the layers have been compared. A failed
        // ASSERT in the helper ends only that file's comparison, and the loop goes on to the next.
        obs::test::expectReadsAsTheModule(
            path, [&](const auto& ours, const auto& theirs, const std::string& what) {
                for (const char* name :
                     {"ImageDescription", "XResolution", "YResolution", "ResolutionUnit", "Artist",
                      "Make", "Exif:DateTimeOriginal", "Exif:LensModel", "Exif:ExifVersion",
                      "IPTC:City", "IPTC:Caption", "IPTC:Creator"}) {
                    // Each layer's metadata is looked up through the side that read it: ours by
                    // the program's function, theirs by the module's table.
                    EXPECT_EQ(obs::imageio::metadataValue(*ours.metadata, name),
                              module.metadataValue(*theirs.metadata, name))
                        << what << " " << name;
                }
            });
    }
}

// Both writers get the same layer and options. Their files are compared by tags and decoded
// pixels, then our file is read back by both readers, and last the refusal without a background is
// compared.
TEST(OwnJpeg, WritesWhatTheImageModuleWrote) {
    ::unsetenv("OCIO");
    obs::test::TempDir dir;
    // Alpha is x * y modulo 256: zero along the first row and column and varied elsewhere, so the
    // result depends on how the background is blended in. Red wraps as well, back to 0 at x = 128.
    const auto layer = obs::test::drawn(131, 67, [](int32_t x, int32_t y) {
        return Pixel8{uint8_t(x * 2), uint8_t(255 - x), uint8_t(y * 3), uint8_t(x * y)};
    });
    // This file serves only as a source of metadata: its comment and density are handed to both
    // writers through the options.
    writeJpeg(dir.file("in.jpg"), 3, "4:2:0", false);
    auto in = obs::imageio::readImage(dir.file("in.jpg"));
    ASSERT_TRUE(in.ok()) << in.status().message;
    const auto& module = obs::test::imageModule();
    for (const std::string space : {"", "linear"}) {
        const obs::imageio::WriteOptions options{.colorspace = space,
                                                 .background = Pixel8{255, 40, 90, 200},
                                                 .metadata = in->metadata,
                                                 .software = "Test 5"};
        // The second pass overwrites the files of the first, so both must be compared before the
        // loop comes round.
        const std::string ours = dir.file("ours.jpg"), theirs = dir.file("theirs.jpg");
        ASSERT_TRUE(obs::imageio::writeImage(ours, layer, options).ok());
        const auto written = module.writeImage(theirs, layer, options);
        ASSERT_TRUE(written.ok()) << written.message;
        auto a = OIIO::ImageInput::open(ours), b = OIIO::ImageInput::open(theirs);
        ASSERT_TRUE(a && b) << space;
        for (const char* name : {"Software", "ImageDescription", "XResolution", "ResolutionUnit",
                                 "jpeg:subsampling"}) {
            EXPECT_EQ(a->spec().get_string_attribute(name), b->spec().get_string_attribute(name))
                << space << " " << name;
        }
        // Three channels, as the JPEG files hold no alpha. `pb` takes its size from `pa`, which is
        // declared before it.
        std::vector<uint8_t> pa(size_t(131 * 67 * 3)), pb(pa.size());
        // One decoder reads both files, so a difference in the samples comes from the writers and
        // not from the reading.
        ASSERT_TRUE(a->read_image(0, 0, 0, 3, OIIO::TypeDesc::UINT8, pa.data()));
        ASSERT_TRUE(b->read_image(0, 0, 0, 3, OIIO::TypeDesc::UINT8, pb.data()));
        // Exactly in sRGB; converted, a sample rounded the other way moves its block by a code
        // or two.
        int worst = 0;
        for (size_t i = 0; i < pa.size(); ++i) {
            worst = std::max(worst, std::abs(int(pa[i]) - int(pb[i])));
        }
        EXPECT_LE(worst, space.empty() ? 0 : 2) << space;
        a->close();
        b->close();
        // Our own file, its Exif text included, reads as the module reads it.
        auto back = obs::imageio::readImage(ours), moduleBack = module.readImage(ours, {}, {});
        ASSERT_TRUE(back.ok() && moduleBack.ok()) << back.status().message;
        // No tolerance here, unlike the comparison of the two writers: both readers decode the
        // same file.
        obs::test::expectSameLayer(*back, *moduleBack, ours, 0);
        // Both lookups concern one file, so even the time it carries must agree.
        for (const char* name : {"Software", "ImageDescription", "XResolution", "DateTime"}) {
            EXPECT_EQ(obs::imageio::metadataValue(*back->metadata, name),
                      module.metadataValue(*moduleBack->metadata, name))
                << name;
        }
    }
    // Without a background the shadow would be lost: refused, as the module refused it.
    const auto refused = obs::imageio::writeImage(dir.file("x.jpg"), layer);
    // The layer has pixels with alpha below 255 and the default options name no background. The
    // module is given the same path and layer, and its message must match word for word.
    EXPECT_EQ(obs::imageio::errorKind(refused), obs::imageio::ErrorKind::NeedsBackground);
    EXPECT_EQ(refused.message, module.writeImage(dir.file("x.jpg"), layer, {}).message);
}

} // namespace
