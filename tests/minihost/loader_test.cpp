/*
 * Checks how an effect library is opened, how its announced effects become descriptors and when it
 * is refused. Opening runs the library's registration, splits each announced name into key and
 * default text, and resolves the entry point. An instance is then created from one descriptor,
 * chosen by index. Linked functions can take the library's place, and bare file names are resolved
 * against the current folder.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "files_and_runs.h"
#include "minihost/host.h"
#include "test_effect_core.h"

using namespace obs::minihost;

TEST(Loader, RefusesLibrariesItCannotUse) {
    struct Case {
        const char* path;
        const char* inMessage;
    } cases[] = {
        {"/nonexistent/libNothing.so", "cannot be opened"},
        {TEST_EFFECT_NO_REGISTRATION, "PluginDataEntryFunction not found"},
        {TEST_EFFECT_SILENT, "announces no effect"},
        {TEST_EFFECT_WRONG_KIND, "'eFXX', not 'eFKT'"},
        {TEST_EFFECT_REFUSES, "registration returned 7"},
        {TEST_EFFECT_NO_ENTRY, "entry point 'MissingMain' not found"},
        {TEST_EFFECT_WRONG_VERSION,
         "built for interface version 14.28; this host speaks version 13"},
    };
    // All refusals share one code, so the message alone tells them apart. It must hold both the
    // reason and the path as it was passed in.
    for (const Case& c : cases) {
        auto lib = Library::open(c.path);
        ASSERT_FALSE(lib.ok()) << c.path;
        EXPECT_EQ(ErrBadCallbackParam, lib.status().code);
        EXPECT_NE(std::string::npos, lib.status().message.find(c.inMessage))
            << lib.status().message;
        EXPECT_NE(std::string::npos, lib.status().message.find(c.path)) << lib.status().message;
    }
}

TEST(Loader, CollectsDescriptorsAndTranslatesTheirNames) {
    auto lib = Library::open(TEST_EFFECT_TWO_EFFECTS);
    ASSERT_TRUE(lib) << lib.status().message;
    const auto& ds = (*lib)->descriptors();
    ASSERT_EQ(2u, ds.size());
    EXPECT_EQ("$$$/Test/Name", ds[0].nameKey);
    // Without a locale the display name is the default text after the '=' of the announced string;
    // the key is kept beside it for translation.
    EXPECT_EQ("Tester", ds[0].displayName);
    EXPECT_EQ("TEST Tester", ds[0].matchName);
    EXPECT_EQ("$$$/Test/Category", ds[0].categoryKey);
    EXPECT_EQ("Testing", ds[0].category);
    EXPECT_EQ("FilterMain", ds[0].entryPointName);
    EXPECT_EQ(EffectKindEffect, ds[0].kind);
    EXPECT_EQ(13, ds[0].versionMajor);
    EXPECT_EQ(28, ds[0].versionMinor);
    EXPECT_NE(nullptr, ds[0].entry);
    EXPECT_EQ("Second", ds[1].displayName);

    // The literal is split after \xBC because a hex escape takes every hex digit that follows, and
    // the 'f' and 'e' of "fer" would be read as part of it.
    auto loc = Locale::parse("$$$/Test/Name=Pr\xC3\xBC"
                             "fer\n$$$/Test/Category=Tests\n");
    ASSERT_TRUE(loc);
    auto translated = Library::open(TEST_EFFECT_GOOD, &*loc);
    ASSERT_TRUE(translated) << translated.status().message;
    EXPECT_EQ("Pr\xC3\xBC"
              "fer",
              (*translated)->descriptors()[0].displayName);
    EXPECT_EQ("Tests", (*translated)->descriptors()[0].category);
    // Two effects have the indexes 0 and 1, so 2 is the first one out of range.
    EXPECT_FALSE(Instance::create(*lib, {}, 2).ok());
    EXPECT_TRUE(Instance::create(*lib, {}, 1).ok());
}

TEST(Loader, LinkedFunctionsWorkLikeALibrary) {
    // The entry function is handed over directly, so the descriptor must hold that same pointer.
    auto lib = Library::fromFunctions(
        [](void* ref, RegisterEffectFn reg) { return test_effect::announce(ref, reg); },
        &test_effect::filterMain);
    ASSERT_TRUE(lib) << lib.status().message;
    EXPECT_EQ(&test_effect::filterMain, (*lib)->descriptors()[0].entry);
    EXPECT_FALSE(Library::fromFunctions(nullptr, &test_effect::filterMain).ok());
    auto bad = Library::fromFunctions(
        [](void* ref, RegisterEffectFn reg) {
            // The category has the proper form, so the refusal can only concern the name, which
            // lacks a key and an '='.
            return reg(ref, "no key form", "TEST", "$$$/C=c", "FilterMain", EffectKindEffect,
                       InterfaceVersionMajor, InterfaceVersionMinor, 0);
        },
        &test_effect::filterMain);
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(std::string::npos, bad.status().message.find("key-with-default"));
}

// A bare name is the file in the current folder, even when the library search path holds a
// library of that name: the system C library has no registration entry, the copy has one.
TEST(Loader, ABareNameMeansTheFileInTheCurrentFolder) {
    // The system loader searches its library path for a name without a slash and takes one with a
    // slash as a path. The "./" therefore pins a bare name to the current folder, while names that
    // already hold a slash stay as they are.
    EXPECT_EQ("./libc.so.6", loadablePath("libc.so.6"));
    EXPECT_EQ("/usr/lib/x.so", loadablePath("/usr/lib/x.so"));
    EXPECT_EQ("sub/x.so", loadablePath("sub/x.so"));

    obs::test::TempDir dir;
    for (const char* name : {"libc.so.6", "libObscurandelle.so"}) {
        std::filesystem::copy_file(TEST_EFFECT_GOOD, dir.file(name));
    }
    // The current folder belongs to the whole process. It is put back before the ASSERT below,
    // which could leave the test early; until then only EXPECT checks are used, which carry on
    // after a failure.
    const auto before = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    for (const char* name : {"libc.so.6", "libObscurandelle.so"}) {
        auto lib = Library::open(name);
        EXPECT_TRUE(lib) << name << ": " << lib.status().message;
        if (lib) {
            // The match name proves that the copied effect was loaded, not a system library of the
            // same name.
            EXPECT_EQ("TEST Tester", (*lib)->descriptors()[0].matchName) << name;
        }
    }
    auto missing = Library::open("libNotHere.so");
    std::filesystem::current_path(before);
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(std::string::npos, missing.status().message.find("libNotHere.so"));
}
