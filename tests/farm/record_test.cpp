// The record farm slurm keeps beside the logs, as data: made new through no name already there,
// read back only from the user's own file, its paths taken from the folder the job was made in,
// and no library loaded that its reader did not choose. Submission runs against stand-ins for
// sbatch and scontrol.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "farm/record.h"
#include "files_and_runs.h"
#include "imageio/imageio.h"
#include "layers.h"

namespace {

namespace fs = std::filesystem;
using obs::farm::Record;
using obs::test::TempDir;

std::string text(const std::string& path) {
    const auto b = obs::test::readBytes(path);
    return {b.begin(), b.end()};
}

void writeText(const std::string& path, const std::string& s) {
    obs::test::writeBytes(path, std::vector<uint8_t>(s.begin(), s.end()));
}

// The command run in `folder`, with `bin` first on the PATH when given.
obs::test::Run runIn(const std::string& folder, std::vector<std::string> args,
                     const std::string& bin = {}) {
    std::vector<std::string> a = {"-C", folder};
    if (!bin.empty()) {
        a.push_back("PATH=" + bin + ":" + std::getenv("PATH"));
    }
    a.push_back(OBS_CLI);
    a.insert(a.end(), args.begin(), args.end());
    return obs::test::run("/usr/bin/env", a);
}

TEST(FarmRecord, MadeNewAndReadOnlyFromTheUsersOwnFile) {
    TempDir dir;
    const Record record{dir.path().string(), {"in.png", "-o", "out/f.%04d.png", "", "a\nb"}};
    const std::string good = dir.file("good.args");
    ASSERT_TRUE(obs::farm::writeRecord(good, record).ok());
    auto back = obs::farm::readRecord(good);
    ASSERT_TRUE(back) << back.status().message;
    EXPECT_EQ(back->workdir, record.workdir);
    EXPECT_EQ(back->args, record.args);

    // A name already taken, by a file or by a link to one, is never written through.
    writeText(dir.file("precious.txt"), "keep me");
    fs::create_symlink("precious.txt", dir.file("link.args"));
    fs::create_symlink("nowhere", dir.file("dangling.args"));
    for (const std::string taken : {"good.args", "link.args", "dangling.args"}) {
        const std::string before = text(dir.file("good.args"));
        auto w = obs::farm::writeRecord(dir.file(taken), record);
        EXPECT_FALSE(w.ok()) << taken;
        EXPECT_NE(w.message.find("already there"), std::string::npos) << w.message;
        EXPECT_EQ(text(dir.file("precious.txt")), "keep me") << taken;
        EXPECT_EQ(text(dir.file("good.args")), before) << taken;
    }
    EXPECT_FALSE(fs::exists(dir.file("nowhere")));

    // What is not read, and why.
    const struct {
        std::string name, why;
        std::function<bool(const std::string&)> make; // false: cannot be made here (skipped)
    } refused[] = {
        {"link", "symbolic link",
         [&](const std::string& p) { return ::symlink(good.c_str(), p.c_str()) == 0; }},
        {"others may write", "written by others",
         [&](const std::string& p) {
             return fs::copy_file(good, p) && ::chmod(p.c_str(), 0666) == 0;
         }},
        {"another user's", "not to you",
         [&](const std::string& p) {
             return ::geteuid() == 0 && fs::copy_file(good, p) &&
                    ::chown(p.c_str(), 65534, 65534) == 0;
         }},
        {"too large", "larger than",
         [&](const std::string& p) {
             writeText(p, text(good) + std::string(2 << 20, 'x') + '\0');
             return true;
         }},
        {"not ours", "not a record",
         [&](const std::string& p) {
             writeText(p, std::string("in.png\0-o\0", 10));
             return true;
         }},
        {"relative folder", "not a record",
         [&](const std::string& p) {
             writeText(p, std::string("obscurandelle-farm-record 1\0show\0", 33));
             return true;
         }},
        {"a fifo", "not a regular file",
         [&](const std::string& p) { return ::mkfifo(p.c_str(), 0600) == 0; }},
        {"a folder", "not a regular file",
         [&](const std::string& p) { return fs::create_directory(p); }},
    };
    for (const auto& r : refused) {
        const std::string path = dir.file(r.name);
        if (!r.make(path)) {
            std::printf("skipped: %s (cannot be made by this user)\n", r.name.c_str());
            continue;
        }
        auto got = obs::farm::readRecord(path);
        ASSERT_FALSE(got) << r.name;
        EXPECT_NE(got.status().message.find(r.why), std::string::npos)
            << r.name << ": " << got.status().message;
    }
}

// A shot made in show/, checked from another folder: the record's relative paths are the show's.
class FarmStatus : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(show_ + "/out");
        fs::create_directories(show_ + "/logs");
        fs::create_directories(other_);
        ASSERT_TRUE(obs::imageio::writeImage(
                        show_ + "/layer.png",
                        obs::test::box(40, 30, 10, 10, 20, 20, Pixel8{255, 255, 255, 255}))
                        .ok());
        std::vector<std::string> render = {"render"};
        render.insert(render.end(), args_.begin(), args_.end());
        auto r = runIn(show_, render);
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }

    void record(const std::string& job, const std::string& effect) {
        Record rec{show_, args_};
        rec.args.insert(rec.args.end(), {"--effect", effect});
        ASSERT_TRUE(
            obs::farm::writeRecord(show_ + "/logs/obscurandelle-farm-" + job + ".args", rec).ok());
    }

    TempDir dir_;
    std::string show_ = dir_.file("show"), other_ = dir_.file("other");
    std::vector<std::string> args_ = {"layer.png",
                                      "-o",
                                      "out/f.%04d.png",
                                      "--frames",
                                      "1-3",
                                      "--light-source",
                                      "1:0,0 3:40,30",
                                      "--resize-layer"};
};

