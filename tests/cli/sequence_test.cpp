// A sequence with several frames in flight: what it writes and prints is what the same job
// writes and prints one frame at a time (--in-flight 1), a failing frame stops it with
// the first failure in frame order, and a stop leaves only whole frames and no temporary.
//
// The inputs are 40x30 with an opaque white square whose left edge moves a pixel a frame, so
// that every frame's output is its own.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "files_and_runs.h"
#include "imageio/imageio.h"
#include "layers.h"

namespace {

namespace fs = std::filesystem;
using obs::test::run;
using obs::test::TempDir;

const std::string kCli = OBS_CLI;

std::string numbered(const std::string& stem, int frame, const std::string& ext) {
    char name[64];
    std::snprintf(name, sizeof name, "%s.%04d.%s", stem.c_str(), frame, ext.c_str());
    return name;
}

void writeInput(const TempDir& dir, int frame, const std::string& ext = "png", int side = 40) {
    const int x0 = 5 + frame % 10;
    const auto layer =
        obs::test::box(side, side * 3 / 4, x0, 10, x0 + 10, 20, Pixel8{255, 255, 255, 255});
    obs::imageio::WriteOptions wo;
    if (ext == "exr") {
        wo.depth = obs::imageio::Depth::Half;
    }
    auto e = obs::imageio::writeImage(dir.file(numbered("in", frame, ext)), layer, wo);
    ASSERT_TRUE(e.ok()) << e.message;
}

// The text with the folder's path made "DIR", so two runs in two folders compare.
std::string relative(std::string text, const TempDir& dir) {
    const std::string path = dir.path().string();
    for (size_t at; (at = text.find(path)) != std::string::npos;) {
        text.replace(at, path.size(), "DIR");
    }
    return text;
}

// Every file of the folder by name, with its bytes; temporaries (hidden) included.
std::map<std::string, std::vector<uint8_t>> files(const TempDir& dir) {
    std::map<std::string, std::vector<uint8_t>> all;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        all[e.path().filename().string()] = obs::test::readBytes(e.path().string());
    }
    return all;
}

std::vector<std::string> names(const std::map<std::string, std::vector<uint8_t>>& files) {
    std::vector<std::string> all;
    for (const auto& [name, bytes] : files) {
        all.push_back(name);
    }
    return all;
}

// The same files (input files carry the time they were written: copies, not a second set).
void copyFiles(const TempDir& to, const TempDir& from) {
    for (const auto& e : fs::directory_iterator(from.path())) {
        fs::copy_file(e.path(), to.path() / e.path().filename());
    }
}

struct Job {
    std::string name;
    std::function<void(const TempDir&)> setUp; // inputs, and outputs there before the run
    std::vector<std::string> args;             // after IN -o OUT
    std::string ext = "png";
};

obs::test::Run render(const TempDir& dir, const Job& job, const std::string& inFlight) {
    std::vector<std::string> a = {"render",      dir.file("in.%04d." + job.ext),
                                  "-o",          dir.file("out.%04d." + job.ext),
                                  "--in-flight", inFlight};
    a.insert(a.end(), job.args.begin(), job.args.end());
    return run(kCli, a);
}

// The job in `one`, one frame at a time, and in `many`, a copy of it, with `inFlight` frames;
// what each printed must be the same words, folders aside.
struct SideBySide {
    obs::test::Run alone, together;
};
SideBySide renderBoth(const TempDir& one, const TempDir& many, const Job& job,
                      const std::string& inFlight, const std::string& what) {
    copyFiles(many, one);
    SideBySide r{render(one, job, "1"), render(many, job, inFlight)};
    EXPECT_EQ(relative(r.together.out, many), relative(r.alone.out, one)) << what;
    EXPECT_EQ(relative(r.together.err, many), relative(r.alone.err, one)) << what;
    return r;
}

void inputs(const TempDir& dir, std::initializer_list<int> absent = {}, int last = 12) {
    for (int f = 1; f <= last; ++f) {
        if (std::find(absent.begin(), absent.end(), f) == absent.end()) {
            writeInput(dir, f);
        }
    }
}

