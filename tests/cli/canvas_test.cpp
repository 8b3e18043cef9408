// One canvas for a sequence: the geometry forms, the union and the placement, and the built
// command rendering a keyframed light with Resize Layer onto one canvas.
#include <gtest/gtest.h>

#include <OpenImageIO/imageio.h>

#include <string>
#include <vector>

#include "cli/canvas.h"
#include "files_and_runs.h"
#include "imageio/imageio.h"
#include "layers.h"

namespace {

using obs::cli::Canvas;
using obs::cli::CanvasChoice;
using obs::minihost::Image;
using obs::test::run;
using obs::test::TempDir;

const std::string kCli = OBS_CLI;

// In the refused rows the kind and the canvas are fillers: the loop moves on once it has checked
// the error, so they are never compared.
TEST(CanvasGeometry, ParsesEveryFormAndRefusesTheRest) {
    struct Case {
        std::string text;
        bool ok;
        CanvasChoice::Kind kind;
        Canvas canvas;
    };
    using K = CanvasChoice::Kind;
    // An explicit canvas is width, height, then two offsets that each carry exactly one sign. The
    // refused rows each break one rule: missing offsets, a doubled sign, a zero or too large size,
    // a missing width, a trailing space or the wrong case.
    const std::vector<Case> cases = {
        {"union", true, K::Union, {}},
        {"layer", true, K::Layer, {}},
        {"1920x1080+0+0", true, K::Explicit, {0, 0, 1920, 1080}},
        {"640x480-20+7", true, K::Explicit, {-20, 7, 640, 480}},
        {"1x1-5-6", true, K::Explicit, {-5, -6, 1, 1}},
        {"640x480", false, K::Union, {}},
        {"640x480+3", false, K::Union, {}},
        {"640x480+-3+0", false, K::Union, {}},
        {"0x480+0+0", false, K::Union, {}},
        {"40000x10+0+0", false, K::Union, {}},
        {"x10+0+0", false, K::Union, {}},
        {"10x10+0+0 ", false, K::Union, {}},
        {"Union", false, K::Union, {}},
        {"", false, K::Union, {}},
    };
    for (const auto& c : cases) {
        auto got = obs::cli::parseCanvas(c.text);
        // An assertion and not an expectation, because the lines below read the parsed value or
        // the error and need the outcome to be the expected one.
        ASSERT_EQ(got.ok(), c.ok) << '"' << c.text << '"';
        if (!c.ok) {
            // A search with rfind that may start no later than position 0 is a test for a prefix.
            EXPECT_EQ(got.status().message.rfind("--canvas: ", 0), 0u) << got.status().message;
            continue;
        }
        EXPECT_EQ(got->kind, c.kind) << c.text;
        if (c.kind == K::Explicit) {
            EXPECT_EQ(got->explicitCanvas, c.canvas) << c.text;
            // Formatting must give back the very text that was parsed, so explicit rows have to be
            // written in canonical form, plus signs included.
            EXPECT_EQ(obs::cli::formatCanvas(got->explicitCanvas), c.text);
        }
    }
}

// The union is the smallest canvas that covers both. In the second row the first canvas spans x -3
// to 7 and y -2 to 8, the other 0 to 10, so the result starts at (-3, -2) and measures 13 by 12.
// The third row shows that a gap between the two is covered as well.
TEST(CanvasGeometry, UnionHoldsBoth) {
    const struct {
        Canvas a, b, want;
    } cases[] = {
        {{0, 0, 10, 10}, {0, 0, 10, 10}, {0, 0, 10, 10}},
        {{-3, -2, 10, 10}, {0, 0, 10, 10}, {-3, -2, 13, 12}},
        {{0, 0, 4, 4}, {10, 20, 1, 1}, {0, 0, 11, 21}},
        {{5, 5, 2, 2}, {-5, 6, 1, 10}, {-5, 5, 12, 11}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(obs::cli::unite(c.a, c.b), c.want);
        // The arguments are swapped because the order must not matter.
        EXPECT_EQ(obs::cli::unite(c.b, c.a), c.want);
    }
}

// Every pixel distinct, so a pixel in the wrong place shows.
Image numbered(int w, int h) {
    auto img = Image::create(w, h);
    // An expectation, since a fatal assertion cannot be used in a function that returns a value.
    EXPECT_TRUE(img.ok());
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // Red holds x and green holds y, which keeps pixels distinct for images up to 256 on a
            // side.
            img->at(x, y) = Pixel8{255, uint8_t(x), uint8_t(y), uint8_t(x * 7 + y)};
        }
    }
    return std::move(*img);
}

