// The texts and argument forms the command line and the preview share (minihost/param_text.h,
// minihost/tool_args.h).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "files_and_runs.h"
#include "minihost/host.h"
#include "minihost/param_text.h"
#include "tools/tool_args.h"

namespace {

// Pins the text shown for these parameter types. The values -1 and 12345 have no type here, so
// they must give "unknown" rather than fail.
TEST(ParamText, TypeNames) {
    const std::pair<int32_t, const char*> cases[] = {
        {ParamTypeColor, "color"},
        {ParamTypeFixedSlider, "slider"},
        {ParamTypePoint, "point"},
        {ParamTypePopup, "popup"},
        {ParamTypeCheckbox, "checkbox"},
        {ParamTypeLayer, "layer"},
        {-1, "unknown"},
        {12345, "unknown"},
    };
    for (const auto& [type, name] : cases) {
        EXPECT_EQ(obs::minihost::paramTypeName(type), name) << type;
    }
}

// A name made only of blanks gives way to the label, but only when there is one: " " with "Shadow
// Only" shows the label, while three blanks with an empty label come back unchanged.
TEST(ParamText, DisplayNameIsTheNameElseTheLabel) {
    struct Case {
        std::string name, label, want;
    } cases[] = {
        {"Opacity", "", "Opacity"},
        {"Opacity", "ignored", "Opacity"},
        {" ", "Shadow Only", "Shadow Only"},
        {"", "Shadow Only", "Shadow Only"},
        {"   ", "", "   "}, // nothing better to show
    };
    for (const auto& c : cases) {
        obs::minihost::ParamInfo p;
        p.name = c.name;
        p.label = c.label;
        EXPECT_EQ(obs::minihost::displayName(p), c.want) << '"' << c.name << "\" / " << c.label;
    }
}

TEST(ParamText, ColorTextIsLowerCaseAndReadsBack) {
    // Pixel8 lists alpha first, then red, green and blue. The last colour has alpha 7 to show that
    // alpha is dropped, and a blue of 0x0A to need a padding zero: "#12f00a", not "#12f0a".
    const Pixel8 colours[] = {{255, 0, 0, 0}, {255, 0xAB, 0xCD, 0xEF}, {7, 0x12, 0xF0, 0x0A}};
    for (const Pixel8& c : colours) {
        const std::string text = obs::minihost::colorText(c);
        SCOPED_TRACE(text);
        // A '#' and two digits for each of three channels make 7 characters, so a channel below
        // 0x10 that lost its leading zero fails here.
        ASSERT_EQ(text.size(), 7u);
        EXPECT_EQ(text.find_first_of("ABCDEF"), std::string::npos);
        auto back = obs::minihost::colorFromText(text);
        ASSERT_TRUE(back.has_value());
        // The text carries no alpha: it reads back opaque.
        EXPECT_EQ(*back, (Pixel8{255, c.red, c.green, c.blue}));
    }
    // The round trip above would still pass if both functions swapped the same two channels; this
    // fixed text pins their order.
    EXPECT_EQ(obs::minihost::colorText({255, 0xAB, 0xCD, 0xEF}), "#abcdef");
}

// colorFromText is the strict reader: a '#' and exactly six hex digits in either case, with no
// blanks trimmed. Five or seven digits, a missing '#' or a 'g' give nullopt. The freer forms
// belong to parseColor, tested below.
TEST(ParamText, ColorFromText) {
    const std::pair<const char*, std::optional<Pixel8>> cases[] = {
        {"#ff8000", Pixel8{255, 255, 128, 0}},
        {"#FF8000", Pixel8{255, 255, 128, 0}},
        {"#aBcDeF", Pixel8{255, 0xAB, 0xCD, 0xEF}},
        {"#000000", Pixel8{255, 0, 0, 0}},
        {"ff8000", std::nullopt},
        {"#ff800", std::nullopt},
        {"#ff80000", std::nullopt},
        {"#ff80g0", std::nullopt},
        {" #ff8000", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, want] : cases) {
        EXPECT_EQ(obs::minihost::colorFromText(text), want) << '"' << text << '"';
    }
}

// One parser for the command line, the preview and `params`: the forms CSS, ImageMagick and
// oiiotool users write.
TEST(ParamText, ColorsAsTheFieldWritesThem) {
    // An empty `want` means the text must be refused with `message` in the refusal. In the bare
    // comma form a decimal point in one channel puts all three on the 0 to 1 scale: "1,1,1" is
    // nearly black, while "1.0,0.5,0" gives 255, 128 (127.5 rounded up) and 0. Inside rgb()
    // fractions are refused, so only 0 to 255 or percents count there.
    struct Case {
        const char* text;
        std::optional<Pixel8> want;
        const char* message; // part of the refusal
    } cases[] = {
        {"red", Pixel8{255, 255, 0, 0}, ""},
        {"Red", Pixel8{255, 255, 0, 0}, ""},
        {"rebeccapurple", Pixel8{255, 0x66, 0x33, 0x99}, ""},
        {"grey", Pixel8{255, 128, 128, 128}, ""},
        {"green", Pixel8{255, 0, 128, 0}, ""}, // CSS green, not X11's
        {"#f80", Pixel8{255, 0xff, 0x88, 0x00}, ""},
        {"#F80", Pixel8{255, 0xff, 0x88, 0x00}, ""},
        {"#ff8800", Pixel8{255, 0xff, 0x88, 0x00}, ""},
        {"rgb(255,136,0)", Pixel8{255, 255, 136, 0}, ""},
        {"RGB( 255 , 136 , 0 )", Pixel8{255, 255, 136, 0}, ""},
        {"rgb(255 136 0)", Pixel8{255, 255, 136, 0}, ""},
        {"rgb(100%,50%,0%)", Pixel8{255, 255, 128, 0}, ""},
        {"255,136,0", Pixel8{255, 255, 136, 0}, ""},
        {"1,1,1", Pixel8{255, 1, 1, 1}, ""}, // whole numbers are 0..255
        {"1.0,0.5,0", Pixel8{255, 255, 128, 0}, ""},
        {"0.0,0.0,1.", Pixel8{255, 0, 0, 255}, ""},
        {"gren", std::nullopt, "(did you mean green, grey or gray?)"},
        {"blu", std::nullopt, "did you mean blue"},
        {"shiny", std::nullopt, "is not a colour; use a name (red)"},
        {"#ff", std::nullopt, "is not a colour"},
        {"#ggg", std::nullopt, "is not a colour"},
        {"256,0,0", std::nullopt, "each channel is 0 to 255"},
        {"1.5,0,0", std::nullopt, "each channel is 0.0 to 1.0"},
        {"rgb(0.5,0,0)", std::nullopt, "in rgb() each channel is 0 to 255 or a percent"},
        {"rgb(101%,0,0)", std::nullopt, "0% to 100%"},
        {"rgba(0,0,0,0.5)", std::nullopt, "no alpha of its own"},
        {"rgb(1,2)", std::nullopt, "is not a colour"},
        {"rgb(1,2,3", std::nullopt, "is not a colour"},
        {"1,2,3,4", std::nullopt, "is not a colour"},
        {"-1,0,0", std::nullopt, "is not a colour"},
        {"1e2,0,0", std::nullopt, "is not a colour"},
        {"", std::nullopt, "is not a colour"},
    };
    for (const auto& c : cases) {
        auto got = obs::minihost::parseColor(c.text);
        if (c.want) {
            // ASSERT leaves the test here on a refusal, because the next line dereferences the
            // result.
            ASSERT_TRUE(got.ok()) << c.text << ": " << got.status().message;
            EXPECT_EQ(*got, *c.want) << c.text;
        } else {
            ASSERT_FALSE(got.ok()) << c.text << " was accepted";
            // Only a part of the message is compared, so the wording around it may change without
            // breaking the case.
            EXPECT_NE(got.status().message.find(c.message), std::string::npos)
                << c.text << " -> " << got.status().message;
        }
    }
    // A text far beyond any colour is refused without quoting all of it.
    auto huge = obs::minihost::parseColor(std::string(100000, 'a'));
    ASSERT_FALSE(huge.ok());
    EXPECT_LT(huge.status().message.size(), 300u);
}

// Some colours have two names, such as aqua and cyan or gray and grey, so this list also pins
// which one colorName picks. A colour without a name gives an empty string.
TEST(ParamText, ColorNamesReadBack) {
    for (const char* name : {"red", "aqua", "gray", "rebeccapurple", "white", "black"}) {
        auto c = obs::minihost::parseColor(name);
        ASSERT_TRUE(c.ok()) << name;
        EXPECT_EQ(obs::minihost::colorName(*c), name);
    }
    EXPECT_EQ(obs::minihost::colorName({255, 1, 2, 3}), "");
}

TEST(ParamText, NearestNames) {
    const std::vector<std::string> names = {"opacity",     "light-source", "projection-distance",
                                            "shadow-only", "softness",     "frames"};
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"opasity", {"opacity"}},
        {"ligth-source", {"light-source"}},
        {"shadow", {"shadow-only"}},           // the start of a name
        {"distance", {"projection-distance"}}, // a word of one
        {"frame", {"frames"}},
        {"zz", {}},
        {"render", {}},
        {"", {}},
    };
    for (const auto& [typed, want] : cases) {
        // Whole vectors are compared, so an extra suggestion fails as much as a missing one. An
        // empty text must suggest nothing, although it is the start of every name.
        EXPECT_EQ(obs::minihost::nearest(typed, names), want) << typed;
    }
    // The third argument is put before the suggested name, here to show it as an option. The
    // result starts with a blank so that it can follow a message directly, and is empty when no
    // name is near.
    EXPECT_EQ(obs::minihost::didYouMean("opasity", names, "--"), " (did you mean --opacity?)");
    EXPECT_EQ(obs::minihost::didYouMean("zz", names), "");
}

