// The built `obscurandelle` command, driven as a person would: renders, bad inputs, sequences.
//
// The layer is 40x30, clear except an opaque white square over pixels 10..19 on both axes.
// With the light at (0, 0) and Projection Distance 50 %, the shadow at a layer point p comes
// from the layer point p / 2, so it covers layer pixels 20..38 on both axes, away from the
// light; the Resize Layer outputs below follow from the margin and projection rule for that
// setting (a margin of 1 pixel, projected away from the light by a factor of 2).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "files_and_runs.h"
#include "imageio/imageio.h"
#include "layers.h"

namespace {

namespace fs = std::filesystem;
using obs::test::run;
using obs::test::TempDir;

// OBS_CLI has to expand to something a std::string can be built from. Each command run below,
// through run() or Child, starts this path.
const std::string kCli = OBS_CLI;

// The box's far edges are exclusive, so 10 to 20 fills pixels 10..19. A larger w or h only adds
// clear area around the same square, which the interrupt tests use to make each frame take longer.
obs::minihost::Image squareLayer(int w = 40, int h = 30) {
    return obs::test::box(w, h, 10, 10, 20, 20, Pixel8{255, 255, 255, 255});
}

// A failed ASSERT here leaves this helper only, not the test that called it, so the test goes on
// and fails again where it needs the file. ASSERT macros also require the function to return void.
void writeLayer(const std::string& path, const obs::minihost::Image& img) {
    auto e = obs::imageio::writeImage(path, img);
    ASSERT_TRUE(e.ok()) << e.message;
}

// One expected pixel of an output image. For example {30, 25, {128, 0, 0, 255}, 2} accepts alpha
// from 126 to 130 over a nearly pure blue.
struct Probe {
    int x, y;      // output pixel
    Pixel8 want;   // alpha, red, green, blue
    int tolerance; // per channel; colour is compared only where alpha is above 0
};

const Pixel8 kClear{0, 0, 0, 0};
const Pixel8 kWhite{255, 255, 255, 255};

// Checks the probes in order. A probe beyond the right or bottom edge ends the check before at()
// is called, so an output that came out too small is reported with the case name instead of being
// read out of bounds.
void expectPixels(const obs::minihost::Image& img, const std::vector<Probe>& probes,
                  const std::string& what) {
    for (const auto& p : probes) {
        ASSERT_LT(p.x, img.width()) << what;
        ASSERT_LT(p.y, img.height()) << what;
        const Pixel8 got = img.at(p.x, p.y);
        const std::string at = what + " at " + std::to_string(p.x) + "," + std::to_string(p.y);
        EXPECT_NEAR(got.alpha, p.want.alpha, p.tolerance) << at;
        // The expected alpha decides, not the one found: where the probe wants a clear pixel,
        // whatever colour lies under the zero alpha is accepted.
        if (p.want.alpha > 0) {
            EXPECT_NEAR(got.red, p.want.red, p.tolerance) << at;
            EXPECT_NEAR(got.green, p.want.green, p.tolerance) << at;
            EXPECT_NEAR(got.blue, p.want.blue, p.tolerance) << at;
        }
    }
}

// Each case goes through the same path: render to its own file, compare the printed summary, read
// the file back, then compare size, stored offset and probes. A new kind of render needs only a
// new row.
TEST(RenderCommand, TableOfRenders) {
    TempDir dir;
    writeLayer(dir.file("layer.png"), squareLayer());
    // The light and distance the file header describes. Layer pixel (30, 25) takes its shadow from
    // (15, 12.5), inside the square, so it is the usual shadow probe, while (5, 5) takes it from
    // (2.5, 2.5) and stays clear.
    const std::vector<std::string> projected = {"--light-source", "0,0", "--projection-distance",
                                                "50"};
    // Copies the base list, so cases cannot affect each other, and puts the extra options after
    // the light and distance.
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> a = projected;
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    };
    // A preset as the preview saves it: the command's own options win over its values.
    const std::string look = dir.file("look.json");
    {
        // The two raw literals join into one JSON object. Its values are written as text in the
        // same form the options take, such as "100%" and "on".
        const std::string json = R"({"obscurandelle-preset": 1, "values": {"opacity": "100%",)"
                                 R"( "shadow-only": "on", "shadow-color": "#FF0000"}})";
        obs::test::writeBytes(look, {json.begin(), json.end()});
    }
    // One render and what it must give. The extension picks the output format, and the name
    // appears only in failure messages.
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string ext;
        // Size of the output, and where the layer's pixel (0, 0) lies in it. In the rows with the
        // light at (20, 130) and distance 75 % the factor is 4: the square's left edge goes to 20
        // + 4 * (10 - 20) = -20 and its top to 130 + 4 * (10 - 130) = -350. Adding the origin (65,
        // 395) puts both at 45.
        int width, height, originX, originY;
        // Probes count in output pixels, so the origin and scale have to be worked in. With origin
        // (3, 3), probe (33, 28) is layer pixel (30, 25), and (2, 2) is (-1, -1), outside the
        // layer. At half scale, probe (15, 12) stands for layer pixel (30, 24).
        std::vector<Probe> probes;
    } cases[] = {
        {"defaults", {}, "png", 40, 30, 0, 0, {{15, 15, kWhite, 0}, {5, 5, kClear, 0}}},
        {"a preset's values",
         with({"--preset", look}),
         "png",
         40,
         30,
         0,
         0,
         {{30, 25, {255, 255, 0, 0}, 2}, {15, 15, kClear, 0}}},
        {"options given win over the preset's",
         with({"--preset", look, "--shadow-color", "0,0,255", "--shadow-only=off"}),
         "png",
         40,
         30,
         0,
         0,
         {{30, 25, {255, 0, 0, 255}, 2}, {15, 15, kWhite, 0}}},
        {"opaque black shadow",
         with({"--opacity", "100%"}),
         "png",
         40,
         30,
         0,
         0,
         {{30, 25, {255, 0, 0, 0}, 2}, {15, 15, kWhite, 0}, {5, 5, kClear, 0}}},
        {"shadow only, red, percent light",
         {"--light-source", "0%,0%", "--projection-distance", "50", "--opacity", "100",
          "--shadow-only", "--shadow-color", "#FF0000"},
         "png",
         40,
         30,
         0,
         0,
         {{30, 25, {255, 255, 0, 0}, 2}, {15, 15, kClear, 0}}},
        {"half opacity, blue as r,g,b",
         with({"--opacity", "50", "--shadow-only=on", "--shadow-color", "0,0,255"}),
         "tif",
         40,
         30,
         0,
         0,
         {{30, 25, {128, 0, 0, 255}, 2}}},
        {"resize layer grows the output",
         with({"--resize-layer"}),
         "png",
         89,
         69,
         3,
         3,
         {{33, 28, {128, 0, 0, 0}, 2}, {18, 18, kWhite, 0}, {2, 2, kClear, 0}}},
        {"resize layer, offset in TIFF",
         with({"--resize-layer", "--opacity", "100%"}),
         "tif",
         89,
         69,
         3,
         3,
         {{33, 28, {255, 0, 0, 0}, 2}}},
        {"resize layer, offset in EXR",
         with({"--resize-layer", "--opacity", "100%"}),
         "exr",
         89,
         69,
         3,
         3,
         {{33, 28, {255, 0, 0, 0}, 2}, {18, 18, kWhite, 1}}},
        // The square's shadow lies from 45 to 85 on both axes; the layer is far outside the box.
        {"shadow only beside the layer, position in PNG",
         {"--light-source", "20,130", "--projection-distance", "75", "--opacity", "100%",
          "--shadow-only", "--resize-layer"},
         "png",
         175,
         135,
         65,
         395,
         {{65, 65, {255, 0, 0, 0}, 2}, {2, 2, kClear, 0}}},
        {"shadow only beside the layer, position in EXR",
         {"--light-source", "20,130", "--projection-distance", "75", "--opacity", "100%",
          "--shadow-only", "--resize-layer"},
         "exr",
         175,
         135,
         65,
         395,
         {{65, 65, {255, 0, 0, 0}, 2}, {2, 2, kClear, 0}}},
        {"half scale",
         with({"--opacity", "100%", "--scale", "1/2"}),
         "png",
         20,
         15,
         0,
         0,
         {{15, 12, {255, 0, 0, 0}, 2}, {7, 7, kWhite, 0}}},
        {"half scale, resized",
         with({"--scale", "0.5", "--resize-layer"}),
         "png",
         49,
         39,
         3,
         3,
         {}},
        {"no opacity: the layer alone, not grown",
         with({"--opacity", "0%", "--resize-layer"}),
         "png",
         40,
         30,
         0,
         0,
         {{15, 15, kWhite, 0}, {30, 25, kClear, 0}}},
        {"glass edge by number, colour influence in range",
         with({"--render", "2", "--color-influence", "150%"}),
         "png",
         40,
         30,
         0,
         0,
         {{15, 15, kWhite, 0}}},
    };
    // Numbers the outputs, so that a case cannot pass by reading the file an earlier case left.
    int n = 0;
    for (const auto& c : cases) {
        const std::string out = dir.file("out" + std::to_string(n++) + "." + c.ext);
        std::vector<std::string> args = {"render", dir.file("layer.png"), "-o", out};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = run(kCli, args);
        // Stops the whole table at the first failed run, because there would be no output to read
        // back; the later cases are then not tried.
        ASSERT_EQ(r.exitCode, 0) << c.name << ": " << r.err;
        // The whole of stdout is compared, including the final newline, so any extra line printed
        // by a successful render fails the case.
        EXPECT_EQ(r.out, out + ": " + std::to_string(c.width) + "x" + std::to_string(c.height) +
                             ", layer at (" + std::to_string(c.originX) + ", " +
                             std::to_string(c.originY) + ")\n")
            << c.name;
        auto back = obs::imageio::readImage(out);
        ASSERT_TRUE(back.ok()) << c.name << ": " << back.status().message;
        EXPECT_EQ(back->image.width(), c.width) << c.name;
        EXPECT_EQ(back->image.height(), c.height) << c.name;
        // The file holds the output's place on the canvas of the layer's frame: the layer at
        // (originX, originY) in the output puts the output at (-originX, -originY), which TIFF
        // cannot store (it writes 0, 0 then).
        const int storedX = c.ext == "tif" ? std::max(0, -c.originX) : -c.originX;
        // With origin 3 the expected offset is -3 in PNG and EXR, but max(0, -3) = 0 in TIFF.
        const int storedY = c.ext == "tif" ? std::max(0, -c.originY) : -c.originY;
        EXPECT_EQ(back->offsetX, storedX) << c.name;
        EXPECT_EQ(back->offsetY, storedY) << c.name;
        // Runs after the size checks, which do not stop the test, so a wrong size shows up both
        // there and as a probe out of range.
        expectPixels(back->image, c.probes, c.name);
    }
}