TEST_F(FarmStatus, ChecksTheFramesOfTheFolderTheJobWasMadeIn) {
    record("42", OBS_EFFECT_LIBRARY);
    auto good = runIn(other_, {"farm", "status", "42", "--log-dir", "../show/logs"});
    EXPECT_EQ(good.exitCode, 0) << good.out << good.err;
    EXPECT_NE(good.out.find("3 of 3 frames good"), std::string::npos) << good.out;

    fs::remove(show_ + "/out/f.0002.png");
    auto missing = runIn(other_, {"farm", "status", "42", "--log-dir", "../show/logs"});
    EXPECT_EQ(missing.exitCode, 3) << missing.out << missing.err;
    EXPECT_NE(missing.out.find("missing: 2;"), std::string::npos) << missing.out;
    EXPECT_NE(missing.out.find("resubmit: cd '" + show_ + "' && "), std::string::npos)
        << missing.out;
}

// A record names the library it was made with; another than the reader's own is not loaded
// unless the reader names it.
TEST_F(FarmStatus, LoadsOnlyTheEffectItsUserChose) {
    const std::string copy = dir_.file("planted.so");
    fs::copy_file(OBS_EFFECT_LIBRARY, copy);
    record("7", copy);
    auto refused = runIn(other_, {"farm", "status", "7", "--log-dir", "../show/logs"});
    EXPECT_EQ(refused.exitCode, 4) << refused.out << refused.err;
    EXPECT_NE(refused.err.find("add --effect '" + copy + "'"), std::string::npos) << refused.err;
    EXPECT_EQ(refused.out.find("frames good"), std::string::npos) << refused.out;

    auto chosen =
        runIn(other_, {"farm", "status", "7", "--log-dir", "../show/logs", "--effect", copy});
    EXPECT_EQ(chosen.exitCode, 0) << chosen.out << chosen.err;
    // The reader's choice is the one loaded, whatever the record names.
    record("8", OBS_EFFECT_LIBRARY);
    auto other =
        runIn(other_, {"farm", "status", "8", "--log-dir", "../show/logs", "--effect", copy});
    EXPECT_EQ(other.exitCode, 4) << other.err;
}

