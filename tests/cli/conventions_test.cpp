// The built command as people who use oiiotool, ImageMagick and ffmpeg type it: aliases and
// units, frame lists and absent frames, help and exit codes of every command, quiet, verbose and
// dry runs. The layer is the one of command_test.cpp: 40x30, an opaque white square over pixels
// 10..19 on both axes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "files_and_runs.h"
#include "imageio/imageio.h"
#include "layers.h"

namespace {

// The small layer of these tests throws its shadow past the output's edge; the warning that says
// so is the clipping test's business, not these.
std::string withoutCutOffWarning(const std::string& err) {
    // Splitting on newlines and putting one back after each kept line leaves other messages as
    // they were and turns an input holding nothing but the warning into an empty string. That is
    // what lets callers compare the result with "" while still catching an unexpected message.
    std::istringstream lines(err);
    std::string line, rest;
    while (std::getline(lines, line)) {
        if (line.find("the shadow is cut off at the output's edge") == std::string::npos) {
            rest += line + "\n";
        }
    }
    return rest;
}

namespace fs = std::filesystem;
using obs::test::run;
using obs::test::TempDir;

const std::string kCli = OBS_CLI;

// ASSERT_TRUE returns from this helper alone, so after a failed write the calling test carries on
// without its input file and fails again later; the first failure is the one to read.
void writeLayer(const std::string& path, const obs::minihost::Image& img) {
    auto e = obs::imageio::writeImage(path, img);
    ASSERT_TRUE(e.ok()) << e.message;
}

// Only the horizontal place moves: the box ends are exclusive, so x0 = 25 fills columns 25..34 and
// rows 10..19, still inside the 40 pixel width.
obs::minihost::Image square(int x0 = 10) {
    return obs::test::box(40, 30, x0, 10, x0 + 10, 20, Pixel8{255, 255, 255, 255});
}

std::string joined(const std::vector<std::string>& args) {
    std::string line;
    for (const auto& a : args) {
        line += a + " ";
    }
    return line;
}

// The forms people guess render exactly what the registered spelling renders.
TEST(TypedAsPeopleGuess, SameRenderAsTheRegisteredSpelling) {
    TempDir dir;
    writeLayer(dir.file("layer.png"), square());
    // In each pair the left side is what people type and the right side is the registered
    // spelling. The colour 1.0,0.5,0 must match 255,128,0 because 0.5 x 255 = 127.5 rounds up. The
    // third pair sets --no-resize-layer against leaving the option out, so it also holds the
    // default to off.
    const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
        {{"--light", "0,0", "--distance", "50", "--color", "red"},
         {"--light-source", "0,0", "--projection-distance", "50", "--shadow-color", "#FF0000"}},
        {{"-l", "0px,0px", "-d", "50%", "-c", "#f00", "-O", "60"},
         {"--light-source", "0,0", "--projection-distance", "50", "--shadow-color", "255,0,0",
          "--opacity", "60%"}},
        {{"-s", "6px", "--colour", "rgb(0,0,255)", "--no-resize-layer"},
         {"--softness", "6", "--shadow-color", "0,0,255"}},
        {{"--blur", "4", "--shadow-colour", "1.0,0.5,0", "--resize-layer", "--no-shadow-only"},
         {"--softness", "4", "--shadow-color", "255,128,0", "--resize-layer=on",
          "--shadow-only=off"}},
    };
    // The counter runs on across the cases, so the first pair writes o0.png and o1.png, the next
    // o2.png and o3.png, and a comparison can't pick up an image left by an earlier case.
    int n = 0;
    for (const auto& [typed, registered] : cases) {
        SCOPED_TRACE(joined(typed));
        std::vector<std::string> images;
        for (const auto* args : {&typed, &registered}) {
            const std::string out = dir.file("o" + std::to_string(n++) + ".png");
            std::vector<std::string> a = {"render", dir.file("layer.png"), "-o", out};
            a.insert(a.end(), args->begin(), args->end());
            auto r = run(kCli, a);
            ASSERT_EQ(r.exitCode, 0) << r.err;
            EXPECT_EQ(withoutCutOffWarning(r.err), "");
            images.push_back(out);
        }
        auto a = obs::imageio::readImage(images[0]);
        auto b = obs::imageio::readImage(images[1]);
        // Both results have to be checked before they are dereferenced below; a failed read ends
        // the test here.
        ASSERT_TRUE(a.ok() && b.ok());
        EXPECT_TRUE(a->image.samePixels(b->image));
    }
}

