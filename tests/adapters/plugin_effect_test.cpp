// Where a plug-in finds the effect library: the override alone, else its own folder and the
// ones above it, in the build tree's layout and an install's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "files_and_runs.h"
#include "minihost/plugin_effect.h"

namespace {

namespace fs = std::filesystem;
using obs::minihost::pluginEffectCandidates;
using obs::minihost::pluginEffectPath;

// Any function of this program stands for the plug-in's own code.
void anchor() {}

// The variable is cleared before and after each test: a value from the caller's environment or an
// earlier test would replace the whole candidate list.
class PluginEffect : public ::testing::Test {
protected:
    void SetUp() override { unsetenv("OBSCURANDELLE_EFFECT"); }
    void TearDown() override { unsetenv("OBSCURANDELLE_EFFECT"); }
    // An address inside the module is what the lookup starts from. Here that module is the test
    // program, so the expected folder is the executable's.
    const void* self() const { return reinterpret_cast<const void*>(&anchor); }
    // canonical follows the /proc link to the real program file.
    fs::path folder() const { return fs::canonical("/proc/self/exe").parent_path(); }
};

TEST_F(PluginEffect, LooksBesideAndAboveTheModuleInBuildAndInstallLayouts) {
    const auto c = pluginEffectCandidates(self());
    const fs::path here = folder();
    // Fatal, because the entries are indexed next. Six is two folders with three places each: the
    // folder itself, obscurandelle and lib/obscurandelle.
    ASSERT_GE(c.size(), 6u);
    EXPECT_EQ(c[0], (here / "libObscurandelle.so").string());
    EXPECT_EQ(c[1], (here / "obscurandelle" / "libObscurandelle.so").string());
    EXPECT_EQ(c[2], (here / "lib" / "obscurandelle" / "libObscurandelle.so").string());
    EXPECT_EQ(c[3], (here.parent_path() / "libObscurandelle.so").string());
    EXPECT_EQ(c[4], (here.parent_path() / "obscurandelle" / "libObscurandelle.so").string());
    EXPECT_LE(c.size(), 12u); // four folders at most
}

TEST_F(PluginEffect, TheOverrideIsTheOnlyCandidate) {
    setenv("OBSCURANDELLE_EFFECT", "/nowhere/libX.so", 1);
    EXPECT_EQ(pluginEffectCandidates(self()), std::vector<std::string>{"/nowhere/libX.so"});
    const auto found = pluginEffectPath(self());
    ASSERT_FALSE(found.ok());
    // The message has to name both the path tried and the variable it came from, so the user can
    // tell which setting to correct.
    EXPECT_NE(found.status().message.find("/nowhere/libX.so"), std::string::npos);
    EXPECT_NE(found.status().message.find("OBSCURANDELLE_EFFECT"), std::string::npos);
}

TEST_F(PluginEffect, FindsTheFirstThatExists) {
    obs::test::TempDir dir;
    const std::string lib = dir.file("libObscurandelle.so");
    // One byte is enough, since the lookup tests for existence and does not load the file. The
    // temporary stream closes at the end of the statement, so the file is written before the
    // search.
    std::ofstream(lib) << "x";
    setenv("OBSCURANDELLE_EFFECT", lib.c_str(), 1);
    const auto found = pluginEffectPath(self());
    ASSERT_TRUE(found.ok()) << found.status().message;
    EXPECT_EQ(*found, lib);
}

TEST_F(PluginEffect, OpeningSomethingElseSaysWhichFileAndWhy) {
    obs::test::TempDir dir;
    const std::string lib = dir.file("libObscurandelle.so");
    std::ofstream(lib) << "not a library";
    // The file exists, so the failure comes from loading it and not from finding it.
    const auto opened = obs::minihost::openEffect(lib);
    ASSERT_FALSE(opened.ok());
    EXPECT_NE(opened.status().message.find("cannot load the effect library " + lib),
              std::string::npos)
        << opened.status().message;
}

} // namespace