TEST(FramesInFlight, WriteAndPrintWhatOneAtATimeDoes) {
    const std::vector<std::string> shadow = {"--light-source", "0,0", "--projection-distance",
                                             "50"};
    auto with = [&](std::vector<std::string> extra) {
        extra.insert(extra.end(), shadow.begin(), shadow.end());
        return extra;
    };
    const Job jobs[] = {
        {"keyframed light on one canvas",
         [](const TempDir& d) { inputs(d); },
         {"--frames", "1-12", "--light-source", "1:0,0 12:40,30", "--resize-layer"}},
        {"absent frames skipped",
         [](const TempDir& d) {
             inputs(d, {2, 5, 6});
         },
         with({"--frames", "1-12", "--missing", "skip"})},
        {"absent frames held, the first one too",
         [](const TempDir& d) {
             inputs(d, {1, 5, 6});
         },
         with({"--frames", "1-12", "--missing", "hold"})},
        {"resumed, with a frame listed twice",
         [](const TempDir& d) {
             inputs(d);
             // A good frame another run wrote, and one a killed writer cut short.
             writeInput(d, 3);
             fs::copy_file(d.file("in.0003.png"), d.file("out.0003.png"));
             obs::test::writeBytes(d.file("out.0006.png"), {0x89, 'P', 'N', 'G'});
         },
         with({"--frames", "1-4,2,6-9", "--skip-existing"})},
        {"no clobber",
         [](const TempDir& d) {
             inputs(d);
             fs::copy_file(d.file("in.0004.png"), d.file("out.0004.png"));
         },
         with({"--frames", "1-8", "--no-clobber"})},
        {"converted both ways, each said once",
         [](const TempDir& d) {
             for (int f = 1; f <= 8; ++f) {
                 writeInput(d, f, "exr");
             }
         },
         with({"--frames", "1-8"}), "exr"},
        {"cut off in some frames",
         [](const TempDir& d) { inputs(d); },
         {"--frames", "1-12", "--opacity", "100%", "--light-source", "1:0,0 6:0,0 7:20,15 12:20,15",
          "--projection-distance", "50"}},
        {"dry run", [](const TempDir& d) { inputs(d, {5}); },
         with({"--frames", "1-12", "--missing", "hold", "--dry-run"})},
    };
    for (const Job& job : jobs) {
        TempDir one, many;
        job.setUp(one);
        const auto [alone, together] = renderBoth(one, many, job, "6", job.name);
        ASSERT_EQ(alone.exitCode, 0) << job.name << ": " << alone.err;
        EXPECT_EQ(together.exitCode, 0) << job.name << ": " << together.err;
        const auto written = files(many), wanted = files(one);
        ASSERT_EQ(names(written), names(wanted)) << job.name;
        for (const auto& [name, bytes] : wanted) {
            EXPECT_TRUE(written.at(name) == bytes) << job.name << ": " << name << " differs";
        }
    }
}

// Frames 7 and 9 both fail; the report is about 7, the frames before it are written as one at a
// time writes them, and nothing after it is half a file.
TEST(FramesInFlight, TheFirstFailureInFrameOrderStopsTheJob) {
    struct Case {
        std::string name;
        std::function<void(const TempDir&)> breakFrames;
        std::string want; // in the error
    } cases[] = {
        {"inputs that do not decode",
         [](const TempDir& d) {
             for (int f : {7, 9}) {
                 obs::test::writeBytes(d.file(numbered("in", f, "png")), {0x89, 'P', 'N', 'G'});
             }
         },
         "in.0007.png"},
        {"outputs that may not be replaced",
         [](const TempDir& d) {
             for (int f : {7, 9}) {
                 const std::string out = d.file(numbered("out", f, "png"));
                 obs::test::writeBytes(out, {'o', 'l', 'd'});
                 ASSERT_EQ(::chmod(out.c_str(), 0444), 0);
             }
         },
         "out.0007.png: is read-only"},
    };
    const Job job{"", {}, {"--frames", "1-20", "--softness", "4", "--light-source", "0,0"}};
    for (const Case& c : cases) {
        TempDir one, many;
        inputs(one, {}, 20);
        c.breakFrames(one);
        const auto [alone, together] = renderBoth(one, many, job, "8", c.name);
        EXPECT_EQ(alone.exitCode, 3) << c.name << ": " << alone.err;
        EXPECT_EQ(together.exitCode, 3) << c.name << ": " << together.err;
        EXPECT_NE(together.err.find(c.want), std::string::npos) << c.name << ": " << together.err;
        EXPECT_EQ(together.err.find("0009"), std::string::npos) << c.name << ": " << together.err;
        const auto before = files(one);
        for (const auto& [name, bytes] : files(many)) {
            EXPECT_NE(name[0], '.') << c.name << ": temporary left: " << name;
            if (name.rfind("out.", 0) != 0) {
                continue;
            }
            const int frame = std::stoi(name.substr(4, 4));
            if (frame <= 7 || frame == 9) {
                ASSERT_TRUE(before.count(name)) << c.name << ": " << name;
                EXPECT_EQ(bytes, before.at(name)) << c.name << ": " << name;
            } else {
                // Written whole while frame 7 failed, or not at all.
                EXPECT_TRUE(obs::imageio::readImage(many.file(name)).ok())
                    << c.name << ": " << name;
            }
        }
    }
}