// Blanks around the number are dropped and a minus is taken, but a plus, inner blanks or trailing
// characters refuse the whole text: "12a" is not 12. One past INT64_MAX gives nullopt instead of
// being clamped.
TEST(ToolArgs, Integers) {
    const std::pair<const char*, std::optional<int64_t>> cases[] = {
        {"0", 0},
        {"8080", 8080},
        {" 12\t", 12},
        {"-5", -5},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", std::nullopt},
        {"", std::nullopt},
        {" ", std::nullopt},
        {"+5", std::nullopt},
        {"12a", std::nullopt},
        {"1 2", std::nullopt},
        {"1.0", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& [text, want] : cases) {
        EXPECT_EQ(obs::tools::parseInteger(text), want) << '"' << text << '"';
    }
}

// Sets or clears a variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            // Copied into a string of its own, since the setenv or unsetenv below may invalidate
            // the pointer getenv returned.
            old_ = old;
        }
        // Null removes the variable, while "" sets it to an empty value; the effectPath cases need
        // both.
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    // Tests whether a value was saved, not whether it has text: a variable that was set but empty
    // is set to empty again, and one that was unset is removed.
    ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
    // A copy would restore the variable a second time, at the end of its own scope.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // Not owned: the name must outlive this object, as a string literal does, because the
    // destructor uses it.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(ToolArgs, EffectPathChoosesInOrder) {
    obs::test::TempDir dir;
    const std::string built = dir.file("libBuilt.so");
    // The unnamed stream closes at the end of this statement, so the file exists before effectPath
    // runs. The last two cases thus show that an existing file at the built path is still not
    // chosen.
    std::ofstream(built) << "x";
    // Only the name of what the build made counts, looked for relative to this program (which
    // sits one folder below the build tree's top, as the command does): where it is not, the
    // answer is where it would be, for the loader's failure to name.
    const auto top = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
    // For a program at /b/tests/prog, `top` is /b and the expected answer /b/libBuilt.so.
    const std::string nowhere = (top / "libBuilt.so").string();
    struct Case {
        const char* what;
        std::optional<std::string> chosen;
        const char* env; // null: unset
        std::string want;
    } cases[] = {
        {"chosen wins", "/x/chosen.so", "/x/env.so", "/x/chosen.so"},
        {"then the variable", std::nullopt, "/x/env.so", "/x/env.so"},
        {"an empty variable counts as unset", std::nullopt, "", nowhere},
        {"the built path itself is never looked in", std::nullopt, nullptr, nowhere},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew in each pass, so the variable has its former value back before the next case
        // sets its own.
        ScopedEnv env("OBSCURANDELLE_EFFECT", c.env);
        EXPECT_EQ(obs::tools::effectPath(c.chosen, built), c.want);
    }
}

TEST(ToolArgs, EffectPathFindsTheLibraryOfAMovedBuildTree) {
    // This test program sits one folder below the build tree's top, as the command does.
    const auto top = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
    // The process id keeps two runs sharing a build tree from creating and removing the same file.
    const std::string name = "libObsToolArgsTest" + std::to_string(::getpid()) + ".so";
    const auto beside = top / name;
    std::ofstream(beside) << "x";
    // Cleared because a value set in the caller's environment would win over the search.
    ScopedEnv env("OBSCURANDELLE_EFFECT", nullptr);
    // The folder given does not exist, so only the file name can lead to the answer. EXPECT rather
    // than ASSERT lets a failure still reach the removal below, which matters because the file
    // lies outside any TempDir.
    EXPECT_EQ(obs::tools::effectPath(std::nullopt, "/no/such/folder/" + name), beside.string());
    std::filesystem::remove(beside);
}

} // namespace