// Recomputes each canvas pixel by a formula of its own and compares it with what placeOnCanvas
// gave. Anything outside the output has to be fully clear.
TEST(CanvasGeometry, PlacementKeepsLayerCoordinates) {
    // With the layer's corner at (3, 2), this image covers layer x from -3 to 8 and y from -2 to
    // 6, which is why the first canvas matches it exactly.
    const Image out = numbered(12, 9); // the layer's top-left at (3, 2) in it
    const int ox = 3, oy = 2;
    const Canvas canvases[] = {
        {-3, -2, 12, 9},  // exactly the output
        {-6, -4, 20, 15}, // larger on every side
        {0, 0, 5, 4},     // smaller: clipped on every side
        {5, -10, 10, 30}, // partly outside
        {40, 40, 3, 3},   // nowhere near: all clear
    };
    for (const Canvas& c : canvases) {
        const Image placed = obs::cli::placeOnCanvas(out, ox, oy, c);
        ASSERT_EQ(placed.width(), c.width);
        ASSERT_EQ(placed.height(), c.height);
        for (int y = 0; y < c.height; ++y) {
            // For the canvas at (-6, -4), pixel (0, 0) maps to output (-3, -2) and must be clear,
            // while pixel (3, 2) maps to output (0, 0).
            for (int x = 0; x < c.width; ++x) {
                // Canvas pixel (x, y) is layer pixel (x + c.x, y + c.y), output pixel + origin.
                const int sx = x + c.x + ox, sy = y + c.y + oy;
                const bool inside = sx >= 0 && sy >= 0 && sx < out.width() && sy < out.height();
                const Pixel8 want = inside ? out.at(sx, sy) : Pixel8{0, 0, 0, 0};
                const Pixel8 got = placed.at(x, y);
                ASSERT_TRUE(got.alpha == want.alpha && got.red == want.red &&
                            got.green == want.green && got.blue == want.blue)
                    << obs::cli::formatCanvas(c) << " at " << x << "," << y;
            }
        }
    }
}

// The position has the opposite sign to the offset in the file: a stored offset of -3 becomes x =
// 3.
struct Frame {
    Image image;
    int x = 0, y = 0; // the layer's top-left in the image, from the file
};

// A failed read is recorded as a test failure and gives an empty frame, because a function with a
// result cannot stop the test by itself.
Frame readFrame(const std::string& path) {
    auto l = obs::imageio::readImage(path);
    EXPECT_TRUE(l.ok()) << path << ": " << l.status().message;
    if (!l.ok()) {
        return {};
    }
    // A file holds its own top-left on the layer's frame, the negative of the layer's position.
    return {std::move(l->image), -l->offsetX, -l->offsetY};
}

// Pixel of `f` at layer coordinates, clear outside it.
Pixel8 atLayer(const Frame& f, int lx, int ly) {
    const int x = lx + f.x, y = ly + f.y;
    if (x < 0 || y < 0 || x >= f.image.width() || y >= f.image.height()) {
        return Pixel8{0, 0, 0, 0};
    }
    return f.image.at(x, y);
}

// Walks the pixels of the placed image alone. Parts of the other image that the canvas cuts off
// are not noticed, which lets clipped canvases pass; a caller that needs both directions calls it
// twice. Colour is ignored where alpha is 0.
void expectSameInLayerCoordinates(const Frame& own, const Frame& placed, const std::string& what) {
    for (int y = 0; y < placed.image.height(); ++y) {
        for (int x = 0; x < placed.image.width(); ++x) {
            const Pixel8 a = atLayer(own, x - placed.x, y - placed.y);
            const Pixel8 b = placed.image.at(x, y);
            // Returns from this helper at the first mismatch, so one bad frame gives one message
            // and the calling test goes on.
            ASSERT_TRUE(
                a.alpha == b.alpha &&
                (a.alpha == 0 || (a.red == b.red && a.green == b.green && a.blue == b.blue)))
                << what << " at " << x << "," << y;
        }
    }
}