// Stopped mid-sequence with frames decoding, rendering and encoding: every frame listed is
// there whole, every file there is whole, and no temporary is left.
TEST(FramesInFlight, AStopLeavesOnlyWholeFrames) {
    TempDir dir;
    for (int f = 1; f <= 40; ++f) {
        writeInput(dir, f, "png", 600);
    }
    obs::test::Child child(kCli, {"render", dir.file("in.%04d.png"), "-o", dir.file("out.%04d.png"),
                                  "--frames", "1-40", "--in-flight", "8", "--softness", "40",
                                  "--resize-layer", "--light-source", "0,0"});
    ASSERT_GT(child.pid(), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (obs::test::readBytes(child.stdoutPath()).empty() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
    auto r = child.finish();
    if (r.exitCode == 0) {
        GTEST_SKIP() << "the sequence ended before the signal came";
    }
    EXPECT_EQ(r.exitCode, 128 + SIGTERM) << r.err;
    EXPECT_NE(r.err.find("obscurandelle: interrupted (SIGTERM)"), std::string::npos) << r.err;
    std::istringstream lines(r.out);
    size_t listed = 0;
    for (std::string line; std::getline(lines, line); ++listed) {
        const std::string path = line.substr(0, line.find(": "));
        EXPECT_TRUE(obs::imageio::readImage(path).ok()) << line;
    }
    EXPECT_GE(listed, 1u);
    for (const auto& e : fs::directory_iterator(dir.path())) {
        const std::string name = e.path().filename().string();
        EXPECT_NE(name[0], '.') << "temporary left: " << name;
        EXPECT_TRUE(obs::imageio::readImage(e.path().string()).ok()) << name;
    }
}

TEST(FramesInFlight, VerboseSaysHowManyAndTheCountIsChecked) {
    TempDir dir;
    inputs(dir, {}, 3);
    const Job job{"", {}, {"--frames", "1-3", "-v"}};
    auto chosen = render(dir, job, "3");
    ASSERT_EQ(chosen.exitCode, 0) << chosen.err;
    EXPECT_NE(chosen.err.find("obscurandelle: 3 frames in flight (as --in-flight asks)\n"),
              std::string::npos)
        << chosen.err;
    auto automatic = run(kCli, {"render", dir.file("in.%04d.png"), "-o", dir.file("a.%04d.png"),
                                "--frames", "1-3", "-v"});
    ASSERT_EQ(automatic.exitCode, 0) << automatic.err;
    EXPECT_NE(automatic.err.find(" frames in flight ("), std::string::npos) << automatic.err;
    EXPECT_NE(automatic.err.find(" MiB a frame"), std::string::npos) << automatic.err;
    // A number beyond what the memory holds is cut to it, and said: a 16000x16000 canvas is
    // some 2 GB a frame, so no machine this runs on holds 1024 of them (a dry run allocates none).
    auto capped =
        run(kCli, {"render", dir.file("in.%04d.png"), "-o", dir.file("c.%04d.png"), "--frames",
                   "1-3", "--canvas", "16000x16000+0+0", "--in-flight", "1024", "--dry-run"});
    ASSERT_EQ(capped.exitCode, 0) << capped.err;
    const std::string said = " frames in flight (--in-flight asks 1024; the memory holds ";
    const size_t at = capped.err.find(said);
    ASSERT_NE(at, std::string::npos) << capped.err;
    EXPECT_EQ(capped.err.rfind("obscurandelle: note: ", at), 0u) << capped.err;
    const int held = std::stoi(capped.err.substr(at + said.size()));
    EXPECT_LT(held, 1024) << capped.err;
    EXPECT_EQ(capped.err.substr(21, at - 21), std::to_string(held)) << capped.err;
    for (const char* bad : {"0", "1025", "many"}) {
        auto r = render(dir, job, bad);
        EXPECT_EQ(r.exitCode, 2) << bad;
        EXPECT_NE(r.err.find("--in-flight:"), std::string::npos) << bad << ": " << r.err;
    }
}

// Frames found on disk: a pattern without --frames takes the frames written in its name, else
// the input frames present, with the gaps named; the checks of a range read one listing of the
// folder, so a range of a billion frames over a folder of four is answered, and a dry run says
// a run of frames alike in one line.
TEST(FramesOnDisk, PatternsTakeTheFramesPresentAndLongRangesAreAnswered) {
    TempDir dir;
    for (int f : {1, 2, 3, 5}) {
        writeInput(dir, f);
    }
    // Outputs already there for --skip-existing and -n: three that read, one that does not.
    for (const char* kept : {"k.00000002.png", "k.00000003.png", "k.00000004.png"}) {
        fs::copy_file(dir.file("in.0001.png"), dir.file(kept));
    }
    obs::test::writeBytes(dir.file("k.00000006.png"), {'n', 'o'});
    struct Case {
        std::vector<std::string> args; // "D/" is the folder
        int exit;
        std::vector<std::string> says; // in stdout or stderr, "D/" the folder
        std::vector<std::string> never{};
    };
    const std::string billion = "1-999999999";
    const std::vector<Case> cases = {
        {{"D/in.#.png", "-o", "D/o.#.png", "--dry-run"},
         3,
         {"frame 4 of the input is missing: D/in.0004.png does not exist (1 of 5 frames missing: "
          "4; --missing skip or hold renders the rest)"}},
        {{"D/in.#.png", "-o", "D/o.#.png", "--dry-run", "--missing", "skip"},
         0,
         {"note: frames 1-3,5 of D/in.#.png are on disk; 4 missing",
          "D/o.0004.png: input D/in.0004.png is missing, skipped", "D/o.0005.png: "},
         {"D/o.0006.png"}},
        {{"D/in.2-3#.png", "-o", "D/o.#.png", "--dry-run"},
         0,
         {"D/o.0002.png: ", "D/o.0003.png: "},
         {"D/o.0001.png", "D/o.0005.png"}},
        {{"D/in.@@@@.png", "-o", "D/o.%04d.png", "--dry-run", "--missing", "hold", "--frames",
          billion},
         0,
         {"D/o.0006.png to D/o.999999999.png (999999994 frames): ",
          " from D/in.0006.png to D/in.999999999.png (input frame 5 held) (dry run: not written)"}},
        {{"D/in.0001.png", "-o", "D/o.%08d.png", "--dry-run", "--frames", billion, "-l",
          "1:10,10 3:20,20"},
         0,
         {"D/o.00000003.png: ", "D/o.00000004.png to D/o.999999999.png (999999996 frames): "}},
        {{"D/in.0001.png", "-o", "D/k.%08d.png", "--dry-run", "--frames", "1-99999",
          "--skip-existing"},
         0,
         {"D/k.00000001.png: ", "D/k.00000002.png to D/k.00000004.png (3 frames): exist, skipped",
          "D/k.00000005.png: ", "note: D/k.00000006.png exists but does not read; rendered again",
          "D/k.00000006.png: ", "D/k.00000007.png to D/k.00099999.png (99993 frames): "},
         {"D/k.00000003.png: "}},
        {{"D/in.0001.png", "-o", "D/k.%08d.png", "--dry-run", "--frames", "1-99999x2", "-n", "-l",
          "1:10,10 3:20,20"},
         0,
         {"D/k.00000001.png: ", "D/k.00000003.png: exists, kept",
          "D/k.00000005.png to D/k.00099999.png (49998 frames): "},
         {"D/k.00000006.png"}},
        {{"D/in.%04d.png", "-o", "D/in.#.png", "--missing", "skip", "--frames", billion},
         2,
         {"D/in.0001.png: is the input D/in.0001.png; writing it would destroy the source"}},
        {{"D/none.#.png", "-o", "D/o.#.png"}, 3, {"no frame of the input D/none.#.png is in "}},
        {{"D/in.0001.png", "-o", "D/o.#.png"}, 2, {"say which frames with --frames"}},
    };
    const std::string folder = dir.path().string();
    const auto placed = [&](std::string s) {
        for (size_t at = 0; (at = s.find("D/", at)) != std::string::npos; at += folder.size()) {
            s.replace(at, 1, folder);
        }
        return s;
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"render"};
        for (const std::string& a : c.args) {
            args.push_back(placed(a));
        }
        auto r = run(kCli, args);
        const std::string said = r.out + r.err;
        EXPECT_EQ(r.exitCode, c.exit) << c.args[0] << " " << c.args[2] << ": " << said;
        for (const std::string& s : c.says) {
            EXPECT_NE(said.find(placed(s)), std::string::npos) << placed(s) << "\n" << said;
        }
        for (const std::string& s : c.never) {
            EXPECT_EQ(said.find(placed(s)), std::string::npos) << placed(s) << "\n" << said;
        }
    }
}

} // namespace