// A bare number on a percent slider is a percent, as the panel shows it; below 1 the command
// says how it read it, since the old reading (a fraction) may have been meant.
TEST(TypedAsPeopleGuess, PercentBelowOneIsEchoed) {
    TempDir dir;
    writeLayer(dir.file("layer.png"), square());
    // This run has no -q, so the note must appear. Its stderr is compared whole, without
    // filtering, which means a cut-off warning would fail it too.
    auto quiet = run(kCli, {"render", dir.file("layer.png"), "-o", dir.file("a.png"), "--light",
                            "0,0", "--opacity", "0.6", "--distance", "50", "--shadow-only"});
    ASSERT_EQ(quiet.exitCode, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "obscurandelle: note: --opacity 0.6 is read as 0.6% (the panel's unit); "
                         "for 60% write 60\n");
    // 0.6 % of full alpha rounds to 2 at most: the shadow is nearly invisible.
    auto img = obs::imageio::readImage(dir.file("a.png"));
    ASSERT_TRUE(img.ok());
    // At 0.6 % full alpha gives 255 x 0.006 = 1.53, hence the limit of 2. Read as a fraction, the
    // same number could give up to 255 x 0.6 = 153.
    EXPECT_LE(img->image.at(30, 25).alpha, 2);
    // The same doubtful value with -q: both streams must stay empty, so the file's existence is
    // the one sign left that the render took place.
    auto hushed = run(
        kCli, {"render", dir.file("layer.png"), "-o", dir.file("b.png"), "-q", "--opacity", "0.6"});
    EXPECT_EQ(hushed.exitCode, 0);
    EXPECT_EQ(hushed.err, "");
    EXPECT_EQ(hushed.out, "");
    EXPECT_TRUE(fs::exists(dir.file("b.png")));
}

TEST(TypedAsPeopleGuess, MistakesAreNamedWithTheNearestForm) {
    TempDir dir;
    writeLayer(dir.file("layer.png"), square());
    obs::test::writeBytes(dir.file("logo.svg"),
                          {'<', 's', 'v', 'g', ' ', '/', '>', '\n'}); // a vector file
    const std::string in = dir.file("layer.png"), out = dir.file("out.png");
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string message;
    } cases[] = {
        {{"render", in, "-o", out, "--opasity", "50"}, 2, "(did you mean --opacity?)"},
        {{"render", in, "-o", out, "--render", "glas"}, 2, "(did you mean glass-edge?)"},
        {{"render", in, "-o", out, "--color", "bleu"}, 2, "(did you mean blue"},
        {{"render", in, "-o", out, "--opacity", "150"},
         2,
         "150 is outside the accepted range 0 to 100"},
        {{"render", in, "-o", out, "-s", "120px"},
         2,
         "120px is outside the accepted range 0px to 100px"},
        {{"render", in, "-o", out, "--softness", "10%"}, 2, "not a percentage"},
        {{"render", in, "-o", out, "--missing", "hole"}, 2, "(did you mean hold?)"},
        {{"render", in, "-o", out, "--frames", "1-60x0"}, 2, "--frames"},
        {{"rendr", in}, 2, "unknown command rendr (did you mean render?)"},
        {{"farmm"}, 2, "unknown command farmm (did you mean farm?)"},
        {{"help", "formts"}, 2, "unknown command formts (did you mean formats?)"},
        // The checker's own options before the library, --memory among them.
        {{"check", "--memory", "512", "--only", "exports", dir.file("none.so")},
         3,
         "cannot read " + dir.file("none.so")},
        {{"render", dir.file("logo.svg"), "-o", out},
         3,
         "SVG is not an image format this build reads; it reads "},
    };
    for (const auto& c : cases) {
        auto r = run(kCli, c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << joined(c.args) << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << joined(c.args) << "\n" << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_FALSE(fs::exists(out));
    }
}