// The light crosses from one corner of a 40x30 layer to the other, so at frame 3 it is at the
// centre, (20, 15). The shadow therefore leans to different sides along the sequence and the
// resized outputs differ.
const std::vector<std::string> kMovingLight = {
    "--light-source", "1:0,0 5:40,30", "--resize-layer", "--projection-distance", "60",
    "--opacity",      "100%"};

// The extra options go after the shared ones, so a case adds to the moving light and does not
// replace it.
std::vector<std::string> renderArgs(const std::string& in, const std::string& out,
                                    const std::string& frames,
                                    const std::vector<std::string>& extra = {}) {
    std::vector<std::string> a = {"render", in, "-o", out, "--frames", frames};
    a.insert(a.end(), kMovingLight.begin(), kMovingLight.end());
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
}

TEST(RenderCanvas, KeyframedResizedSequenceSharesOneCanvas) {
    TempDir dir;
    const std::string in = dir.file("layer.png");
    ASSERT_TRUE(obs::imageio::writeImage(
                    in, obs::test::box(40, 30, 10, 10, 20, 20, Pixel8{255, 255, 255, 255}))
                    .ok());
    // Each frame alone keeps its own output: the reference geometry and pixels.
    std::vector<Frame> own;
    Canvas expected{};
    for (int f = 1; f <= 5; ++f) {
        const std::string path = dir.file("own." + std::to_string(f) + ".png");
        auto r = run(kCli, renderArgs(in, dir.file("own.%d.png"), std::to_string(f)));
        ASSERT_EQ(r.exitCode, 0) << r.err;
        own.push_back(readFrame(path));
        const Canvas here{-own.back().x, -own.back().y, own.back().image.width(),
                          own.back().image.height()};
        expected = f == 1 ? here : obs::cli::unite(expected, here);
    }
    bool differ = false;
    for (const auto& f : own) {
        differ |= f.image.width() != own[0].image.width() || f.x != own[0].x || f.y != own[0].y;
    }
    ASSERT_TRUE(differ) << "the moving light should change the output geometry";
    ASSERT_TRUE(expected.width % 2 == 1 && expected.height % 2 == 1)
        << "the union should have odd sides, which --canvas-multiple rounds";
    const Canvas even{expected.x, expected.y, expected.width + 1, expected.height + 1};

    const struct {
        std::string name;
        std::vector<std::string> extra;
        Canvas want;
    } cases[] = {
        {"default", {}, expected},
        {"union", {"--canvas", "union"}, expected},
        {"layer", {"--canvas", "layer"}, Canvas{0, 0, 40, 30}},
        {"explicit", {"--canvas", "30x50-7+4"}, Canvas{-7, 4, 30, 50}},
        // The room goes right and below: the layer keeps its place.
        {"even", {"--canvas", "union", "--canvas-multiple", "2"}, even},
        {"even-default", {"--canvas-multiple", "2"}, even},
        {"layer16", {"--canvas", "layer", "--canvas-multiple", "16"}, Canvas{0, 0, 48, 32}},
        {"explicit4", {"--canvas", "30x50-7+4", "--canvas-multiple", "4"}, Canvas{-7, 4, 32, 52}},
        {"multiple1", {"--canvas-multiple", "1"}, expected},
    };
    for (const auto& c : cases) {
        const std::string pattern = dir.file(c.name + ".%02d.png");
        auto r = run(kCli, renderArgs(in, pattern, "1-5", c.extra));
        ASSERT_EQ(r.exitCode, 0) << c.name << ": " << r.err;
        for (int f = 1; f <= 5; ++f) {
            const std::string what = c.name + " frame " + std::to_string(f);
            const Frame got = readFrame(dir.file(c.name + ".0" + std::to_string(f) + ".png"));
            EXPECT_EQ(got.image.width(), c.want.width) << what;
            EXPECT_EQ(got.image.height(), c.want.height) << what;
            EXPECT_EQ(got.x, -c.want.x) << what;
            EXPECT_EQ(got.y, -c.want.y) << what;
            expectSameInLayerCoordinates(own[size_t(f - 1)], got, what);
        }
    }
}