// Submission against stand-ins: sbatch records its words and answers job 777; scontrol states
// a cluster that takes arrays of 5 tasks.
TEST(FarmSubmit, RecordsAreMadeNewAndLogsKeepTheirNames) {
    TempDir dir;
    const std::string bin = dir.file("bin"), show = dir.file("show");
    const std::string logs = show + "/logs 50%";
    fs::create_directories(bin);
    fs::create_directories(show + "/out");
    fs::create_directories(logs);
    writeText(bin + "/sbatch", "#!/bin/sh\nprintf '%s\\n' \"$@\" >\"$(dirname \"$0\")/words\"\n"
                               "echo 777\n");
    writeText(bin + "/scontrol", "#!/bin/sh\necho 'MaxArraySize            = 5'\n");
    ::chmod((bin + "/sbatch").c_str(), 0755);
    ::chmod((bin + "/scontrol").c_str(), 0755);
    ASSERT_TRUE(
        obs::imageio::writeImage(show + "/layer.png", obs::test::filled(8, 8, Pixel8{255, 1, 2, 3}))
            .ok());
    const auto submit = [&](const std::string& frames, std::vector<std::string> extra = {}) {
        std::vector<std::string> a = {"farm",     "slurm", "layer.png",    "-o", "out/f.%04d.png",
                                      "--frames", frames,  "--chunk-size", "10", "--log-dir",
                                      "logs 50%"};
        a.insert(a.end(), extra.begin(), extra.end());
        return runIn(show, a, bin);
    };

    writeText(dir.file("show/precious.txt"), "keep me");
    fs::create_symlink("../precious.txt", logs + "/obscurandelle-farm-777.args");
    auto planted = submit("1-40");
    EXPECT_EQ(planted.exitCode, 3) << planted.err;
    EXPECT_EQ(planted.out, "777\n"); // submitted all the same
    EXPECT_NE(planted.err.find("already there"), std::string::npos) << planted.err;
    EXPECT_EQ(text(show + "/precious.txt"), "keep me");
    EXPECT_NE(
        text(bin + "/words").find("--output=" + logs.substr(show.size() + 1) + "%/%x-%A_%a.log\n"),
        std::string::npos)
        << text(bin + "/words");

    fs::remove(logs + "/obscurandelle-farm-777.args");
    auto made = submit("1-40");
    EXPECT_EQ(made.exitCode, 0) << made.err;
    auto rec = obs::farm::readRecord(logs + "/obscurandelle-farm-777.args");
    ASSERT_TRUE(rec) << rec.status().message;
    EXPECT_EQ(rec->workdir, show);

    // More tasks than the cluster takes: refused before anything is looked for, dry run or not.
    for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--dry-run"}}) {
        auto big = submit("1-999999999", extra);
        EXPECT_EQ(big.exitCode, 2) << big.err;
        EXPECT_NE(big.err.find("more than 5 (this cluster's MaxArraySize"), std::string::npos)
            << big.err;
        EXPECT_NE(big.err.find("--chunk-size 200000000 or more"), std::string::npos) << big.err;
    }
    // Within the limit, a plain input's canvas is found once, however many frames share it.
    auto fits = submit("1-999999999", {"--chunk-size", "200000000", "--dry-run"});
    EXPECT_EQ(fits.exitCode, 0) << fits.err;
    EXPECT_NE(fits.out.find("#SBATCH --array=0-4\n"), std::string::npos) << fits.out;
    auto backslash = runIn(show, {"farm", "slurm", "layer.png", "-o", "out/f.%04d.png", "--frames",
                                  "1-9", "--log-dir", "a\\b", "--dry-run"});
    EXPECT_EQ(backslash.exitCode, 2);
    EXPECT_NE(backslash.err.find("backslash"), std::string::npos) << backslash.err;
}