// Frames 1, 2 and 4 exist; 4 shows the square moved, so a held frame can be told apart.
class Sequence : public ::testing::Test {
protected:
    // The two gaps differ in kind: frame 3 is missing between existing frames, while frame 5,
    // which the tests also ask for, lies past the last one.
    void SetUp() override {
        writeLayer(dir.file("in.0001.png"), square());
        writeLayer(dir.file("in.0002.png"), square());
        writeLayer(dir.file("in.0004.png"), square(25));
    }
    // Input and output use different frame patterns, %04d and @@@@, and both pad to four digits.
    // The out folder is not created here, so the command has to make it; the dry run test relies
    // on that.
    obs::test::Run render(std::vector<std::string> extra) {
        std::vector<std::string> a = {"render",     dir.file("in.%04d.png"),
                                      "-o",         dir.file("out/o.@@@@.png"),
                                      "--light",    "0,0",
                                      "--distance", "50"};
        a.insert(a.end(), extra.begin(), extra.end());
        return run(kCli, a);
    }
    // The three zeros are fixed, so this matches the padded name for one-digit frames only: 3
    // gives o.0003.png, but 10 would give o.00010.png.
    std::string out(int frame) const {
        return dir.file("out/o.000" + std::to_string(frame) + ".png");
    }
    // Flattens the image row by row, four bytes a pixel, so that two frames can be compared with
    // == . An unreadable file gives an empty vector, and two of those are equal, so a caller must
    // first make sure that one side is not empty.
    std::vector<uint8_t> pixelsOf(int frame) const {
        auto l = obs::imageio::readImage(out(frame));
        if (!l) {
            return {};
        }
        const auto& img = l->image;
        std::vector<uint8_t> bytes;
        for (int y = 0; y < img.height(); ++y) {
            for (int x = 0; x < img.width(); ++x) {
                const Pixel8 p = img.at(x, y);
                bytes.insert(bytes.end(), {p.alpha, p.red, p.green, p.blue});
            }
        }
        return bytes;
    }
    // GoogleTest builds a new fixture object for each test, so each starts with its own folder and
    // sees no output of another test.
    TempDir dir;
};