// A union with odd sides is refused by H.264 in yuv420p; rounded to even sides it encodes, and
// the files still put the layer where it was.
TEST(RenderCanvas, EvenSidesEncodeAsH264InYuv420p) {
    const std::string ffmpeg = OBS_FFMPEG;
    if (ffmpeg.empty()) {
        GTEST_SKIP() << "ffmpeg is not installed (scripts/bootstrap.sh --tests installs it)";
    }
    TempDir dir;
    const std::string in = dir.file("layer.png");
    ASSERT_TRUE(obs::imageio::writeImage(
                    in, obs::test::box(40, 30, 10, 10, 20, 20, Pixel8{255, 255, 255, 255}))
                    .ok());
    const auto encode = [&](const std::string& name, const std::vector<std::string>& extra) {
        auto r = run(kCli, renderArgs(in, dir.file(name + ".%02d.png"), "1-5", extra));
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return run(ffmpeg, {"-nostdin", "-v", "error", "-y", "-framerate", "24", "-i",
                            dir.file(name + ".%02d.png"), "-c:v", "libx264", "-pix_fmt", "yuv420p",
                            dir.file(name + ".mp4")});
    };
    auto probe = run(ffmpeg, {"-hide_banner", "-encoders"});
    if (probe.out.find("libx264") == std::string::npos) {
        GTEST_SKIP() << "this ffmpeg has no libx264";
    }
    const auto odd = encode("odd", {"--canvas", "union"});
    EXPECT_NE(odd.exitCode, 0) << "an odd-sided canvas should be refused: " << odd.err;
    EXPECT_NE(odd.err.find("divisible by 2"), std::string::npos) << odd.err;
    const auto even = encode("even", {"--canvas", "union", "--canvas-multiple", "2"});
    EXPECT_EQ(even.exitCode, 0) << even.err;
    EXPECT_GT(std::filesystem::file_size(dir.file("even.mp4")), 0u);

    // The offsets as oiiotool reads them: the same data origin, the layer the display window.
    auto exr = run(kCli, renderArgs(in, dir.file("even.%02d.exr"), "1-5",
                                    {"--canvas", "union", "--canvas-multiple", "2"}));
    ASSERT_EQ(exr.exitCode, 0) << exr.err;
    const Frame oddPng = readFrame(dir.file("odd.01.png"));
    for (const std::string& f : {dir.file("even.01.png"), dir.file("even.05.exr")}) {
        auto file = OIIO::ImageInput::open(f);
        ASSERT_TRUE(file) << f;
        const OIIO::ImageSpec& spec = file->spec();
        EXPECT_EQ(spec.width, oddPng.image.width() + 1) << f;
        EXPECT_EQ(spec.height, oddPng.image.height() + 1) << f;
        EXPECT_EQ(spec.x, -oddPng.x) << f;
        EXPECT_EQ(spec.y, -oddPng.y) << f;
        if (f.ends_with(".exr")) {
            EXPECT_EQ(spec.full_x, 0);
            EXPECT_EQ(spec.full_width, 40);
            EXPECT_EQ(spec.full_height, 30);
        }
    }
    expectSameInLayerCoordinates(oddPng, readFrame(dir.file("even.01.png")), "even frame 1");
}