// What render refuses before any pixel work the farm refuses before it submits: no task is sent
// to fail the same way on every node. What render takes the farm takes as render would: the
// frames on disk without --frames, an output folder made (once the job is to be submitted).
TEST(FarmSubmit, RefusesWhatRenderWouldBeforeSubmitting) {
    TempDir dir;
    const std::string bin = dir.file("bin"), show = dir.file("show");
    fs::create_directories(bin);
    fs::create_directories(show + "/out");
    writeText(bin + "/sbatch", "#!/bin/sh\ntouch \"$(dirname \"$0\")/called\"\necho 1\n");
    ::chmod((bin + "/sbatch").c_str(), 0755);
    const Pixel8 red{255, 1, 2, 3};
    for (const char* name : {"/layer.png", "/in.0001.png", "/in.0002.png", "/in.0004.png"}) {
        ASSERT_TRUE(obs::imageio::writeImage(show + name, obs::test::filled(8, 8, red)).ok());
    }
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string says;
        bool submits = false;
        std::string folder = {};   // made by a submission, else never made
        std::string recorded = {}; // the frames the record names
    } cases[] = {
        {{"layer.png", "-o", "out/f.%04d.jpg", "--frames", "1-4"}, 2, "keeps no alpha"},
        {{"layer.png", "-o", "out/f.%04d.xyz", "--frames", "1-4"}, 2, "does not write"},
        {{"in.%04d.png", "-o", "out/f.%04d.png", "--frames", "1-4"},
         3,
         "frame 3 of the input is missing"},
        {{"in.%04d.png", "-o", "in.%04d.png", "--frames", "1-2"}, 2, "is the input"},
        {{"layer.png", "-o", "layer.png/f.%04d.png", "--frames", "1-4"},
         3,
         "cannot create the folder"},
        {{"layer.png", "-o", "out/f.%04d.png"}, 2, "say which frames with --frames"},
        {{"in.%04d.png", "-o", "out/f.%04d.png"},
         3,
         "(1 of 4 frames missing: 3; --missing skip or hold renders the rest)"},
        {{"in.%04d.png", "-o", "new/deep/f.%04d.png", "--missing", "skip"},
         0,
         "note: frames 1-2,4 of in.%04d.png are on disk; 3 missing",
         true,
         "new/deep",
         "1-4"},
        {{"in.1-2#.png", "-o", "made/f.%04d.png", "--missing", "hold"},
         0,
         "2 frames in 1 tasks",
         true,
         "made",
         "1-2"},
        {{"layer.png", "-o", "dry/f.%04d.png", "--frames", "1-4", "--dry-run"},
         0,
         "4 frames in 1 tasks",
         false,
         "dry"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string logs = "logs" + std::to_string(++n);
        std::vector<std::string> a = {"farm", "slurm"};
        a.insert(a.end(), c.args.begin(), c.args.end());
        a.insert(a.end(), {"--log-dir", logs});
        auto r = runIn(show, a, bin);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.args[2] << "\n" << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args[2] << "\n" << r.err;
        EXPECT_EQ(fs::exists(bin + "/called"), c.submits) << c.args[2];
        if (!c.folder.empty()) {
            EXPECT_EQ(fs::is_directory(show + "/" + c.folder), c.submits) << c.args[2];
        }
        if (!c.recorded.empty()) {
            auto rec = obs::farm::readRecord(show + "/" + logs + "/obscurandelle-farm-1.args");
            ASSERT_TRUE(rec) << rec.status().message;
            const auto at = std::find(rec->args.begin(), rec->args.end(), "--frames");
            ASSERT_NE(at, rec->args.end()) << c.args[2];
            EXPECT_EQ(*std::next(at), c.recorded) << c.args[2];
        }
        fs::remove(bin + "/called");
    }
}

} // namespace