TEST_F(Sequence, AnAbsentFrameFailsBeforeAnyWorkByDefault) {
    auto r = render({"--frames", "1-5"});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_NE(r.err.find("frame 3 of the input is missing: " + dir.file("in.0003.png")),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("2 of 5 frames missing: 3,5"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    // Frame 1 does exist, so its missing output shows that the whole range was checked before the
    // first render.
    EXPECT_FALSE(fs::exists(out(1)));
}

TEST_F(Sequence, SkipLeavesAbsentFramesOut) {
    auto r = render({"--frames", "1-5", "--missing", "skip"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Comparing all of stdout fixes the order too: the skipped frames are reported in their place
    // among the rendered ones, and they don't change the exit code.
    EXPECT_EQ(r.out, out(1) + ": 40x30, layer at (0, 0)\n" + out(2) + ": 40x30, layer at (0, 0)\n" +
                         out(3) + ": input " + dir.file("in.0003.png") + " is missing, skipped\n" +
                         out(4) + ": 40x30, layer at (0, 0)\n" + out(5) + ": input " +
                         dir.file("in.0005.png") + " is missing, skipped\n");
    EXPECT_FALSE(fs::exists(out(3)));
    EXPECT_FALSE(fs::exists(out(5)));
    // Not a terminal: the one line per frame on stdout is all, but for the cut-off warning.
    EXPECT_EQ(withoutCutOffWarning(r.err), "");
}

// A job that skipped every frame for a missing input did nothing, and fails naming them; one
// whose other frames were done before (their outputs exist) did its work, as one that renders
// some does.
TEST_F(Sequence, SkipOfEveryFrameIsAFailure) {
    ASSERT_EQ(render({"--frames", "1"}).exitCode, 0);
    const std::string none = "obscurandelle: no frame of the input exists (";
    const struct {
        std::vector<std::string> args;
        int exitCode;
        std::string err; // the end of stderr
    } cases[] = {
        {{"--frames", "3,5-9"},
         3,
         none + dir.file("in.0003.png") + " to " + dir.file("in.0009.png") +
             ", frames 3,5-9); nothing was written\n"},
        {{"--frames", "7"},
         3,
         none + dir.file("in.0007.png") + ", frame 7); nothing was written\n"},
        {{"--frames", "3,5", "--dry-run"},
         3,
         none + dir.file("in.0003.png") + " to " + dir.file("in.0005.png") +
             ", frames 3,5); nothing was written\n"},
        {{"--frames", "1,3", "--skip-existing"}, 0, ""},
        {{"--frames", "3,4"}, 0, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--missing", "skip", "-q"});
        const auto r = render(args);
        const std::string what = ::testing::PrintToString(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << what << ": " << r.err;
        const std::string err = withoutCutOffWarning(r.err);
        EXPECT_EQ(err, c.err) << what;
        for (int frame : {3, 5, 7, 9}) {
            EXPECT_FALSE(fs::exists(out(frame))) << what;
        }
    }
}

TEST_F(Sequence, HoldRepeatsTheFrameBefore) {
    auto r = render({"--frames", "1-5", "--missing", "hold"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find(out(3) + ": 40x30, layer at (0, 0) (input frame 2 held)\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(out(5) + ": 40x30, layer at (0, 0) (input frame 4 held)\n"),
              std::string::npos)
        << r.out;
    // Without this check, two unreadable outputs would both come back empty and pass as equal.
    ASSERT_FALSE(pixelsOf(3).empty());
    EXPECT_EQ(pixelsOf(3), pixelsOf(2));
    EXPECT_EQ(pixelsOf(5), pixelsOf(4));
    // The moved square makes frames 2 and 4 differ. If they were alike, the two comparisons above
    // could not tell which input had been held.
    EXPECT_NE(pixelsOf(4), pixelsOf(2));
}

TEST_F(Sequence, ListsAndStepsRenderOnlyTheirFrames) {
    // The list is rendered in the order typed, so 4 comes before 1. The step belongs to the second
    // item alone: from 1 in steps of 5 the next frame would be 6, past the end at 2, which leaves
    // just 1.
    auto r = render({"--frames", "4,1-2x5"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, out(4) + ": 40x30, layer at (0, 0)\n" + out(1) + ": 40x30, layer at (0, 0)\n");
    EXPECT_FALSE(fs::exists(out(2)));
}

TEST_F(Sequence, DryRunPrintsWhatItWouldWriteAndWritesNothing) {
    // The dry run has to come first, since the real run creates the out folder whose absence is
    // checked next.
    auto dry = render({"--frames", "1:2", "--resize-layer", "--dry-run"});
    ASSERT_EQ(dry.exitCode, 0) << dry.err;
    EXPECT_FALSE(fs::exists(dir.file("out"))); // not even the folder
    auto real = render({"--frames", "1:2", "--resize-layer"});
    ASSERT_EQ(real.exitCode, 0) << real.err;
    // The same sizes and canvas, line by line.
    std::istringstream d(dry.out), w(real.out);
    std::string dl, wl;
    int lines = 0;
    while (std::getline(w, wl)) {
        ASSERT_TRUE(std::getline(d, dl));
        // rfind with position 0 matches at the start only, so the dry line must begin with the
        // complete real line and then go on with " from ".
        EXPECT_EQ(dl.rfind(wl + " from ", 0), 0u) << dl << "\n" << wl;
        EXPECT_NE(dl.find("(dry run: not written)"), std::string::npos);
        ++lines;
    }
    EXPECT_EQ(lines, 2);
    // The loop is driven by the real run's lines, so a surplus line in the dry run would go
    // unnoticed without this.
    EXPECT_FALSE(std::getline(d, dl));
}

TEST_F(Sequence, VerboseSaysWhatItUnderstood) {
    auto r = render({"--frames", "1-2", "-v", "--color", "red", "--opacity", "1:50 2:75%"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (const char* want :
         {"obscurandelle: --shadow-color #ff0000 (red)\n", "obscurandelle: --opacity 1:50% 2:75%\n",
          "obscurandelle: --light-source 0,0\n", "obscurandelle: frames 1-2 (2)\n"}) {
        EXPECT_NE(r.err.find(want), std::string::npos) << want << "\n" << r.err;
    }
    EXPECT_NE(r.out.find("layer at (0, 0) with --opacity 75% (frame 2, 2 of 2) in "),
              std::string::npos)
        << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2);
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Each frame's line names the keyframed values that differ from the frame before (all of them
// on the first), so the values a sequence renders with can be read before it is rendered; a key
// no frame rendered reaches is named.
TEST(KeyframesYouCanRead, ValuesWhereTheyChangeAndKeysOutsideTheFrames) {
    TempDir dir;
    writeLayer(dir.file("layer.png"), square());
    struct Case {
        std::vector<std::string> args;  // after "render layer.png -o o.#.png" (o.png for one frame)
        std::vector<std::string> lines; // what each stdout line holds after "from layer.png";
                                        // "" for none of the values
        std::string err;                // in stderr; empty: nothing but the cut-off warning
    } cases[] = {
        {{"--frames", "1-5", "--dry-run", "-O", "1:10 3:30", "--render", "1:regular 3:Glass Edge"},
         {" with --opacity 10% --render regular (dry run", " with --opacity 20% (dry run",
          " with --opacity 30% --render glass-edge (dry run", " (dry run"},
         ""},
        // A checkbox takes a key list, and on or off, after a blank as after '='.
        {{"--frames", "1-3", "--dry-run", "--shadow-only", "1:off 3:on", "--resize-layer", "off"},
         {" with --shadow-only off (dry run", " (dry run", " with --shadow-only on (dry run"},
         ""},
        {{"--frames", "1-3", "--dry-run", "-l", "1:0,0 3:10,20", "--render", "1:2 2:1"},
         {" with --light-source 0,0 --render glass-edge (dry run",
          " with --light-source 5,10 --render regular (dry run",
          " with --light-source 10,20 (dry run"},
         ""},
        // A value that stays between keys is not said again; a render with -v says the same.
        {{"--frames", "1-3", "-v", "-O", "1:10 2:10 3:20"},
         {" with --opacity 10% (frame 1,", " (frame 2,", " with --opacity 20% (frame 3,"},
         ""},
        // Past the last key one line says the rest, without values.
        {{"--frames", "1-999999999", "--dry-run", "-O", "1:10 2:20"},
         {" with --opacity 10% (dry run", " with --opacity 20% (dry run", " (dry run"},
         ""},
        {{"--frames", "2-3", "--dry-run", "-O", "1:10 40:49", "--render", "0:1 2:2 3:1 9:2"},
         {" with --opacity 11% --render glass-edge (dry run",
          " with --opacity 12% --render regular (dry run"},
         "warning: --opacity: keys at frames 1, 40 lie outside the frames rendered (2-3)\n"
         "obscurandelle: warning: --render: keys at frames 0, 9 lie outside the frames "
         "rendered (2-3)\n"},
        {{"--dry-run", "-O", "1:10 40:20"},
         {" with --opacity 10% (dry run"},
         "warning: --opacity: key at frame 40 lies outside the frames rendered (1)\n"},
        {{"--frames", "2-3", "--dry-run", "-q", "-O", "1:10 40:20"}, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        const bool one = std::find(c.args.begin(), c.args.end(), "--frames") == c.args.end();
        std::vector<std::string> a = {"render", dir.file("layer.png"), "-o",
                                      dir.file(one ? "o.png" : "o.#.png")};
        a.insert(a.end(), c.args.begin(), c.args.end());
        auto r = run(kCli, a);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const std::vector<std::string> lines = linesOf(r.out);
        ASSERT_EQ(lines.size(), c.lines.size()) << r.out;
        const std::string from = " from " + dir.file("layer.png");
        for (size_t i = 0; i < lines.size(); ++i) {
            const std::string& line = lines[i];
            const size_t at = line.find(from);
            const size_t layer = line.find(", layer at (0, 0)");
            ASSERT_NE(layer, std::string::npos) << line;
            const std::string rest =
                at != std::string::npos ? line.substr(at + from.size()) : line.substr(layer + 17);
            EXPECT_EQ(rest.rfind(c.lines[i], 0), 0u) << line;
        }
        const std::string err = withoutCutOffWarning(r.err);
        if (c.err.empty()) {
            EXPECT_EQ(err.find("warning"), std::string::npos) << err;
        } else {
            EXPECT_NE(err.find("obscurandelle: " + c.err), std::string::npos) << err;
        }
    }
}

// Every command: its help, `help COMMAND`, and the exit codes README.md states.
TEST(EveryCommand, HelpAndExitCodes) {
    // Both ways to ask for help must print the same text on stdout, and it must start with the
    // usage line of that very command, so a general help page would not pass.
    for (const char* command : {"render", "params", "about", "check", "preview", "formats"}) {
        SCOPED_TRACE(command);
        auto viaHelp = run(kCli, {"help", command});
        auto viaFlag = run(kCli, {command, "--help"});
        EXPECT_EQ(viaHelp.exitCode, 0);
        EXPECT_EQ(viaFlag.exitCode, 0);
        EXPECT_EQ(viaHelp.out, viaFlag.out);
        EXPECT_EQ(viaHelp.out.rfind(std::string("usage: obscurandelle ") + command, 0), 0u)
            << viaHelp.out;
    }
    TempDir dir;
    writeLayer(dir.file("layer.png"), square());
    const std::string in = dir.file("layer.png");
    // Codes expected here: 2 for a wrong or incomplete command line, 3 for a file argument that is
    // absent, 4 for an effect that is absent although the input is good.
    struct Case {
        std::vector<std::string> args;
        int exitCode;
    } cases[] = {
        {{}, 2},
        {{"help"}, 0},
        {{"help", "nosuch"}, 2},
        {{"--version"}, 0},
        {{"params"}, 0},
        {{"params", "--bogus"}, 2},
        {{"about"}, 0},
        {{"about", "--bogus"}, 2},
        {{"formats"}, 0},
        {{"formats", "--bogus"}, 2},
        {{"check", "--list"}, 0},
        {{"check"}, 2},
        {{"check", "--bogus"}, 2},
        {{"check", dir.file("absent.so")}, 3},
        {{"preview", "--bogus"}, 2},
        {{"preview", dir.file("absent.png")}, 3},
        {{"render", in, "-o", dir.file("new/deeper/out.png")}, 0},
        {{"render", in, "-o", dir.file("x.png"), "--scale", "3"}, 2},
        {{"render", dir.file("absent.png"), "-o", dir.file("x.png")}, 3},
        {{"render", in, "-o", dir.file("x.png"), "--effect", dir.file("absent.so")}, 4},
    };
    for (const auto& c : cases) {
        auto r = run(kCli, c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << joined(c.args) << "\n" << r.err;
    }
    // The output's folder was made.
    EXPECT_TRUE(obs::imageio::readImage(dir.file("new/deeper/out.png")).ok());
}

// `render --help` gives, for every parameter `params` lists, its default and accepted range.
TEST(EveryCommand, RenderHelpGivesEveryDefaultAndRange) {
    auto params = run(kCli, {"params"});
    ASSERT_EQ(params.exitCode, 0) << params.err;
    auto help = run(kCli, {"render", "--help"});
    ASSERT_EQ(help.exitCode, 0) << help.err;
    auto lower = [](std::string s) {
        std::transform(s.begin(), s.end(), s.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        return s;
    };
    // The help's rows by option, continuation lines included, blanks folded.
    std::map<std::string, std::string> rows;
    {
        std::istringstream lines(help.out);
        std::string line, current;
        while (std::getline(lines, line)) {
            const size_t at = line.find("--");
            // An indented line opens a new row only if its "--" starts within the first eight
            // columns, as in "  -x, --name" where it is at 6. An option mentioned further right in
            // a description therefore stays part of the current row.
            if (line.size() > 2 && line[0] == ' ' && at != std::string::npos && at < 8) {
                // For "  --softness PX" the dashes are at 2 and the next blank at 12, so 12 - 2 -
                // 2 = 8 characters are taken. If no blank follows, the count is huge and substr
                // stops at the end of the line.
                current = line.substr(at + 2, line.find(' ', at) - at - 2);
                rows[current] = "";
            } else if (line.empty() || line[0] != ' ') {
                current.clear();
            }
            // Words are joined by single blanks, so a range or default that the help wraps over
            // two lines can still be found as one piece of text.
            if (!current.empty()) {
                std::istringstream words(line);
                std::string w;
                while (words >> w) {
                    rows[current] += w + " ";
                }
            }
        }
    }
    std::istringstream lines(params.out);
    std::string line, option;
    int checked = 0;
    while (std::getline(lines, line)) {
        if (line.rfind("--", 0) == 0) {
            option = line.substr(2);
            // Stopping here matters because rows[option] below would quietly insert an empty row
            // for an unknown name.
            ASSERT_TRUE(rows.count(option)) << option << " is not in render --help";
            continue;
        }
        std::istringstream words(line);
        std::string key, first;
        words >> key >> first;
        if (key == "default") {
            // Only the first word of the default is compared, in lower case on both sides, and the
            // closing bracket is left out because more words may follow it.
            EXPECT_NE(lower(rows[option]).find("(default: " + lower(first)), std::string::npos)
                << option << ": " << rows[option];
            ++checked;
        } else if (key == "accepted") {
            // Takes everything from the first value to the end of the line, so both ends of the
            // range must appear in the help as params prints them.
            const std::string range = line.substr(line.find(first));
            EXPECT_NE(rows[option].find(range), std::string::npos)
                << option << ": " << range << " not in " << rows[option];
        }
    }
    // Guards against passing on nothing: with no default line recognised, the loop would have
    // compared none.
    EXPECT_GT(checked, 0);
}

TEST(EveryCommand, FormatsListsReadWriteAndAlpha) {
    auto r = run(kCli, {"formats"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Rows are keyed by their first word; after the name come the read, write and alpha columns,
    // at 1, 2 and 3.
    std::map<std::string, std::vector<std::string>> rows;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string w;
        std::vector<std::string> cols;
        while (words >> w) {
            cols.push_back(w);
        }
        if (!cols.empty()) {
            rows[cols[0]] = cols;
        }
    }
    // Read and write agree with what the image layer does with a file of that format.
    const obs::minihost::Image img = square();
    for (const auto& [format, ext] : std::vector<std::pair<std::string, std::string>>{
             {"png", "png"}, {"jpeg", "jpg"}, {"openexr", "exr"}, {"tiff", "tif"}}) {
        // Checked before rows[format] is used, since indexing a missing key would add an empty row
        // and hide that the format is not listed.
        ASSERT_TRUE(rows.count(format)) << format;
        const auto& cols = rows[format];
        ASSERT_GE(cols.size(), 4u);
        EXPECT_EQ(cols[2] == "yes", obs::imageio::canWrite("x." + ext)) << format;
        // A format without alpha is written only when asked to flatten, here over black.
        obs::imageio::WriteOptions wo;
        if (!obs::imageio::keepsAlpha("x." + ext)) {
            wo.background = Pixel8{255, 0, 0, 0};
        }
        // The round trip stays in memory, so the table is compared with what the encoder and
        // decoder really do and no folder is needed.
        auto bytes = obs::imageio::encodeImage(img, ext, wo);
        ASSERT_TRUE(bytes.ok()) << format;
        auto back = obs::imageio::decodeImage(*bytes);
        ASSERT_TRUE(back.ok()) << format;
        EXPECT_EQ(cols[1], "yes") << format;
        // A format that keeps alpha gives the clear corner back clear.
        EXPECT_EQ(cols[3] == "yes", back->image.at(0, 0).alpha == 0) << format;
    }
    // A format the image library has and render neither reads nor writes (its writer left empty
    // files) is not listed; one render writes but does not read says so.
    EXPECT_FALSE(rows.count("jpeg2000"));
    EXPECT_FALSE(obs::imageio::canWrite("x.jp2"));
    ASSERT_TRUE(rows.count("targa"));
    ASSERT_GE(rows["targa"].size(), 3u);
    // A dash stands for no, so this row is for a format that is written but not read.
    EXPECT_EQ(rows["targa"][1], "-");
    EXPECT_EQ(rows["targa"][2], "yes");
}

} // namespace