// An input sequence whose frames differ in size: the canvas is found from each frame's header
// (no frame is decoded for it), and holds every frame's own output.
TEST(RenderCanvas, EachInputFrameCountsWithItsOwnSize) {
    TempDir dir;
    const Pixel8 white{255, 255, 255, 255};
    // The widest and the tallest layer are different frames, so the size of a single frame cannot
    // stand in for the sequence.
    const obs::minihost::Image layers[] = {obs::test::box(40, 30, 10, 10, 20, 20, white),
                                           obs::test::box(64, 30, 30, 10, 50, 20, white),
                                           obs::test::box(40, 52, 10, 30, 20, 40, white)};
    for (int f = 1; f <= 3; ++f) {
        ASSERT_TRUE(
            obs::imageio::writeImage(dir.file("in." + std::to_string(f) + ".png"), layers[f - 1])
                .ok());
    }
    std::vector<Frame> own;
    Canvas expected{};
    for (int f = 1; f <= 3; ++f) {
        const std::string frame = std::to_string(f);
        // The same input pattern with one frame number reads one input, which gives the reference
        // for that frame.
        auto r = run(kCli, renderArgs(dir.file("in.%d.png"), dir.file("own.%d.png"), frame));
        ASSERT_EQ(r.exitCode, 0) << r.err;
        own.push_back(readFrame(dir.file("own." + frame + ".png")));
        const Canvas here{-own.back().x, -own.back().y, own.back().image.width(),
                          own.back().image.height()};
        expected = f == 1 ? here : obs::cli::unite(expected, here);
    }
    auto r = run(kCli, renderArgs(dir.file("in.%d.png"), dir.file("seq.%d.png"), "1-3"));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (int f = 1; f <= 3; ++f) {
        const std::string what = "frame " + std::to_string(f);
        const Frame got = readFrame(dir.file("seq." + std::to_string(f) + ".png"));
        EXPECT_EQ(got.image.width(), expected.width) << what;
        EXPECT_EQ(got.image.height(), expected.height) << what;
        EXPECT_EQ(got.x, -expected.x) << what;
        EXPECT_EQ(got.y, -expected.y) << what;
        expectSameInLayerCoordinates(own[size_t(f - 1)], got, what);
    }
    // A frame that is no image stops the job before any frame is written, naming it.
    obs::test::writeBytes(dir.file("in.2.png"), {'n', 'o'});
    auto bad = run(kCli, renderArgs(dir.file("in.%d.png"), dir.file("bad.%d.png"), "1-3"));
    EXPECT_EQ(bad.exitCode, 3) << bad.err;
    EXPECT_NE(bad.err.find(dir.file("in.2.png")), std::string::npos) << bad.err;
    // Frame 1 is still a good image, so its missing output shows that the inputs were checked
    // before rendering began.
    EXPECT_FALSE(std::filesystem::exists(dir.file("bad.1.png")));
}

// A single frame must keep its own size where a sequence would share a canvas, yet show the same
// pixels.
TEST(RenderCanvas, SingleFrameKeepsItsOwnOutput) {
    TempDir dir;
    const std::string in = dir.file("layer.png");
    ASSERT_TRUE(obs::imageio::writeImage(
                    in, obs::test::box(40, 30, 10, 10, 20, 20, Pixel8{255, 255, 255, 255}))
                    .ok());
    for (const std::string frame : {"1", "3", "5"}) {
        auto single = run(kCli, renderArgs(in, dir.file("single.png"), frame));
        ASSERT_EQ(single.exitCode, 0) << single.err;
        auto seq = run(kCli, renderArgs(in, dir.file("seq.%d.png"), "1-5"));
        ASSERT_EQ(seq.exitCode, 0) << seq.err;
        const Frame a = readFrame(dir.file("single.png"));
        const Frame b = readFrame(dir.file("seq." + frame + ".png"));
        // Frame 1 and 5 sit at the ends of the light's path, so the sequence's canvas is
        // larger than either; the single frame is its own output, the same pixels.
        if (frame != "3") {
            EXPECT_TRUE(a.image.width() < b.image.width() || a.image.height() < b.image.height())
                << frame;
        }
        expectSameInLayerCoordinates(a, b, "frame " + frame);
        // Compared again with the roles swapped, since the helper walks its second image only. The
        // first call shows that the sequence frame has nothing extra, this one that nothing was
        // cut off.
        expectSameInLayerCoordinates(b, a, "frame " + frame);
    }
}

TEST(RenderCanvas, BadGeometryIsAUsageError) {
    TempDir dir;
    const std::string in = dir.file("layer.png");
    ASSERT_TRUE(
        obs::imageio::writeImage(in, obs::test::box(8, 8, 2, 2, 4, 4, Pixel8{255, 0, 0, 0})).ok());
    const std::pair<std::string, std::string> bad[] = {
        {"--canvas", "100x100"},       {"--canvas", "big"},          {"--canvas", "0x1+0+0"},
        {"--canvas-multiple", "0"},    {"--canvas-multiple", "257"}, {"--canvas-multiple", "2.5"},
        {"--canvas-multiple", "even"},
    };
    for (const auto& [option, value] : bad) {
        auto r = run(kCli, renderArgs(in, dir.file("o.%d.png"), "1-2", {option, value}));
        EXPECT_EQ(r.exitCode, 2) << option << " " << value;
        EXPECT_NE(r.err.find(option + ": "), std::string::npos) << r.err;
        EXPECT_EQ(dir.count(), 1u) << option << " " << value;
    }
}

