// The colour config $OCIO names is the one used, or the reason it cannot be: a missing, empty,
// truncated or junk config is an error naming it, never a quiet fall back on the built-in one.
// The config is read once a process, so each case is a run of the built command.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <OpenImageIO/imagebufalgo.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "custom_config.h"
#include "files_and_runs.h"
#include "imageio/imageio.h"
#include "layers.h"
#include "linear_judge.h"
#include "variant_files.h"

namespace {

using obs::test::TempDir;

const std::string kCli = OBS_CLI;

void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

TEST(ColourConfig, TheConfigOcioNamesIsUsedOrRefused) {
    ::unsetenv("OCIO"); // the children's own value comes first
    TempDir dir;
    const std::string valid = dir.file("valid.ocio"), missing = dir.file("missing.ocio"),
                      empty = dir.file("empty.ocio"), junk = dir.file("junk.ocio"),
                      truncated = dir.file("truncated.ocio");
    writeText(valid, obs::test::kCustomConfig);
    writeText(empty, "");
    writeText(junk, "garbage: [ :\n\x01\x02");
    // Cut inside the tag of its first colour space.
    writeText(truncated,
              obs::test::kCustomConfig.substr(0, obs::test::kCustomConfig.find("ColorSpace>") + 5));
    const std::string in = dir.file("in.exr");
    ASSERT_TRUE(
        obs::imageio::writeImage(in, obs::test::filled(16, 16, Pixel8{255, 90, 90, 90})).ok());

    const std::string unset = "";
    auto refused = [](const std::string& path) {
        return "in.exr: the colour config $OCIO names (" + path + ") cannot be loaded: ";
    };
    const struct Case {
        std::string what, ocio;
        std::vector<std::string> options;
        int exit;
        std::vector<std::string> says;
        std::optional<std::string> saysNot{};
        std::string output = "out.png";
    } cases[] = {
        {"unset: the built-in config", unset, {}, 0, {"converted from linear to sRGB"}},
        {"unset: an unknown name",
         unset,
         {"--input-colorspace", "NoSuch"},
         2,
         {"the colour space \"NoSuch\" is not in the built-in colour config (it knows linear, ",
          "; set $OCIO for another config)"}},
        {"valid: its own spaces", valid, {}, 0, {"converted from scene-linear custom to sRGB"}},
        {"valid: a name it knows", valid, {"--input-colorspace", "sRGB custom"}, 0, {"16x16"}},
        // OpenEXR in and out through OpenColorIO directly, as the module converted them.
        {"valid: an OpenEXR output in its own space",
         valid,
         {},
         0,
         {"input converted from scene-linear custom to sRGB",
          "output converted from sRGB to scene-linear custom, half"},
         std::nullopt,
         "out.exr"},
        {"valid: a TIFF output in its own space",
         valid,
         {},
         0,
         {"output converted from sRGB to scene-linear custom, half"},
         std::nullopt,
         "out.tif"},
        {"valid: a JPEG output in its sRGB",
         valid,
         {"--background", "white"},
         0,
         {"16x16"},
         "converted from sRGB",
         "out.jpg"},
        {"valid: an OpenEXR output space it does not know",
         valid,
         {"--output-colorspace", "NoSuch"},
         2,
         {"out.exr: the colour space \"NoSuch\" is not in the colour config $OCIO names (" + valid +
          ") (it knows scene-linear custom, sRGB custom)"},
         std::nullopt,
         "out.exr"},
        {"valid: a name it does not know",
         valid,
         {"--input-colorspace", "NoSuch"},
         2,
         {"the colour space \"NoSuch\" is not in the colour config $OCIO names (" + valid +
          ") (it knows scene-linear custom, sRGB custom)"},
         "set $OCIO"},
        {"valid: an output space it does not know",
         valid,
         {"--output-colorspace", "NoSuch"},
         2,
         {"is not in the colour config $OCIO names (" + valid + ")"}},
        {"missing", missing, {}, 3, {refused(missing) + "no such file"}},
        {"missing, with a space named",
         missing,
         {"--input-colorspace", "sRGB"},
         3,
         {refused(missing) + "no such file"}},
        {"empty", empty, {}, 3, {refused(empty) + "the file is empty"}},
        {"a folder", dir.path(), {}, 3, {refused(dir.path()) + "it is a folder"}},
        {"junk", junk, {}, 3, {refused(junk) + "yaml-cpp: error at line"}},
        {"truncated", truncated, {}, 3, {refused(truncated) + "yaml-cpp: error at line"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = dir.file(c.output);
        std::filesystem::remove(out);
        std::vector<std::string> args = {"render", in, "-o", out};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const auto r = obs::test::run(kCli, args, {"OCIO=" + c.ocio});
        EXPECT_EQ(r.exitCode, c.exit) << r.err;
        for (const std::string& words : c.says) {
            EXPECT_NE((r.out + r.err).find(words), std::string::npos) << words << ": " << r.err;
        }
        if (c.saysNot) {
            EXPECT_EQ(r.err.find(*c.saysNot), std::string::npos) << r.err;
        }
        EXPECT_EQ(std::filesystem::exists(out), c.exit == 0);
    }
    // The four formats read the config through OpenColorIO themselves: no image module loads.
    for (const std::string output : {"out.exr", "out.tif", "out.jpg"}) {
        TempDir accounts;
        const auto r = obs::test::run(
            kCli, {"render", in, "-o", dir.file(output), "--background", "white"},
            {"OCIO=" + valid, "LD_DEBUG=files", "LD_DEBUG_OUTPUT=" + accounts.file("ld")});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        for (const auto& entry : std::filesystem::directory_iterator(accounts.path())) {
            const auto bytes = obs::test::readBytes(entry.path().string());
            EXPECT_EQ(std::string(bytes.begin(), bytes.end()).find("libobs_imageio_oiio"),
                      std::string::npos)
                << output;
        }
    }
}

// Through the config's own conversions the layer in its own precision keeps values above 1: its
// scene-linear space is taken as it is, not through the sRGB it converts to for the effect.
TEST(ColourConfig, AnHdrLayerKeepsItsValuesThroughTheConfig) {
    ::unsetenv("OCIO");
    TempDir dir;
    const std::string config = dir.file("valid.ocio"), in = dir.file("hdr.exr");
    writeText(config, obs::test::kCustomConfig);
    auto hdr = obs::imageio::LinearImage::sized(16, 16);
    for (int32_t y = 0; y < 16; ++y) {
        for (int32_t x = 0; x < 16; ++x) {
            const bool square = x >= 4 && x < 12 && y >= 4 && y < 12;
            const float px[4] = {4.0f, 2.0f, 0.5f, 1.0f};
            for (int c = 0; c < 4; ++c) {
                hdr.row(y)[x * 4 + c] = square ? px[c] : 0.0f;
            }
        }
    }
    obs::imageio::WriteOptions wo;
    wo.linear = &hdr;
    ASSERT_TRUE(obs::imageio::writeImage(in, obs::test::filled(16, 16, Pixel8{}), wo).ok());
    for (const std::string& ocio : {std::string(), config}) {
        SCOPED_TRACE(ocio.empty() ? "built-in" : "$OCIO");
        const std::string out = dir.file("out.exr");
        const auto r = obs::test::run(kCli, {"render", in, "-o", out}, {"OCIO=" + ocio});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        auto back = obs::imageio::readImage(out, {}, {.keepLinear = true});
        ASSERT_TRUE(back && back->linear) << back.status().message;
        const float* p = back->linear->row(8) + 8 * 4;
        EXPECT_EQ(p[0], 4.0f);
        EXPECT_EQ(p[1], 2.0f);
        EXPECT_EQ(p[2], 0.5f);
        EXPECT_EQ(p[3], 1.0f);
    }
}

// A 16-bit PNG, its rows interlaced or not, keeps its own samples through the config's
// conversions as through the built-in curves: the opaque layer over its shadow is the file's
// samples decoded to linear, not their 8 bits.
TEST(ColourConfig, ASixteenBitPngKeepsItsSamplesThroughTheConfig) {
    ::unsetenv("OCIO");
    TempDir dir;
    // A third space, neither the config's sRGB nor its scene-linear one.
    const std::string config = dir.file("valid.ocio");
    writeText(config, obs::test::kCustomConfig + R"(
  - !<ColorSpace>
    name: gamma custom
    isdata: false
    to_scene_reference: !<ExponentTransform> {value: 2.2}
)");
    const std::string banded = dir.file("banded.png"), interlaced = dir.file("interlaced.png");
    obs::test::writeInterlacedPng(interlaced, PNG_COLOR_TYPE_RGB, 16);
    const float corners[4][3] = {
        {0.01f, 0.2f, 0.5f}, {0.9f, 0.02f, 0.3f}, {0.3f, 0.7f, 0.005f}, {1, 1, 1}};
    OIIO::ImageBuf ramp(OIIO::ImageSpec(37, 29, 3, OIIO::TypeDesc::UINT16));
    ASSERT_TRUE(OIIO::ImageBufAlgo::fill(ramp, corners[0], corners[1], corners[2], corners[3]));
    ASSERT_TRUE(ramp.write(banded)) << ramp.geterror();
    const struct Case {
        std::string ocio, space;
        double (*toLinear)(double);
        double tolerance; // the config's own arithmetic is a little coarser than ours
    } cases[] = {
        {"", "", obs::test::srgbDecoded, obs::test::kKeptTolerance},
        {config, "sRGB custom", obs::test::srgbDecoded, 1e-5},
        {config, "scene-linear custom", obs::test::asStored, 1e-5},
        {config, "gamma custom", [](double v) { return std::pow(v, 2.2); }, 1e-5},
    };
    for (const Case& c : cases) {
        for (const std::string& in : {banded, interlaced}) {
            SCOPED_TRACE((c.ocio.empty() ? "built-in " : c.space + " ") + in);
            const std::string out = dir.file("out.exr");
            std::vector<std::string> args = {"render", in, "-o", out, "--depth", "float"};
            if (!c.space.empty()) {
                args.insert(args.end(), {"--input-colorspace", c.space});
            }
            const auto r = obs::test::run(kCli, args, {"OCIO=" + c.ocio});
            ASSERT_EQ(r.exitCode, 0) << r.err;
            auto back = obs::imageio::readImage(out, {}, {.keepLinear = true});
            ASSERT_TRUE(back && back->linear) << back.status().message;
            EXPECT_LE(obs::test::fromStored(*back->linear, in, c.toLinear).worst, c.tolerance);
        }
    }
}

} // namespace