// Every case must exit with its own code, print one line on stderr and nothing on stdout, and
// leave no output. The cases share one folder, so the count at the end also catches a stray file
// from any of them.
TEST(RenderCommand, BadInputsFailCleanly) {
    TempDir dir;
    const obs::minihost::Image layer = squareLayer();
    writeLayer(dir.file("layer.png"), layer);
    const auto good = obs::test::readBytes(dir.file("layer.png"));
    // Two thirds of a valid PNG: the start is intact, so the reader recognises the format and has
    // to notice the missing end.
    obs::test::writeBytes(dir.file("short.png"),
                          {good.begin(), good.begin() + long(good.size() * 2 / 3)});
    // The name says PNG but the bytes start with a GIF signature, so the expected refusal has to
    // come from the content and not from the extension.
    obs::test::writeBytes(dir.file("junk.png"), {'G', 'I', 'F', '8', '9', 'a', 0, 0});
    // A PNG header that asks for 40000 pixels, above the 32768 limit named in the expected
    // message.
    obs::test::writeBytes(dir.file("huge.png"), obs::test::pngHeader(40000, 8));
    fs::create_directory(dir.file("taken.png")); // an output name held by a folder
    const std::string out = dir.file("out.png");
    const std::string in = dir.file("layer.png");

    // The exit codes fall into three groups: 2 for arguments the command cannot accept, 3 for
    // files that cannot be read or written, 4 for an effect library that does not load. A preset
    // shows the difference: an absent one gives 3, one that is not a preset gives 2.
    struct Case {
        std::vector<std::string> args;
        // Extra environment entries in NAME=value form. Just one row uses them, to name the effect
        // library without the --effect option.
        std::vector<std::string> env;
        int exitCode;
        // Only a part of the expected message, so the wording around it may change.
        std::string message;
    } cases[] = {
        {{"render", in, "-o", out, "--bogus", "1"}, {}, 2, "unknown option --bogus"},
        {{"frobnicate"}, {}, 2, "unknown command frobnicate"},
        {{"render", in, "-o", out, "--shadow-color", "gren"},
         {},
         2,
         "is not a colour (did you mean green"},
        {{"render", in, "-o", out, "--light-source", "10"}, {}, 2, "is not a point"},
        {{"render", in, "-o", out, "--render", "shiny"},
         {},
         2,
         "is not one of regular, glass-edge"},
        {{"render", in, "-o", out, "--opacity", "150%"},
         {},
         2,
         "--opacity: 150% is outside the accepted range 0% to 100%"},
        {{"render", in, "-o", out, "--softness", "101"},
         {},
         2,
         "--softness: 101 is outside the accepted range 0 to 100"},
        {{"render", in, "-o", out, "--opacity", "1:50% 9:120%"}, {}, 2, "at frame 9"},
        {{"render", in, "-o", out, "--scale", "3/2"}, {}, 2, "--scale"},
        {{"render", in, "-o", dir.file("o.%04d.png")}, {}, 2, "--frames"},
        {{"render", in, "-o", out, "--frames", "1-3"}, {}, 2, "output pattern"},
        {{"render", in}, {}, 2, "needs an output"},
        {{"render", in, "-o", out, "--preset", dir.file("absent.json")}, {}, 3, "cannot be read"},
        {{"render", in, "-o", out, "--preset", dir.file("junk.png")}, {}, 2, "preset"},
        {{"render", dir.file("absent.png"), "-o", out}, {}, 3, "no such file"},
        {{"render", dir.file("short.png"), "-o", out}, {}, 3, "truncated"},
        {{"render", dir.file("junk.png"), "-o", out}, {}, 3, "not an image format we read"},
        {{"render", "/dev/zero", "-o", out}, {}, 3, "/dev/zero: is not a regular file"},
        {{"render", dir.file("huge.png"), "-o", out}, {}, 3, "beyond the limit of 32768"},
        {{"render", in, "-o", dir.file("layer.png/sub/out.png")},
         {},
         3,
         "cannot create the folder"},
        {{"render", in, "-o", dir.file("out.nosuchformat")}, {}, 2, "does not write the ext"},
        // Writers that report success and leave an empty file, nothing, or terminal codes.
        {{"render", in, "-o", dir.file("out.jp2")}, {}, 2, "it writes png, tif, tiff, exr"},
        {{"render", in, "-o", dir.file("out.j2k")}, {}, 2, "does not write the extension"},
        {{"render", in, "-o", dir.file("out.null")}, {}, 2, "does not write the extension"},
        {{"render", in, "-o", dir.file("out.term")}, {}, 2, "does not write the extension"},
        {{"render", in, "-o", dir.file("taken.png")}, {}, 3, "cannot put the file in place"},
        {{"render", in, "-o", out, "--effect", dir.file("absent.so")},
         {},
         4,
         "cannot load the effect library"},
        {{"render", in, "-o", out, "--effect", in}, {}, 4, "cannot load the effect library"},
        {{"render", in, "-o", out},
         {"OBSCURANDELLE_EFFECT=" + dir.file("absent.so")},
         4,
         "cannot load the effect library"},
        {{"params", "--effect", dir.file("absent.so")}, {}, 4, "cannot load the effect library"},
        {{"render", in, "-o", out, "--locale", dir.file("absent.txt")}, {}, 3, "--locale"},
    };
    for (const auto& c : cases) {
        // The command's arguments joined for failure messages, since the rows have no names.
        std::string line;
        for (const auto& a : c.args) {
            line += a + " ";
        }
        auto r = run(kCli, c.args, c.env);
        EXPECT_EQ(r.exitCode, c.exitCode) << line << "\n" << r.err;
        // rfind with position 0 looks only at the start of the string, so this means "begins with
        // the command's name".
        EXPECT_EQ(r.err.rfind("obscurandelle: ", 0), 0u) << line << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << line << "\n" << r.err;
        // Exactly one newline: a second message, a usage text or a missing line end would each
        // fail here.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << line << "\n" << r.err;
        EXPECT_TRUE(r.out.empty()) << line << "\n" << r.out;
        // Most cases name this same path, so it is checked after each one to tie a leftover output
        // to the arguments that made it.
        EXPECT_FALSE(fs::exists(out)) << line;
    }
    // Nothing half-written anywhere: the inputs, the folder standing in the way, no temporary.
    EXPECT_EQ(dir.count(), 5u);
}

