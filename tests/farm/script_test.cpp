// The farm's batch script, run by bash as Slurm would run it: each array task's frames, and
// values with spaces, quotes and newlines arriving as the same words.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include <filesystem>

#include "farm/script.h"
#include "files_and_runs.h"
#include "imageio/imageio.h"
#include "layers.h"

namespace {

using obs::farm::Job;
using obs::test::TempDir;

// Walks the tasks in order, with next holding the frame that must come first. Since each task
// starts where the one before ended, a gap or an overlap fails at the task that causes it. For
// 5-12 in chunks of 3 the ranges are 5-7, 8-10 and 11-12.
TEST(FarmScript, TasksCoverTheFramesOnce) {
    const struct {
        int64_t first, last, chunk, tasks;
    } cases[] = {{1, 240, 24, 10}, {1, 240, 25, 10}, {7, 7, 10, 1}, {0, 99, 1, 100}, {5, 12, 3, 3}};
    for (const auto& c : cases) {
        Job job;
        job.first = c.first;
        job.last = c.last;
        job.chunk = c.chunk;
        ASSERT_EQ(obs::farm::taskCount(job), c.tasks) << c.first << "-" << c.last;
        int64_t next = c.first;
        for (int64_t t = 0; t < c.tasks; ++t) {
            const auto [from, to] = obs::farm::taskFrames(job, t);
            EXPECT_EQ(from, next);
            EXPECT_LE(to - from + 1, c.chunk);
            EXPECT_GE(to, from);
            next = to + 1;
        }
        // The loop checks where tasks start, so only this catches a last task that ends early or
        // runs past the last frame.
        EXPECT_EQ(next, c.last + 1);
    }
}

TEST(FarmScript, QuotesSurviveTheShell) {
    for (const std::string s : {"plain", "two words", "it's", "'", "''", "a\nb", "$(touch x)",
                                "`x`", "\\", "\"", "*", "-o", ""}) {
        const std::string q = obs::farm::shellQuote(s);
        // The quoted text is an argument of %s and not the format, so printf leaves backslashes
        // alone, and it adds no newline. The output can be compared with the value byte for byte.
        auto r = obs::test::run("/bin/bash", {"-c", "printf %s " + q});
        EXPECT_EQ(r.out, s) << q;
    }
}

// The words each run of the program received, one run a line.
std::vector<std::vector<std::string>> runs(const std::string& path) {
    auto bytes = obs::test::readBytes(path);
    // Starts with one empty run, so that out.back() is there for the first word.
    std::vector<std::vector<std::string>> out(1);
    std::string word;
    for (uint8_t b : bytes) {
        // A zero byte ends each word because no program argument can hold one. Spaces and newlines
        // inside a word therefore come through as they were.
        if (b == 0) {
            // A word of a single newline is the recorder's mark for the end of a run, so no
            // argument under test may be exactly that.
            if (word == "\n") {
                out.emplace_back();
            } else {
                out.back().push_back(word);
            }
            word.clear();
        } else {
            word += char(b);
        }
    }
    // The mark after the last run has opened one more, empty run, which is dropped here. An empty
    // recording gives no runs.
    out.pop_back();
    return out;
}

TEST(FarmScript, EveryTaskRendersItsFramesWithTheWordsGiven) {
    TempDir dir;
    // The program's own path has a space and an apostrophe, so the script must quote it as
    // carefully as the arguments.
    const std::string recorder = dir.file("record me's");
    obs::test::writeBytes(recorder, [] {
        // Appends to $REC instead of overwriting it, because one task starts the program twice and
        // both runs must be kept.
        const std::string s =
            "#!/bin/bash\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done >>\"$REC\"\n"
            "printf '\\n\\0' >>\"$REC\"\n";
        return std::vector<uint8_t>(s.begin(), s.end());
    }());
    ::chmod(recorder.c_str(), 0755);
    const std::string folder = dir.file("work dir 'quoted' $HOME");
    std::filesystem::create_directories(folder);

    Job job;
    job.program = recorder;
    job.workdir = folder;
    // If a shell expanded this name, touch would create a file called pwned, which the end of the
    // test looks for. It is set before renderArgs, which copies it.
    job.output = "out \"it's\" $(touch pwned).%04d.png";
    job.renderArgs = {"in layer.png",         "-o",           job.output,
                      "--light-source",       "1:0,0 25:5,5", "--name",
                      "line\nbreak; rm -rf /"};
    // Frames 3 to 25 are 23 frames. In chunks of 10 they make three tasks, the last with three
    // frames, hence the array 0-2 below.
    job.first = 3;
    job.last = 25;
    job.chunk = 10;
    job.canvas = "84x64-9-7";
    job.cpus = 3;
    auto script = obs::farm::batchScript(job);
    ASSERT_TRUE(script.ok()) << script.status().message;
    EXPECT_NE(script->find("#SBATCH --array=0-2\n"), std::string::npos) << *script;
    EXPECT_NE(script->find("#SBATCH --cpus-per-task=3\n"), std::string::npos);
    obs::test::writeBytes(dir.file("job.sh"), std::vector<uint8_t>(script->begin(), script->end()));

    const std::pair<int64_t, int64_t> expected[] = {{3, 12}, {13, 22}, {23, 25}};
    for (int task = 0; task < 3; ++task) {
        const std::string rec = dir.file("rec" + std::to_string(task));
        // SLURM_CPUS_PER_TASK is 7 while the job asked for 3, so the "--threads 7" expected below
        // can only come from the environment at run time. Each task has its own REC file, which
        // keeps the recordings apart.
        auto r = obs::test::run(
            "/bin/bash", {dir.file("job.sh")},
            {"SLURM_ARRAY_TASK_ID=" + std::to_string(task), "SLURM_CPUS_PER_TASK=7", "REC=" + rec});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const auto got = runs(rec);
        // Stops the test on any other count, since got[0] and got[1] are read below: first the
        // clean, then the render.
        ASSERT_EQ(got.size(), 2u) << task;
        const std::string frames =
            std::to_string(expected[task].first) + "-" + std::to_string(expected[task].second);
        // The clean must be given the same output pattern and frames as the render that follows
        // it, so it stays within its own task's frames.
        EXPECT_EQ(got[0], (std::vector<std::string>{"farm", "clean", "-o", job.output, "--frames",
                                                    frames}));
        std::vector<std::string> render = {"render"};
        render.insert(render.end(), job.renderArgs.begin(), job.renderArgs.end());
        render.insert(render.end(), {"--frames", frames, "--canvas", job.canvas, "--threads", "7",
                                     "--in-flight", "1", "--skip-existing"});
        // Comparing whole vectors checks the order of the words as well as their text. A value
        // split at a space or newline would add a word and fail.
        EXPECT_EQ(got[1], render) << task;
    }
    // Nothing the values held was run, and the tasks ran in the job's folder.
    EXPECT_FALSE(std::filesystem::exists(dir.file("pwned")));
    EXPECT_FALSE(std::filesystem::exists(folder + "/pwned"));
}

// Bash takes #SBATCH lines for comments, so shell quoting does not apply to them and an unsuitable
// value has to make batchScript fail. The account with a newline in it would otherwise start a
// directive of its own.
TEST(FarmScript, SbatchLinesHoldNamesAndNumbersOnly) {
    const struct {
        // A pointer to member lets one table set a different field of Job in each case.
        std::string Job::*field;
        std::string value;
        bool ok;
    } cases[] = {
        {&Job::partition, "gpu-4k", true}, {&Job::partition, "a b", false},
        {&Job::account, "vfx_2026", true}, {&Job::account, "x\n#SBATCH --uid=0", false},
        {&Job::qos, "high", true},         {&Job::qos, "$(id)", false},
        {&Job::time, "2-00:00:00", true},  {&Job::time, "1:00 ", false},
        {&Job::jobName, "shot.010", true}, {&Job::jobName, "shot'1", false},
    };
    for (const auto& c : cases) {
        Job job;
        // Every case gets a program and a folder, so the field under test is the one thing that
        // differs between cases.
        job.program = "obscurandelle";
        job.workdir = "/";
        job.*c.field = c.value;
        auto script = obs::farm::batchScript(job);
        EXPECT_EQ(script.ok(), c.ok) << c.value;
        if (c.ok) {
            // The value must stand directly between the equals sign and the end of the line, which
            // shows that it was neither changed nor added to.
            EXPECT_NE(script->find("=" + c.value + "\n"), std::string::npos) << *script;
        }
    }
}

} // namespace