// The search that skips frames whose values it has seen gives the union a look at every frame
// gives: the same canvas over a table of keyframed looks, frame lists and steps.
class CanvasSearch : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(obs::imageio::writeImage(
                        layer_, obs::test::box(40, 30, 10, 10, 20, 20, Pixel8{255, 255, 255, 255}))
                        .ok());
        auto lib = obs::minihost::Library::open(OBS_EFFECT_LIBRARY);
        ASSERT_TRUE(lib) << lib.status().message;
        lib_ = std::move(*lib);
        auto inst = obs::minihost::Instance::create(lib_, {});
        ASSERT_TRUE(inst && (*inst)->start().ok());
        inst_ = std::move(*inst);
    }

    obs::minihost::Result<obs::cli::RenderOptions> options(std::vector<std::string> look,
                                                           const std::string& frames) {
        std::vector<std::string> args = {
            layer_, "-o", dir_.file("o.%d.png"), "--frames", frames, "--canvas", "union"};
        args.insert(args.end(), look.begin(), look.end());
        return obs::cli::parseRenderArgs(args, inst_->params().list());
    }

    // The union of each frame's own canvas, one frame at a time.
    std::optional<Canvas> everyFrame(const obs::cli::RenderOptions& o) {
        std::optional<Canvas> all;
        for (uint64_t k = 0; k < o.frames->count(); ++k) {
            const int64_t f = o.frames->at(k);
            auto one = obs::cli::sequenceCanvas(*inst_, o, obs::cli::FrameSet{{{f, f, 1}}});
            EXPECT_TRUE(one && *one) << f;
            if (one && *one) {
                all = all ? obs::cli::unite(*all, **one) : **one;
            }
        }
        return all;
    }

    TempDir dir_;
    std::string layer_ = dir_.file("layer.png");
    obs::minihost::LibraryPtr lib_;
    obs::minihost::InstancePtr inst_;
};

TEST_F(CanvasSearch, SkippingSeenValuesGivesTheUnionOfEveryFrame) {
    const struct {
        std::vector<std::string> look;
        std::string frames;
    } cases[] = {
        // A light crossing the layer, frames beyond both keys.
        {{"--light-source", "3:0,0 9:40,30", "--resize-layer"}, "1-14"},
        // Light and distance moving together: the box's extremes may fall between keys.
        {{"--light-source", "1:-50,10 20:90,40", "--projection-distance", "1:10 20:70",
          "--resize-layer"},
         "1-25"},
        {{"--light-source", "1:200,-100 12:-150,60", "--projection-distance", "1:75 12:5",
          "--resize-layer", "--shadow-only"},
         "1-15"},
        // Softness alone, every third frame, and lists out of order.
        {{"--softness", "3:0 8:40", "--projection-distance", "30", "--resize-layer"}, "1-20x3"},
        {{"--light-source", "2:0%,0% 10:100%,100%", "--softness", "4:30 6:0 9:60",
          "--resize-layer"},
         "12,1-3,7,10-20x5,4"},
        // Held values: a key repeating its neighbour, checkboxes switching, opacity to 0.
        {{"--light-source", "1:10,10 50:10,10 80:60,5", "--resize-layer"}, "1-90"},
        {{"--light-source", "1:-30,0 12:70,30", "--resize-layer=1:on 5:off 9:on",
          "--shadow-only=1:off 7:on"},
         "1-12"},
        {{"--light-source", "1:-30,-30 12:70,60", "--opacity", "1:100 6:0 12:100",
          "--resize-layer"},
         "1-12"},
        {{"--light-source", "5:-30,-30 6:70,60", "--projection-distance", "0", "--softness",
          "1:0 6:20", "--resize-layer"},
         "1-8"},
    };
    for (const auto& c : cases) {
        auto o = options(c.look, c.frames);
        ASSERT_TRUE(o) << o.status().message;
        auto fast = obs::cli::sequenceCanvas(*inst_, *o, *o->frames);
        ASSERT_TRUE(fast && *fast) << c.frames << ": " << fast.status().message;
        EXPECT_EQ(**fast, everyFrame(*o)) << c.look[1] << " over " << c.frames;
    }
}