// Reads an image back and turns any read failure into an empty optional, dropping the error
// message. Callers therefore assert on the result before they look at pixels.
std::optional<obs::minihost::Image> frame(const std::string& path) {
    auto l = obs::imageio::readImage(path);
    if (!l) {
        return std::nullopt;
    }
    return std::move(l->image);
}

TEST(RenderCommand, KeyframedSequenceMovesTheLight) {
    TempDir dir;
    writeLayer(dir.file("layer.png"), squareLayer());
    // Frame 2 is half way: the light at (20, 15). The shadow at p comes from (p + light) / 2.
    auto r = run(kCli, {"render", dir.file("layer.png"), "-o", dir.file("seq.%04d.png"), "--frames",
                        "1-3", "--light-source", "1:0,0 3:40,30", "--projection-distance", "50",
                        "--opacity", "100%", "--shadow-only"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The summary lines must come in frame order, whatever order the frames were finished in.
    EXPECT_EQ(r.out, dir.file("seq.0001.png") + ": 40x30, layer at (0, 0)\n" +
                         dir.file("seq.0002.png") + ": 40x30, layer at (0, 0)\n" +
                         dir.file("seq.0003.png") + ": 40x30, layer at (0, 0)\n");
    const Pixel8 black{255, 0, 0, 0};
    // Indexed by frame number minus one. The two probes change places between frames 1 and 2 and
    // are both clear in frame 3, so a light stuck at any one key fails.
    const std::vector<Probe> expected[3] = {
        {{30, 25, black, 2}, {6, 7, kClear, 0}},  // from (15, 12.5); (3, 3.5) is clear
        {{30, 25, kClear, 0}, {6, 7, black, 2}},  // from (25, 20); (13, 11) is in the square
        {{30, 25, kClear, 0}, {6, 7, kClear, 0}}, // from (35, 27.5) and (23, 18.5)
    };
    for (int f = 1; f <= 3; ++f) {
        // The padding is spelled out for one digit, so this name is right for frames 1 to 9 only.
        auto img = frame(dir.file("seq.000" + std::to_string(f) + ".png"));
        ASSERT_TRUE(img) << f;
        expectPixels(*img, expected[f - 1], "frame " + std::to_string(f));
    }
}

// A frame left empty or cut short (a killed writer, a full disk) is rendered again.
TEST(RenderCommand, SkipExistingRendersUnfinishedFramesAgain) {
    // All three damaged files are present under the output name with --skip-existing given. Each
    // must be rendered anew, with a message about it on stderr and exit code 0.
    TempDir dir;
    writeLayer(dir.file("in.png"), squareLayer());
    writeLayer(dir.file("good.png"), squareLayer());
    const auto good = obs::test::readBytes(dir.file("good.png"));
    // The last entry keeps 33 bytes: the 8-byte PNG signature and the 25-byte IHDR chunk. Such a
    // file already states its width and height but has no pixels, so checking the header alone
    // would take it for finished.
    const std::pair<std::string, std::vector<uint8_t>> unfinished[] = {
        {"empty", {}},
        {"truncated", {good.begin(), good.begin() + long(good.size() / 2)}},
        {"header only", {good.begin(), good.begin() + 33}},
    };
    for (const auto& [what, bytes] : unfinished) {
        const std::string out = dir.file("out.png");
        // The same path is used in each round, so these bytes have to replace the good render left
        // by the round before.
        obs::test::writeBytes(out, bytes);
        auto r = run(kCli, {"render", dir.file("in.png"), "-o", out, "--skip-existing"});
        ASSERT_EQ(r.exitCode, 0) << what << ": " << r.err;
        EXPECT_EQ(r.out, out + ": 40x30, layer at (0, 0)\n") << what;
        // Exit code 0 still comes with this message, so here stderr is expected to hold text after
        // a success.
        EXPECT_NE(r.err.find("exists but does not read"), std::string::npos) << what << r.err;
        auto back = frame(out);
        ASSERT_TRUE(back) << what;
        EXPECT_EQ(back->width(), 40) << what;
    }
}

TEST(RenderCommand, ResumedSequenceLeavesExistingFrames) {
    TempDir dir;
    for (int f = 1; f <= 3; ++f) {
        writeLayer(dir.file("in.000" + std::to_string(f) + ".png"), squareLayer());
    }
    // In these paths # stands for the frame number in four digits: in.#.png reads in.0001.png for
    // frame 1. The list is kept so that the resumed run repeats the first one with a single option
    // added.
    const std::vector<std::string> args = {
        "render", dir.file("in.#.png"), "-o",  dir.file("out.#.png"),   "--frames",
        "1-3",    "--light-source",     "0,0", "--projection-distance", "50"};
    auto first = run(kCli, args);
    ASSERT_EQ(first.exitCode, 0) << first.err;

    // Frame 2 stands for a frame another machine wrote; frame 3 was never finished.
    auto marker = obs::minihost::Image::create(1, 1);
    marker->at(0, 0) = Pixel8{255, 1, 2, 3};
    writeLayer(dir.file("out.0002.png"), *marker);
    // Both time and bytes are kept, because a second render of the same frame could write
    // identical bytes and only the time would tell.
    const auto frame1Time = fs::last_write_time(dir.file("out.0001.png"));
    const auto frame1Bytes = obs::test::readBytes(dir.file("out.0001.png"));
    fs::remove(dir.file("out.0003.png"));

    std::vector<std::string> resume = args;
    resume.push_back("--skip-existing");
    auto second = run(kCli, resume);
    ASSERT_EQ(second.exitCode, 0) << second.err;
    // Skipped frames are reported too, in their place in the order, so the output still has one
    // line per frame.
    EXPECT_EQ(second.out, dir.file("out.0001.png") + ": exists, skipped\n" +
                              dir.file("out.0002.png") + ": exists, skipped\n" +
                              dir.file("out.0003.png") + ": 40x30, layer at (0, 0)\n");
    EXPECT_EQ(fs::last_write_time(dir.file("out.0001.png")), frame1Time);
    EXPECT_EQ(obs::test::readBytes(dir.file("out.0001.png")), frame1Bytes);
    auto two = frame(dir.file("out.0002.png"));
    ASSERT_TRUE(two);
    EXPECT_EQ(two->width(), 1);
    auto three = frame(dir.file("out.0003.png"));
    ASSERT_TRUE(three);
    auto one = frame(dir.file("out.0001.png"));
    EXPECT_TRUE(three->samePixels(*one)); // same layer, same settings

    // Another range of the same job touches only its own frames.
    fs::remove(dir.file("out.0003.png"));
    // This run has no --skip-existing. Frame 2 survives because it lies outside the range, not
    // because it was found and skipped.
    auto split = run(kCli, {"render", dir.file("in.#.png"), "-o", dir.file("out.#.png"), "--frames",
                            "3", "--light-source", "0,0", "--projection-distance", "50"});
    ASSERT_EQ(split.exitCode, 0) << split.err;
    EXPECT_EQ(split.out, dir.file("out.0003.png") + ": 40x30, layer at (0, 0)\n");
    EXPECT_EQ(frame(dir.file("out.0002.png"))->width(), 1);
    EXPECT_EQ(dir.count(), 6u); // three inputs, three outputs, no temporary
}

// The first interrupt must end the command in order: exit code 130, a message, and only whole
// frames left under their final names.
TEST(RenderCommand, InterruptStopsCleanly) {
    TempDir dir;
    // A larger layer, a wide softness and 5000 frames keep the command busy long after the first
    // frame, so the signal arrives in the middle of the work.
    writeLayer(dir.file("layer.png"), squareLayer(600, 400));
    obs::test::Child child(kCli, {"render", dir.file("layer.png"), "-o", dir.file("f.%05d.png"),
                                  "--frames", "1-5000", "--softness", "40", "--resize-layer",
                                  "--light-source", "0,0"});
    ASSERT_GT(child.pid(), 0);
    // Wait for the first frame, so the handler is in place and a render is likely running.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The first summary line in the captured stdout marks a finished frame. The deadline keeps a
    // command that prints nothing from hanging the test.
    while (obs::test::readBytes(child.stdoutPath()).empty() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(::kill(child.pid(), SIGINT), 0);
    auto r = child.finish();
    // 130 is 128 + 2, the shell convention for SIGINT. It is an exit code here, so the command
    // caught the signal and ended by itself; the test of a second interrupt expects death by the
    // signal instead.
    EXPECT_EQ(r.exitCode, 130) << r.err;
    EXPECT_NE(r.err.find("obscurandelle: interrupted"), std::string::npos) << r.err;
    size_t frames = 0;
    // Unfinished output would appear as a name with a leading dot. Everything under the f. prefix
    // has to decode completely, while the input layer is passed over.
    for (const auto& e : fs::directory_iterator(dir.path())) {
        const std::string name = e.path().filename().string();
        EXPECT_NE(name[0], '.') << "temporary file left: " << name;
        if (name.rfind("f.", 0) == 0) {
            ++frames;
            EXPECT_TRUE(obs::imageio::readImage(e.path().string()).ok()) << name << " is not whole";
        }
    }
    EXPECT_GE(frames, 1u);
    // Fewer than 5000 frames shows that the command was stopped and did not just run to its end.
    EXPECT_LT(frames, 5000u);
}

// True once no SIGINT waits to be delivered to `pid`: its handler has run.
bool interruptDelivered(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    bool pending = false;
    while (std::getline(status, line)) {
        // SigPnd holds the signals pending for the thread and ShdPnd those for the whole process.
        // A signal sent with kill() is pending in the second.
        if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
            // The mask is hexadecimal and signal n is bit n - 1. SIGINT is 2, so a mask ending in
            // ...02 shifted right by 1 has its lowest bit set and counts as pending. The 7
            // characters cut off are the label; stoull skips the blank after it.
            pending |= (std::stoull(line.substr(7), nullptr, 16) >> (SIGINT - 1)) & 1u;
        }
    }
    return !pending;
}

// After the first Ctrl-C the command winds down; a second one must end it at once, whatever it
// is busy with. A full stderr pipe holds it in its wind-down (it cannot write "interrupted"), as
// a long decode would.
TEST(RenderCommand, SecondInterruptEndsAtOnce) {
    TempDir dir;
    writeLayer(dir.file("layer.png"), squareLayer(600, 400));
    int err[2];
    // O_NONBLOCK lets the filling loop below end with an error once the pipe is full instead of
    // blocking the test. O_CLOEXEC keeps these descriptors from staying open in the started
    // command as extra copies.
    ASSERT_EQ(::pipe2(err, O_CLOEXEC | O_NONBLOCK), 0);
    const std::string fill(4096, 'x');
    while (::write(err[1], fill.data(), fill.size()) > 0) {
    }
    // Status flags belong to the open pipe end, which the command will share, so O_NONBLOCK must
    // be cleared before it starts. Otherwise its write would fail at once and nothing would hold
    // it.
    ASSERT_EQ(::fcntl(err[1], F_SETFL, 0), 0); // the command's writes block
    // The last argument becomes the command's stderr. The read end stays open here and is not
    // read: closing it early would make the blocked write fail and let the command go.
    obs::test::Child child(kCli,
                           {"render", dir.file("layer.png"), "-o", dir.file("f.%05d.png"),
                            "--frames", "1-5000", "--softness", "40", "--resize-layer",
                            "--light-source", "0,0"},
                           {}, err[1]);
    ::close(err[1]);
    ASSERT_GT(child.pid(), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Only stderr is blocked, so the summary lines still reach stdout and show that rendering has
    // begun.
    while (obs::test::readBytes(child.stdoutPath()).empty() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(::kill(child.pid(), SIGINT), 0);
    // Standard signals do not queue: a second SIGINT sent while the first is still pending would
    // merge with it, and the command would see one interrupt only. The deadline is the one set
    // before the first wait.
    while (!interruptDelivered(child.pid()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Gives the command time to go from its handler to the blocked write, so that the second
    // signal meets it there.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(::kill(child.pid(), SIGINT), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::close(err[0]); // a command still running is let go (its write fails)
    auto r = child.finish();
    // The command must have died from the signal. Had the second SIGINT been ignored, closing the
    // read end would have released the write, and the command would have ended with an exit code.
    EXPECT_EQ(r.signal, SIGINT) << "exit code " << r.exitCode;
}

TEST(Commands, ParamsAboutVersionHelp) {
    auto params = run(kCli, {"params"});
    ASSERT_EQ(params.exitCode, 0) << params.err;
    // The option names are searched with their line end, so a longer option that merely starts
    // with the same text does not count.
    for (const char* want :
         {"--shadow-color\n", "--opacity\n", "--light-source\n", "--projection-distance\n",
          "--softness\n", "--render\n", "--color-influence\n", "--shadow-only\n",
          "--resize-layer\n", "accepted    0% to 100%", "accepted    0 to 100",
          "slider      0 to 50", "accepted    0% to 200%", "1 \"Regular\", 2 \"Glass Edge\"",
          "label \"Shadow Only\"", "parameter   1, color, \"Shadow Color\"", "default     #000000",
          "default     50%", "default     25%,25%"}) {
        EXPECT_NE(params.out.find(want), std::string::npos) << want;
    }
    // Color Influence is registered disabled; the rest enabled.
    const size_t ci = params.out.find("--color-influence\n");
    // The text from one option's line to the next holds what is printed about Color Influence,
    // which ties "enabled     no" to that parameter. The ones listed before it must not contain
    // it.
    const size_t next = params.out.find("--shadow-only\n");
    ASSERT_LT(ci, next);
    EXPECT_NE(params.out.substr(ci, next - ci).find("enabled     no"), std::string::npos);
    EXPECT_EQ(params.out.substr(0, ci).find("enabled     no"), std::string::npos);

    auto about = run(kCli, {"about"});
    ASSERT_EQ(about.exitCode, 0) << about.err;
    // The about text carries major and minor only, so both macros must be numbers. OBS_VERSION,
    // pasted between string literals below, must itself be a string literal.
    const std::string majorMinor =
        std::to_string(OBS_VERSION_MAJOR) + "." + std::to_string(OBS_VERSION_MINOR);
    EXPECT_EQ(about.out.rfind("Obscurandelle, v" + majorMinor + "\n\n", 0), 0u) << about.out;
    EXPECT_NE(about.out.find("\u00a9"), std::string::npos);
    EXPECT_EQ(about.out.find("#{"), std::string::npos);
    EXPECT_EQ(about.out.find("{{"), std::string::npos);

    auto version = run(kCli, {"--version"});
    ASSERT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out.rfind("obscurandelle " OBS_VERSION " (commit ", 0), 0u) << version.out;
    EXPECT_NE(version.out.find("\nbuilt with: "), std::string::npos) << version.out;
    EXPECT_NE(version.out.find("\neffect: Obscurandelle " OBS_VERSION " ("), std::string::npos)
        << version.out;

    auto help = run(kCli, {"render", "--help"});
    ASSERT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("--light-source"), std::string::npos);
    EXPECT_NE(help.out.find("regular | glass-edge"), std::string::npos);
    auto top = run(kCli, {"--help"});
    ASSERT_EQ(top.exitCode, 0);
    EXPECT_NE(top.out.find("render IN -o OUT"), std::string::npos);
}

// The default of a parameter as its option takes it, from the JSON of `params --json`.
std::string typedDefault(const nlohmann::json& p) {
    const nlohmann::json& d = p["default"];
    // A point default is given in percent even though the option's own unit is px, so the sign is
    // written out. With std::to_string's six decimals, 25 and 25 become 25.000000%,25.000000%.
    if (p["kind"] == "point") {
        return std::to_string(d["x"].get<double>()) + "%," + std::to_string(d["y"].get<double>()) +
               "%";
    }
    if (p["kind"] == "checkbox") {
        return d.get<bool>() ? "on" : "off";
    }
    if (p["kind"] == "slider") {
        // The unit comes from the entry itself: an opacity of 50 gives 50.000000%, a softness of 0
        // gives 0.000000px.
        return std::to_string(d.get<double>()) + p["unit"].get<std::string>();
    }
    // What remains is colours and popups, whose default is already a string such as #000000 or
    // regular.
    return d.get<std::string>();
}

// What a pipeline reads: every parameter with its option, kind, unit, range, default and
// choices, each value in the unit its option takes, so the defaults typed back render as
// they are.
TEST(Commands, ParamsAsJsonSpeakTheOptionsUnits) {
    auto r = run(kCli, {"params", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // With exceptions turned off, bad JSON gives a discarded value, so the next check can show the
    // raw output.
    const auto doc = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << r.out;
    ASSERT_TRUE(doc["parameters"].is_array());
    // Expected entries, in the order the command lists them. Defaults and ranges are JSON text
    // that is parsed before comparing, so spacing and key order do not matter.
    struct Want {
        std::string option, kind, unit, defaultJson, acceptedJson;
    } wants[] = {
        {"--shadow-color", "color", "", R"("#000000")", "null"},
        {"--opacity", "slider", "%", "50.0", R"({"min":0.0,"max":100.0})"},
        {"--light-source", "point", "px", R"({"x":25.0,"y":25.0,"unit":"%"})", "null"},
        {"--projection-distance", "slider", "%", "10.0", R"({"min":0.0,"max":100.0})"},
        {"--softness", "slider", "px", "0.0", R"({"min":0.0,"max":100.0})"},
        {"--render", "popup", "", R"("regular")", "null"},
        {"--color-influence", "slider", "%", "100.0", R"({"min":0.0,"max":200.0})"},
        {"--shadow-only", "checkbox", "", "false", "null"},
        {"--resize-layer", "checkbox", "", "false", "null"},
    };
    const auto& params = doc["parameters"];
    // Stops on a different number of parameters, since the loop uses the same index for both
    // lists.
    ASSERT_EQ(params.size(), std::size(wants)) << r.out;
    // Elements 1 and 3 are replaced by real paths further down. In between, the loop appends every
    // option with its default.
    std::vector<std::string> render = {"render", "in.png", "-o", "out.png", "--dry-run"};
    for (size_t i = 0; i < params.size(); ++i) {
        const auto& p = params[i];
        const Want& w = wants[i];
        SCOPED_TRACE(w.option);
        EXPECT_EQ(p["option"], w.option);
        EXPECT_EQ(p["kind"], w.kind);
        EXPECT_EQ(p["unit"], w.unit);
        EXPECT_EQ(p["default"], nlohmann::json::parse(w.defaultJson));
        // Parameters without a range may leave the key out: value() then gives null, which is what
        // "null" parses to.
        EXPECT_EQ(p.value("accepted", nlohmann::json()), nlohmann::json::parse(w.acceptedJson));
        render.insert(render.end(), {p["option"].get<std::string>(), typedDefault(p)});
    }
    EXPECT_EQ(params[5]["choices"],
              nlohmann::json::parse(R"([{"value":"regular","text":"Regular","number":1},)"
                                    R"({"value":"glass-edge","text":"Glass Edge","number":2}])"));
    EXPECT_EQ(params[0]["short"], "-c");
    EXPECT_EQ(params[2]["aliases"], nlohmann::json::parse(R"(["--light"])"));
    EXPECT_FALSE(params[6]["enabled"].get<bool>());

    TempDir dir;
    writeLayer(dir.file("in.png"), squareLayer());
    render[1] = dir.file("in.png");
    render[3] = dir.file("out.png");
    // The round trip: all defaults typed back in must be accepted, and without any "note:" on
    // stderr.
    auto back = run(kCli, render);
    EXPECT_EQ(back.exitCode, 0) << back.err;
    EXPECT_EQ(back.err.find("note:"), std::string::npos) << back.err;

    // A misspelt option to params is refused with code 2, like the unknown option to render.
    auto wrong = run(kCli, {"params", "--jsn"});
    EXPECT_EQ(wrong.exitCode, 2);
}

TEST(Commands, OptionsFollowTheTranslatedDefinitions) {
    TempDir dir;
    writeLayer(dir.file("layer.png"), squareLayer());
    {
        std::ofstream f(dir.file("de.txt"));
        // One line translates a parameter's name, the other a popup's choices, separated by |. The
        // option and the choice are then typed in lower case: --deckkraft and glaskante.
        f << "$$$/Vexo/Obscurandelle/LStr/0002=Deckkraft\n"
             "$$$/Vexo/Obscurandelle/LStr/0007=Normal|Glaskante\n";
    }
    const std::string locale = dir.file("de.txt");
    auto ok = run(kCli, {"render", dir.file("layer.png"), "-o", dir.file("de.png"), "--locale",
                         locale, "--deckkraft", "100%", "--render", "glaskante"});
    EXPECT_EQ(ok.exitCode, 0) << ok.err;
    auto old = run(kCli, {"render", dir.file("layer.png"), "-o", dir.file("en.png"), "--locale",
                          locale, "--opacity", "100%"});
    // The translated name replaces the English one instead of standing beside it, so scripts have
    // to use the names of the locale they pass.
    EXPECT_EQ(old.exitCode, 2);
    EXPECT_NE(old.err.find("unknown option --opacity"), std::string::npos) << old.err;
}

} // namespace

namespace {

// True while a hidden temporary sits in `dir`: its writer is encoding.
bool writing(const TempDir& dir) {
    for (const auto& e : fs::directory_iterator(dir.path())) {
        if (e.path().filename().string()[0] == '.') {
            return true;
        }
    }
    return false;
}

// The most threads `pid` ran at once while it wrote into `dir`, sampled from /proc until it
// ended.
int peakWritingThreads(pid_t pid, const TempDir& dir) {
    int peak = 0;
    for (;;) {
        // Opened again for each sample, because the stream would otherwise go on from where it
        // stopped. If the file is gone, n stays -1 and the peak so far is returned.
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string key;
        int n = -1;
        while (status >> key) {
            if (key == "Threads:") {
                status >> n;
                break;
            }
        }
        if (n < 0) {
            return peak;
        }
        // Threads used while decoding or rendering do not count; only samples taken while a
        // temporary exists raise the peak.
        if (writing(dir)) {
            peak = std::max(peak, n);
        }
        siginfo_t info{};
        // An ended child keeps its /proc entry until it is collected, so the status file alone
        // would not end the loop. WNOWAIT only looks, leaving the exit status in place, and si_pid
        // stays 0 while the child is running.
        if (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
            info.si_pid != 0) {
            return peak; // it has ended; left for finish() to collect
        }
        // A write shorter than this pause can fall between two samples, which is why the caller
        // uses a large image.
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
}

} // namespace

// `--threads 1` holds for the writer's conversion and compression too: while the output is
// encoded the command runs a handful of threads (its own, its frame workers, one for the
// write), not one per core.
TEST(RenderCommand, OneThreadMeansFewThreadsWhateverTheCores) {
    TempDir dir;
    // 3000x2000 pixels make the encoding last long enough to be sampled many times.
    ASSERT_TRUE(obs::imageio::writeImage(
                    dir.file("in.png"),
                    obs::test::box(3000, 2000, 500, 500, 2500, 1500, Pixel8{255, 255, 255, 255}))
                    .ok());
    // Child is used instead of run() because the process has to be watched by its pid while it
    // works.
    obs::test::Child child(kCli, {"render", dir.file("in.png"), "-o", dir.file("out.png"),
                                  "--softness", "30", "--threads", "1"});
    ASSERT_GT(child.pid(), 0);
    const int peak = peakWritingThreads(child.pid(), dir);
    auto r = child.finish();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_GE(peak, 1);  // the write was seen
    EXPECT_LE(peak, 10); // a sanitizer may add a thread of its own
}
