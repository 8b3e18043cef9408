#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "checker/checker.h"
#include "files_and_runs.h"

namespace {

// The small test effects are separate libraries, so "good" becomes libchecker_mini_good.so in the
// build's directory.
std::string mini(const std::string& name) {
    return std::string(OBS_MINI_DIR) + "/libchecker_mini_" + name + ".so";
}

struct Report {
    int failed = 0;
    std::vector<std::string> lines;
    // Joined so that one search covers the whole report, and printed when an expectation fails.
    std::string text() const {
        std::string t;
        for (const auto& l : lines) {
            t += l + "\n";
        }
        return t;
    }
};

Report runChecks(const std::string& library, const std::string& only, uint64_t seed = 1,
                 double timeoutSeconds = 120, uint64_t memoryBytes = 0) {
    obs::checker::Options o;
    o.library = library;
    o.only = only;
    o.seed = seed;
    o.timeoutSeconds = timeoutSeconds;
    o.memoryBytes = memoryBytes;
    Report r;
    // Lines are kept in the order they are reported, which the comparison of two runs with one
    // seed relies on.
    r.failed = obs::checker::runBattery(o, [&](const std::string& l) { r.lines.push_back(l); });
    return r;
}

TEST(Checker, OurLibraryPassesEveryCheck) {
    const Report r = runChecks(OBS_EFFECT_LIBRARY, "");
    EXPECT_EQ(r.failed, 0) << r.text();
    // Exactly one line per check: a detail line or a missing result would change the count.
    EXPECT_EQ(r.lines.size(), obs::checker::checkNames().size()) << r.text();
    for (const std::string& line : r.lines) {
        EXPECT_EQ(line.rfind("PASS ", 0), 0u) << line;
    }
}

// A well-behaved effect passes a check, and the same effect with one fault fails it, for the
// reason the check names.
struct Fault {
    const char* variant;
    const char* check;
    const char* reason; // part of the FAIL line; alternatives separated by '|'
};

// Tries the parts between bars from left to right. For "crashed: signal|ended with exit status"
// the first bar is at 15, so characters 0 to 14 are tried, then everything from 16. At the last
// part `bar` is npos and substr stops at the end of the text. An empty part would match any
// report.
bool saysAny(const std::string& text, const std::string& alternatives) {
    size_t start = 0;
    for (;;) {
        const size_t bar = alternatives.find('|', start);
        if (text.find(alternatives.substr(start, bar - start)) != std::string::npos) {
            return true;
        }
        if (bar == std::string::npos) {
            return false;
        }
        start = bar + 1;
    }
}

class CheckerCatches : public testing::TestWithParam<Fault> {};

TEST_P(CheckerCatches, TheFaultItGuards) {
    const Fault& f = GetParam();
    // The good effect runs through the same check first, so that a check that fails for everything
    // cannot pass as one that catches the fault.
    const Report good = runChecks(mini("good"), f.check);
    EXPECT_EQ(good.failed, 0) << good.text();

    const Report bad = runChecks(mini(f.variant), f.check);
    EXPECT_GE(bad.failed, 1) << bad.text();
    EXPECT_NE(bad.text().find("FAIL " + std::string(f.check)), std::string::npos) << bad.text();
    EXPECT_TRUE(saysAny(bad.text(), f.reason)) << bad.text();
}

// The variant alone names each test, so it may appear only once in this list; test names must be
// unique.
INSTANTIATE_TEST_SUITE_P(
    Variants, CheckerCatches,
    testing::Values(
        Fault{"leaks_handle", "fault/Render/sharp-regular-composite", "leak: handle"},
        Fault{"wrong_code", "fault/Render/soft-regular-composite",
              "failing call 1 of newWorld (code 31249): returned 4 instead of the code 31249"},
        // Under a sanitizer the crash is caught and ends the child with an exit status instead.
        Fault{"crashes", "order/render-without-frame-setup",
              "crashed: signal|ended with exit status"},
        Fault{"extra_export", "exports", "MiniDebugDump"},
        Fault{"allocates", "alloc", "allocation(s) in"},
        Fault{"fails_far", "params/values",
              "\"Projection Distance\" maximum: previous value 0, current value 100"}),
    [](const testing::TestParamInfo<Fault>& i) { return std::string(i.param.variant); });

// An effect that does in a check what no host expects (ends the process, leaves a process behind,
// even one in a session of its own, writes to the host's stdout, takes more memory than it may,
// writes a verdict or a report of its own to the descriptors it finds) fails every check it does
// that in, is reported as doing it, without waiting for the timeout, and cannot add lines to the
// report. The forging effects also refuse far distances: the check that catches it still fails.
struct Misdeed {
    const char* variant;
    const char* only;
    const char* reason;
};

class CheckerWithstands : public testing::TestWithParam<Misdeed> {};

TEST_P(CheckerWithstands, WhatTheEffectDoes) {
    const Misdeed& m = GetParam();
    constexpr double kTimeout = 10;
    constexpr uint64_t kMemory = uint64_t(512) << 20;
    size_t selected = 0;
    for (const std::string& name : obs::checker::checkNames()) {
        selected += obs::checker::selects(m.only, name) ? 1 : 0;
    }
    const Report good = runChecks(mini("good"), m.only, 1, kTimeout, kMemory);
    EXPECT_EQ(good.failed, 0) << good.text();

    const auto start = std::chrono::steady_clock::now();
    const Report bad = runChecks(mini(m.variant), m.only, 1, kTimeout, kMemory);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    size_t results = 0;
    for (const std::string& line : bad.lines) {
        results += line.rfind("PASS ", 0) == 0 || line.rfind("FAIL ", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(results, selected) << bad.text();
    const auto names = obs::checker::checkNames();
    for (const std::string& line : bad.lines) {
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        if (line.rfind("PASS ", 0) == 0 || line.rfind("FAIL ", 0) == 0) {
            const std::string name = line.substr(5, line.find(": ") - 5);
            EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << line;
        }
    }
    EXPECT_GE(bad.failed, 1) << bad.text();
    EXPECT_NE(bad.text().find(m.reason), std::string::npos) << bad.text();
    EXPECT_EQ(bad.text().find("timed out"), std::string::npos) << bad.text();
    // A check stalled until its timeout would take kTimeout; half of it each is generous.
    EXPECT_LT(took.count(), double(selected) * kTimeout / 2) << bad.text();
}

INSTANTIATE_TEST_SUITE_P(
    Variants, CheckerWithstands,
    testing::Values(
        Misdeed{"exits", "order", "exit status 7 before the check reported"},
        Misdeed{"forks", "order", "started a process that was still running when the check ended"},
        Misdeed{"prints", "", "bytes to standard output, which belongs to the host"},
        Misdeed{"prints", "lifecycle", "    stdout: PASS forged: command"},
        Misdeed{"hogs", "order", "used more memory than the limit of 512 MiB"},
        Misdeed{"escapes", "descriptor", "still running when the check ended (killed): pid "},
        Misdeed{"forges_verdict", "params/values",
                "wrote to the checker's control channel (1 byte)"},
        Misdeed{"forges_report", "", "wrote to the checker's control channel (52 bytes)"},
        // Saying the check is done only makes the checker wait for the real verdict.
        Misdeed{"forges_ready", "params/values",
                "\"Projection Distance\" maximum: previous value 0, current value 100"}),
    [](const testing::TestParamInfo<Misdeed>& i) {
        return std::string(i.param.variant) + "_" + std::to_string(i.index);
    });

// Reads the first three fields of the stat file: pid, name and state. A process that is gone has
// no file, so the read fails and the answer is false; a zombie (state Z) has ended but is not yet
// reaped, and counts as dead too. The name is read as one word, so it must contain no spaces.
bool alive(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pidText, name, state;
    return stat >> pidText >> name >> state && state != "Z";
}

// Processes the effect starts die with the check: when it ends, and when it times out.
TEST(Checker, KillsWhatTheEffectStarted) {
    struct Case {
        const char* variant;
        double timeout;
        const char* reason;
    };
    for (const Case& c : {Case{"forks", 60, "still running when the check ended"},
                          Case{"escapes", 60, "still running when the check ended"},
                          Case{"hangs", 1, "timed out after 1 s"}}) {
        obs::test::TempDir dir;
        const std::string pids = dir.file("helpers");
        ASSERT_EQ(::setenv("OBS_MINI_HELPER_PIDS", pids.c_str(), 1), 0);
        const Report r =
            runChecks(mini(c.variant), "order/render-without-frame-setup", 1, c.timeout);
        ::unsetenv("OBS_MINI_HELPER_PIDS");
        EXPECT_EQ(r.failed, 1) << r.text();
        EXPECT_NE(r.text().find(c.reason), std::string::npos) << r.text();
        std::ifstream f(pids);
        int pid = 0, helpers = 0;
        while (f >> pid) {
            ++helpers;
            // Killed at once; reaped by whoever adopted it, which may take a moment.
            for (int i = 0; i < 500 && alive(pid); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            EXPECT_FALSE(alive(pid)) << c.variant << ": helper " << pid << " survived";
        }
        EXPECT_GE(helpers, 1) << c.variant;
    }
}

// Each check runs in a folder of its own, removed afterwards: what the effect writes into its
// current folder never reaches the caller's, where a library named without a slash is still found.
TEST(Checker, RunsEachCheckInAFolderOfItsOwn) {
    obs::test::TempDir caller, records;
    const std::string library = "libchecker_mini_writes_here.so";
    std::filesystem::create_symlink(mini("writes_here"), caller.file(library));
    const std::string folders = records.file("folders");
    ASSERT_EQ(::setenv("OBS_MINI_FOLDERS", folders.c_str(), 1), 0);
    const auto before = std::filesystem::current_path();
    std::filesystem::current_path(caller.path());
    const Report r = runChecks(library, "order");
    std::filesystem::current_path(before);
    ::unsetenv("OBS_MINI_FOLDERS");
    EXPECT_EQ(r.failed, 0) << r.text();
    EXPECT_FALSE(std::filesystem::exists(caller.file("mini-was-here")));
    std::ifstream f(folders);
    std::set<std::string> seen;
    for (std::string folder; std::getline(f, folder);) {
        seen.insert(folder);
        EXPECT_NE(std::filesystem::path(folder), caller.path());
        EXPECT_FALSE(std::filesystem::exists(folder)) << folder << " was left behind";
    }
    EXPECT_EQ(seen.size(), 4u) << "one folder for each of the 4 order checks";
}

TEST(Checker, RandomValuesAreReproducibleFromTheSeed) {
    // Random parameter sets that reach beyond 75 fail; the report names the values, and the
    // same seed gives the same report.
    const Report first = runChecks(mini("fails_far"), "params/random", 7);
    const Report again = runChecks(mini("fails_far"), "params/random", 7);
    // An assertion that stops the test: two runs without a failure would also be equal and say
    // nothing about the values.
    ASSERT_EQ(first.failed, 1) << first.text();
    EXPECT_NE(first.text().find("current values: "), std::string::npos) << first.text();
    EXPECT_NE(first.text().find("(seed 7)"), std::string::npos) << first.text();
    // Whole lines are compared, so a report must not contain anything that differs between runs,
    // such as a duration or a pid.
    EXPECT_EQ(first.lines, again.lines);
}

TEST(Checker, SelectsChecksByWholeNameParts) {
    struct Case {
        const char* only;
        const char* name;
        bool selected;
    };
    // A selection matches a full name or its leading parts up to a slash: "fault/Render" selects
    // the soft composite check but "fault/Rend" does not. An empty one selects everything, and one
    // longer than the name selects nothing.
    for (const Case& c : {Case{"", "fault/Render/soft-regular-composite", true},
                          Case{"fault", "fault/Render/soft-regular-composite", true},
                          Case{"fault/Render", "fault/Render/soft-regular-composite", true},
                          Case{"fault/Rend", "fault/Render/soft-regular-composite", false},
                          Case{"exports", "exports", true}, Case{"export", "exports", false},
                          Case{"fault/Render/soft", "fault/Render", false}}) {
        EXPECT_EQ(obs::checker::selects(c.only, c.name), c.selected) << c.only << " " << c.name;
    }
    // Selecting no check gives -1, not 0, so a mistyped name is not taken for a run without
    // failures.
    EXPECT_EQ(runChecks(OBS_EFFECT_LIBRARY, "no-such-check").failed, -1);
}

// Takes its own copy of the arguments because argv needs writable characters; the pointers stay
// valid as `args` is not changed afterwards. There is no null entry at the end, so the command has
// to go by the count.
int runCommand(std::vector<std::string> args, std::string& out) {
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int rc = RunCheckCommand(int(argv.size()), argv.data());
    // Fetching the text also ends each capture, which must happen before the next call can start
    // one. Standard output comes first in `out`, whatever order the two were written in.
    out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    return rc;
}

TEST(CheckCommand, ExitCodesAndUsage) {
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* says;
    };
    const std::vector<Case> cases = {
        {{"check", OBS_EFFECT_LIBRARY, "--only", "exports"}, 0, "PASS exports"},
        {{"check", mini("extra_export"), "--only", "exports"}, 1, "FAIL exports"},
        {{"check"}, 2, "no effect library given"},
        {{"check", OBS_EFFECT_LIBRARY, "--seed"}, 2, "--seed needs a whole number"},
        {{"check", OBS_EFFECT_LIBRARY, "--seed", "-3"}, 2, "--seed needs a whole number"},
        {{"check", OBS_EFFECT_LIBRARY, "--repeat", "0"}, 2, "--repeat needs"},
        {{"check", OBS_EFFECT_LIBRARY, "--memory", "8"}, 2, "--memory needs a number of MiB"},
        {{"check", OBS_EFFECT_LIBRARY, "--only", "exports", "--memory", "64"}, 0, "PASS exports"},
        {{"check", OBS_EFFECT_LIBRARY, "--bogus"}, 2, "unknown option --bogus"},
        {{"check", OBS_EFFECT_LIBRARY, "--only", "nothing"}, 2, "no check is named nothing"},
        {{"check", "/nonexistent/lib.so"}, 3, "cannot read /nonexistent/lib.so"},
        {{"check", OBS_EFFECT_LIBRARY, "--only", "exports", "--repeat", "2", "--seed", "5"},
         0,
         "repetition 2 of 2, seed 6"},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(runCommand(c.args, out), c.code) << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
    }
}

} // namespace

int main(int argc, char** argv) {
    // The battery starts each check as this program again, in the checker's child mode.
    if (const auto child = obs::checker::runCheckChild(argc, argv)) {
        return *child;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