namespace {

TEST(FarmClean, RemovesOnlyTheLeftoversOfItsFrames) {
    TempDir dir;
    // The form that is removed: a dot, the frame's file name, ".tmp" and exactly twelve letters,
    // digits, dashes or underscores. Each name in the kept list departs from it, or from the
    // frames asked for, in one way.
    const std::vector<std::string> gone = {".f.0002.png.tmpAbC-_012345z",
                                           ".f.0003.png.tmp000000000000"};
    const std::vector<std::string> kept = {
        "f.0002.png",                   // a finished frame
        ".f.0001.png.tmpAbC-_012345z",  // another task's frame
        ".f.0002.png.tmpshort",         // not the temporary form
        ".f.0002.png.tmpAbC-_012345zz", // one character too many
        ".f.0002.png.tmpAbC-_01234.z",  // a character outside the alphabet
        ".g.0002.png.tmpAbC-_012345z",  // another sequence
    };
    for (const auto& n : gone) {
        obs::test::writeBytes(dir.file(n), {1});
    }
    for (const auto& n : kept) {
        obs::test::writeBytes(dir.file(n), {1});
    }
    // Frames 2-3 are cleaned, so the leftover of frame 1 has the right form and must still stay.
    auto r =
        obs::test::run(OBS_CLI, {"farm", "clean", "-o", dir.file("f.%04d.png"), "--frames", "2-3"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (const auto& n : gone) {
        EXPECT_FALSE(std::filesystem::exists(dir.file(n))) << n;
        // Named by the frame it was a temporary of: ".f.0002.png.tmp…" is f.0002.png's.
        const std::string frame = n.substr(1, n.find(".tmp") - 1);
        EXPECT_NE(r.out.find(dir.file(frame)), std::string::npos) << r.out;
    }
    for (const auto& n : kept) {
        EXPECT_TRUE(std::filesystem::exists(dir.file(n))) << n;
    }
}

} // namespace

namespace {

// What a node writes, checked without a cluster: frames rendered onto the sequence's canvas are
// good; one removed is missing and one of another size is unreadable, each named.
TEST(FarmVerify, FramesOnTheCanvasPassAndTheOthersAreNamed) {
    TempDir dir;
    const std::string in = dir.file("layer.png");
    ASSERT_TRUE(obs::imageio::writeImage(
                    in, obs::test::box(40, 30, 10, 10, 20, 20, Pixel8{255, 255, 255, 255}))
                    .ok());
    // Render and verify are given the same words, so both work from the same sequence and canvas.
    const std::vector<std::string> args = {in,
                                           "-o",
                                           dir.file("f.%04d.png"),
                                           "--light-source",
                                           "1:0,0 4:40,30",
                                           "--resize-layer",
                                           "--frames",
                                           "1-4"};
    std::vector<std::string> render = {"render"};
    render.insert(render.end(), args.begin(), args.end());
    auto r = obs::test::run(OBS_CLI, render);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> verify = {"farm", "verify"};
    verify.insert(verify.end(), args.begin(), args.end());
    auto good = obs::test::run(OBS_CLI, verify);
    EXPECT_EQ(good.exitCode, 0) << good.out << good.err;

    std::filesystem::remove(dir.file("f.0002.png"));
    // A sound PNG of the wrong size: it decodes, so only the comparison with the canvas can reject
    // it.
    ASSERT_TRUE(obs::imageio::writeImage(dir.file("f.0003.png"), obs::test::filled(5, 5, {})).ok());
    const auto cut = obs::test::readBytes(dir.file("f.0004.png"));
    // A PNG's signature and IHDR chunk take the first 33 bytes, so with 60 left the size can still
    // be read and the damage lies after it.
    obs::test::writeBytes(dir.file("f.0004.png"), {cut.begin(), cut.begin() + 60});
    auto bad = obs::test::run(OBS_CLI, verify);
    EXPECT_EQ(bad.exitCode, 3) << bad.out << bad.err;
    EXPECT_NE(bad.out.find("missing: 2"), std::string::npos) << bad.out;
    EXPECT_NE(bad.out.find("unreadable: 3-4"), std::string::npos) << bad.out;
    // One line a damaged frame, naming it once, in frame order (frames are read on threads).
    const size_t third = bad.out.find(dir.file("f.0003.png") + ": not on the sequence's canvas\n");
    const size_t fourth = bad.out.find(dir.file("f.0004.png") + ": truncated or corrupt PNG");
    EXPECT_NE(third, std::string::npos) << bad.out;
    // The order check below needs this one: npos is the largest size_t, so a missing fourth line
    // would pass as coming after the third.
    EXPECT_NE(fourth, std::string::npos) << bad.out;
    EXPECT_LT(third, fourth) << bad.out;
    // The path must not appear twice in a row, as it would if a message that already starts with
    // it were prefixed again.
    EXPECT_EQ(bad.out.find(dir.file("f.0004.png") + ": " + dir.file("f.0004.png")),
              std::string::npos)
        << bad.out;
}

// The frames are walked block by block, not held one record each: what is missing is named as
// runs across the blocks' edges.
TEST(FarmVerify, MissingFramesAreNamedAsRuns) {
    TempDir dir;
    const std::string in = dir.file("layer.png");
    ASSERT_TRUE(obs::imageio::writeImage(in, obs::test::filled(6, 4, Pixel8{255, 1, 2, 3})).ok());
    auto r = obs::test::run(OBS_CLI, {"render", in, "-o", dir.file("f.%05d.png"), "--frames",
                                      "5,12,16384-16385,30000"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto v = obs::test::run(
        OBS_CLI, {"farm", "verify", in, "-o", dir.file("f.%05d.png"), "--frames", "1-40000"});
    EXPECT_EQ(v.exitCode, 3) << v.err;
    EXPECT_NE(v.out.find("5 of 40000 frames good on canvas 6x4+0+0; missing: "
                         "1-4,6-11,13-16383,16386-29999,30001-40000; unreadable: none\n"),
              std::string::npos)
        << v.out;
    EXPECT_NE(v.out.find("'--frames' '1-40000' '--canvas' '6x4+0+0'\n"), std::string::npos)
        << v.out;
    // Only the frames on disk are read: a range of a billion is answered from the listing.
    auto far = obs::test::run(
        OBS_CLI, {"farm", "verify", in, "-o", dir.file("f.%05d.png"), "--frames", "1-999999999"});
    EXPECT_EQ(far.exitCode, 3) << far.err;
    EXPECT_NE(far.out.find("5 of 999999999 frames good on canvas 6x4+0+0; missing: "
                           "1-4,6-11,13-16383,16386-29999,30001-999999999; unreadable: none\n"),
              std::string::npos)
        << far.out;
}

// Each task's render holds the frames in flight the farm asks of it, and the memory asked of
// Slurm grows with them: a task that held more than it asked for would be killed by its limit.
TEST(FarmSubmit, TheMemoryAskedHoldsTheFramesInFlight) {
    TempDir dir;
    const std::string in = dir.file("layer.png");
    ASSERT_TRUE(
        obs::imageio::writeImage(in, obs::test::filled(1600, 1000, Pixel8{255, 9, 9, 9})).ok());
    // The MiB a task asks for, and the --in-flight its render is given.
    auto submit = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = {
            "farm",     "slurm", in,          "-o",        dir.file("f.%04d.png"),
            "--frames", "1-20",  "--dry-run", "--log-dir", dir.path()};
        args.insert(args.end(), extra.begin(), extra.end());
        auto r = obs::test::run(OBS_CLI, args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        const size_t mib = r.err.find(" MiB (estimated)");
        // The number lies between this space and the one that starts " MiB". In "about 512 MiB
        // (estimated)" the substring taken below is "512".
        const size_t from = r.err.rfind(' ', mib - 1);
        const size_t flight = r.out.find("--in-flight ");
        EXPECT_NE(mib, std::string::npos) << r.err;
        EXPECT_NE(flight, std::string::npos) << r.out;
        // The EXPECTs above do not stop the lambda, and ASSERT cannot be used where a value is
        // returned. Without this exit, stol or stoi could be handed text that is no number and
        // throw.
        if (mib == std::string::npos || flight == std::string::npos) {
            return std::pair(-1L, -1);
        }
        // 12 is the length of "--in-flight ", and stoi stops at the first character that is not a
        // digit. Both returns must be a pair of long and int for the lambda's type to be deduced.
        return std::pair(std::stol(r.err.substr(from + 1, mib - from - 1)),
                         std::stoi(r.out.substr(flight + 12)));
    };
    // The three runs differ only in the frames in flight, so subtracting their estimates cancels
    // whatever part does not depend on that count.
    const auto one = submit({"--in-flight", "1"});
    const auto byDefault = submit({});
    const auto three = submit({"--in-flight", "3"});
    EXPECT_EQ(one.second, 1);
    EXPECT_EQ(byDefault.second, 2);
    EXPECT_EQ(three.second, 3);
    // 1600 x 1000 pixels, 12 bytes each a frame more: 18.3 MiB.
    EXPECT_NEAR(double(byDefault.first - one.first), 18.3, 1.0);
    // From two frames to three must cost the same as from one to two. The tolerance of 1 MiB
    // leaves room for estimates printed as whole numbers.
    EXPECT_NEAR(double(three.first - byDefault.first), 18.3, 1.0);
    // Given, the memory is the one asked for whatever is in flight.
    auto given = obs::test::run(OBS_CLI, {"farm", "slurm", in, "-o", dir.file("f.%04d.png"),
                                          "--frames", "1-20", "--dry-run", "--mem", "4000",
                                          "--in-flight", "3", "--log-dir", dir.path()});
    EXPECT_NE(given.out.find("#SBATCH --mem=4000M"), std::string::npos) << given.out;
}

} // namespace

// A key outside the job's frames is said once, when the job is made, as render says it.
TEST(FarmSubmit, AKeyOutsideTheJobsFramesIsSaidOnSubmitting) {
    TempDir dir;
    const std::string in = dir.file("layer.png");
    ASSERT_TRUE(obs::imageio::writeImage(in, obs::test::filled(40, 30, Pixel8{255, 9, 9, 9})).ok());
    auto r = obs::test::run(OBS_CLI,
                            {"farm", "slurm", in, "-o", dir.file("f.%04d.png"), "--frames", "1-20",
                             "--opacity", "1:30 40:80", "--dry-run", "--log-dir", dir.path()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string said = "key at frame 40 lies outside the frames rendered (1-20)";
    const size_t at = r.err.find(said);
    EXPECT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(said, at + 1), std::string::npos) << "once: " << r.err;
    EXPECT_NE(r.out.find("40:80"), std::string::npos) << "the tasks keep the key: " << r.out;
}