// A pattern's absent input frame under --missing: left out of the canvas under skip; under hold
// it renders the held layer (the frame before, else the first after) with its own values.
TEST_F(CanvasSearch, AbsentInputFramesAreLeftOutOrHeldAsRenderDoes) {
    const Pixel8 white{255, 255, 255, 255};
    ASSERT_TRUE(obs::imageio::writeImage(dir_.file("in.2.png"),
                                         obs::test::box(40, 30, 10, 10, 20, 20, white))
                    .ok());
    ASSERT_TRUE(
        obs::imageio::writeImage(dir_.file("in.4.png"), obs::test::box(20, 16, 4, 4, 8, 8, white))
            .ok());
    // Frame 3's light reaches far up and left; frame 1's is before the first input frame.
    const std::vector<std::string> look = {"--light-source", "1:90,90 2:0,0 3:-60,-60 4:0,0",
                                           "--resize-layer"};
    const auto canvasOf = [&](const std::string& input, const std::string& frames,
                              const std::string& missing) {
        std::vector<std::string> args = {input,      "-o",        dir_.file("o.%d.png"),
                                         "--frames", frames,      "--canvas",
                                         "union",    "--missing", missing};
        args.insert(args.end(), look.begin(), look.end());
        auto o = obs::cli::parseRenderArgs(args, inst_->params().list());
        EXPECT_TRUE(o) << o.status().message;
        auto c = obs::cli::sequenceCanvas(*inst_, *o, *o->frames);
        EXPECT_TRUE(c && *c) << input << " " << frames << ": " << c.status().message;
        return c && *c ? **c : Canvas{};
    };
    const std::string small = dir_.file("in.4.png"), large = dir_.file("in.2.png");
    const Canvas present =
        obs::cli::unite(canvasOf(large, "2", "fail"), canvasOf(small, "4", "fail"));
    const Canvas held = obs::cli::unite(
        present, obs::cli::unite(canvasOf(large, "3", "fail"), canvasOf(large, "1", "fail")));
    ASSERT_NE(present, held); // the absent frames matter here
    const std::string pattern = dir_.file("in.%d.png");
    EXPECT_EQ(canvasOf(pattern, "1-4", "skip"), present);
    EXPECT_EQ(canvasOf(pattern, "1-4", "hold"), held);
    // Frame 1 holds the first frame after it; in a range of its own, frame 3 holds the only
    // input frame of that range.
    EXPECT_EQ(canvasOf(pattern, "3-4", "hold"),
              obs::cli::unite(canvasOf(small, "3", "fail"), canvasOf(small, "4", "fail")));
}

// Beyond its last key a value holds, so a range of any length past the keys costs no more than
// the keys; a range whose values move at more frames than are looked at is refused at once.
TEST_F(CanvasSearch, LongRangesCostTheirKeysOrAreRefused) {
    const std::vector<std::string> look = {"--light-source", "1:0,0 30:40,30",
                                           "--projection-distance", "20:10 25:60",
                                           "--resize-layer"};
    auto whole = options(look, "1-999999999");
    auto keys = options(look, "1-40");
    ASSERT_TRUE(whole && keys);
    auto fast = obs::cli::sequenceCanvas(*inst_, *whole, *whole->frames);
    ASSERT_TRUE(fast && *fast) << fast.status().message;
    EXPECT_EQ(**fast, everyFrame(*keys));

    auto moving =
        options({"--light-source", "1:0,0 999999999:40,30", "--resize-layer"}, "1-999999999");
    ASSERT_TRUE(moving);
    auto refused = obs::cli::sequenceCanvas(*inst_, *moving, *moving->frames);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.status().code, ErrBadCallbackParam);
    EXPECT_NE(refused.status().message.find("--canvas WxH+X+Y"), std::string::npos)
        << refused.status().message;
}

} // namespace
