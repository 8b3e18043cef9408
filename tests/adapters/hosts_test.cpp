// The adapters inside the programs they are made for, each output compared pixel for pixel (and
// for position) with `obscurandelle render` of the same layer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files_and_runs.h"
#include "imageio/imageio.h"
#include "layers.h"

namespace {

using obs::test::run;
using obs::test::TempDir;
namespace imageio = obs::imageio;
namespace minihost = obs::minihost;

// A soft-edged, half-transparent shape away from the edges: its shadow lands on the frame.
minihost::Image shape(int32_t w, int32_t h, int32_t shift) {
    return obs::test::drawn(w, h, [&](int32_t x, int32_t y) {
        const int32_t dx = x - (w / 2 + shift), dy = y - h / 2;
        // Doubling dy squared makes an ellipse wider than it is high. For h = 96, edge is 576:
        // alpha is 255 inside, falls from 255 towards 55 as r2 goes from 576 to 1152 (155 at 864),
        // and is 0 beyond.
        const int32_t r2 = dx * dx + 2 * dy * dy;
        const int32_t edge = (h / 4) * (h / 4);
        const uint8_t a = r2 < edge       ? 255
                          : r2 < 2 * edge ? uint8_t(255 - (r2 - edge) * 200 / edge)
                                          : 0;
        // Red and green change with position, so a shifted or mirrored output does not match. At
        // the sizes used here, at most 160 by 96, 40 + x and 200 - y stay within a byte.
        return Pixel8{a, uint8_t(40 + x), uint8_t(200 - y), 90};
    });
}

void write(const std::string& path, const minihost::Image& image) {
    auto s = imageio::writeImage(path, image);
    // A fatal assertion leaves this helper but not the test that called it.
    ASSERT_TRUE(s.ok()) << s.message;
}

imageio::Layer read(const std::string& path) {
    auto layer = imageio::readImage(path);
    // A function that returns a value cannot use ASSERT. On failure it hands back an empty layer,
    // which expectSame rejects.
    EXPECT_TRUE(layer.ok()) << path << ": " << layer.status().message;
    return layer.ok() ? std::move(*layer) : imageio::Layer{};
}

// `render` of `input` with `args`; the output read back, with its position.
imageio::Layer cliRender(const TempDir& dir, const std::string& input,
                         std::vector<std::string> args, const std::string& name) {
    const std::string out = dir.file(name);
    // The subcommand, input and output go in front of the caller's options; args is a copy, so the
    // caller's list is unchanged.
    args.insert(args.begin(), {"render", input, "-o", out, "-q"});
    const auto r = run(OBS_CLI, args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return read(out);
}

void expectSame(const imageio::Layer& got, const imageio::Layer& want, const std::string& what) {
    // Checked first because two failed reads would both give empty images, which could otherwise
    // pass as equal. The position is left to the callers.
    ASSERT_FALSE(want.image.empty()) << what;
    ASSERT_FALSE(got.image.empty()) << what;
    EXPECT_EQ(got.image.width(), want.image.width()) << what;
    EXPECT_EQ(got.image.height(), want.image.height()) << what;
    EXPECT_TRUE(got.image.samePixels(want.image)) << what;
}

// One set of settings written twice, in each program's own terms: light-source-x=0.25 in
// properties goes with 25% in cliArgs. Change both lists together.
struct GeglCase {
    std::vector<std::string> properties;
    std::vector<std::string> cliArgs;
};

// The gegl command with the operation, its output cropped to where `render` places its output:
// pixels equal only when the operation's bounding box is at the layer position render reports.
TEST(GeglOperation, CommandMatchesRender) {
    // The empty first case compares the defaults of the two programs.
    const std::vector<GeglCase> cases = {
        {{}, {}},
        {{"resize-layer=true", "light-source-x=0.25", "light-source-y=0.1", "softness=12",
          "opacity=60"},
         {"--resize-layer", "--light", "25%,10%", "--softness", "12", "--opacity", "60"}},
        {{"render=glass-edge", "color-influence=150", "shadow-color=#203040", "shadow-only=true",
          "projection-distance=30", "resize-layer=true", "light-source-x=0.9",
          "light-source-y=-0.5"},
         {"--render", "glass-edge", "--color-influence", "150", "--color", "#203040",
          "--shadow-only", "--distance", "30", "--resize-layer", "--light", "90%,-50%"}},
    };
    TempDir dir;
    const std::string input = dir.file("layer.png");
    write(input, shape(160, 96, 10));
    const std::string path = std::string("GEGL_PATH=") + OBS_GEGL_DIR + ":" + OBS_GEGL_SYSTEM_DIR;
    for (size_t k = 0; k < cases.size(); ++k) {
        const std::string what = "case " + std::to_string(k);
        // Rendered before the gegl run, because its offset and size become the crop rectangle.
        const imageio::Layer want = cliRender(dir, input, cases[k].cliArgs, "cli.png");
        const std::string out = dir.file("gegl.png");
        std::vector<std::string> args = {input, "-o", out, "--", "obscurandelle:shadow"};
        args.insert(args.end(), cases[k].properties.begin(), cases[k].properties.end());
        // The crop must follow the shadow's properties: gegl applies each name=value to the
        // operation named before it.
        args.insert(args.end(), {"gegl:crop", "x=" + std::to_string(want.offsetX),
                                 "y=" + std::to_string(want.offsetY),
                                 "width=" + std::to_string(want.image.width()),
                                 "height=" + std::to_string(want.image.height())});
        const auto r = run(OBS_GEGL, args, {path});
        // gegl.png is reused by every case, so a failed run has to stop the test before a file
        // from the previous case is compared.
        ASSERT_EQ(r.exitCode, 0) << what << ": " << r.err;
        expectSame(read(out), want, what);
    }
}

TEST(GeglOperation, PropertiesComeFromTheRegistration) {
    const auto r = run(OBS_GEGL, {"--info", "obscurandelle:shadow"},
                       {std::string("GEGL_PATH=") + OBS_GEGL_DIR + ":" + OBS_GEGL_SYSTEM_DIR});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Looks for the names anywhere in the printed text; types, ranges and defaults are not checked
    // here.
    for (const char* name :
         {"shadow-color", "opacity", "light-source-x", "light-source-y", "projection-distance",
          "softness", "render", "color-influence", "shadow-only", "resize-layer"}) {
        EXPECT_NE(r.out.find(name), std::string::npos) << name << " missing from\n" << r.out;
    }
}

// ffmpeg pads each frame (the room Resize Layer would make) and runs the filter: every frame
// equals render of the same padded frame.
TEST(Frei0rFilter, FfmpegSequenceMatchesPaddedRender) {
    TempDir dir;
    // frei0r frames are a multiple of 8 a side (ffmpeg's rows are then as long as frei0r's).
    constexpr int32_t kW = 120, kH = 72, kPadX = 30, kPadY = 20, kPadW = 256, kPadH = 136;
    for (int k = 1; k <= 3; ++k) {
        // The shape moves 8 pixels further right in each frame, so a result that belongs to
        // another frame does not match.
        write(dir.file("in." + std::to_string(k) + ".png"), shape(kW, kH, 8 * k));
    }
    // Transparent padding takes 120x72 to 256x136, with 30 pixels left, 106 right, 20 above and 44
    // below.
    const std::string pad = "pad=" + std::to_string(kPadW) + ":" + std::to_string(kPadH) + ":" +
                            std::to_string(kPadX) + ":" + std::to_string(kPadY) + ":color=black@0";
    // filter_params are positional and separated by "|". Numbers are fractions where the command
    // line below takes larger units: 0.6 goes with opacity 60, 0.3 with distance 30, 0.12 with
    // softness 12 and 0.5 with colour influence 100.
    const auto r =
        run(OBS_FFMPEG,
            {"-hide_banner", "-loglevel", "error", "-y", "-i", dir.file("in.%d.png"), "-vf",
             pad + ",frei0r=filter_name=obscurandelle:filter_params=0.5/0.25/0|0.6|"
                   "0.25/0.1|0.3|0.12|0|0.5|n",
             "-pix_fmt", "rgba", dir.file("out.%d.png")},
            {std::string("FREI0R_PATH=") + OBS_FREI0R_DIR});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (int k = 1; k <= 3; ++k) {
        const std::string what = "frame " + std::to_string(k);
        const minihost::Image frame = shape(kW, kH, 8 * k);
        // Rebuilds ffmpeg's padding by hand, from the same constants, so that render starts from
        // the frame the filter received.
        minihost::Image padded = obs::test::filled(kPadW, kPadH, Pixel8{0, 0, 0, 0});
        for (int32_t y = 0; y < kH; ++y) {
            for (int32_t x = 0; x < kW; ++x) {
                padded.at(x + kPadX, y + kPadY) = frame.at(x, y);
            }
        }
        const std::string paddedPath = dir.file("padded.png");
        write(paddedPath, padded);
        const imageio::Layer want =
            cliRender(dir, paddedPath,
                      {"--color", "0.5,0.25,0", "--opacity", "60", "--light", "25%,10%",
                       "--distance", "30", "--softness", "12", "--color-influence", "100"},
                      "cli.png");
        // Without --resize-layer the output is expected to keep the frame's own left edge; a
        // shifted one could not be compared with ffmpeg's frame.
        EXPECT_EQ(want.offsetX, 0);
        expectSame(read(dir.file("out." + std::to_string(k) + ".png")), want, what);
    }
}

// melt runs the filter on its own frame: the filtered frame equals render of the frame melt
// makes of the same input without it.
TEST(Frei0rFilter, MeltFrameMatchesRender) {
    TempDir dir;
    const std::string input = dir.file("layer.png");
    write(input, shape(120, 72, 0));
    const std::string env = std::string("FREI0R_PATH=") + OBS_FREI0R_DIR;
    // out=0 ends the clip at its first frame, and update=1 lets the image writer use a plain file
    // name instead of a numbered sequence. The ASSERT leaves the lambda, not the test.
    const auto melt = [&](const std::string& out, std::vector<std::string> filter) {
        std::vector<std::string> args = {input, "out=0"};
        args.insert(args.end(), filter.begin(), filter.end());
        args.insert(args.end(), {"-consumer", "avformat:" + out, "vcodec=png", "pix_fmt=rgba",
                                 "width=120", "height=72", "update=1"});
        const auto r = run(OBS_MELT, args, {env});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    };
    // Both runs share melt's own conversions, so those cancel out and the filter is the one
    // difference between the two files.
    melt(dir.file("plain.png"), {});
    melt(dir.file("filtered.png"),
         {"-attach", "frei0r.obscurandelle", "Opacity=0.8", "Softness=0.04"});
    // The filter's fractions again match larger command-line numbers: 0.8 is 80 and 0.04 is 4.
    const imageio::Layer want =
        cliRender(dir, dir.file("plain.png"), {"--opacity", "80", "--softness", "4"}, "cli.png");
    const imageio::Layer got = read(dir.file("filtered.png"));
    expectSame(got, want, "melt");
    // Guards against an empty success, where both sides merely returned their input.
    EXPECT_FALSE(got.image.samePixels(read(dir.file("plain.png")).image)) << "no shadow cast";
}

} // namespace
