// The option parser against definitions shaped like the ones the effect registers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli/options.h"

namespace {

using obs::cli::PointSpec;
using obs::cli::ValueSpec;
using obs::minihost::ParamInfo;

// Builds a slider whose accepted range and drawn range are the same, with the lower end as
// default. With percent set, the stored value is a fraction while the text counts in hundredths:
// "50" for a 0 to 1 slider parses to 0.5.
ParamInfo slider(int index, std::string name, double lo, double hi, bool percent) {
    ParamInfo p;
    p.index = index;
    p.type = ParamTypeFixedSlider;
    p.name = std::move(name);
    p.validMin = lo;
    p.validMax = hi;
    p.sliderMin = lo;
    p.sliderMax = hi;
    p.percent = percent;
    p.defaultValue = lo;
    return p;
}

// The parameters the tests below parse against, one or more of each kind they use: colour, point,
// slider, popup and checkbox. The test tables name a parameter by the index given here, so
// renumbering one means changing their rows too.
std::vector<ParamInfo> definitions() {
    std::vector<ParamInfo> v;
    ParamInfo color;
    color.index = 1;
    color.type = ParamTypeColor;
    color.name = "Shadow Color";
    v.push_back(color);
    // Stored from 0 to 1 but typed from 0 to 100, so a refusal has to quote the range in the typed
    // unit, not in the stored one.
    v.push_back(slider(2, "Opacity", 0, 1, true));
    ParamInfo point;
    point.index = 3;
    point.type = ParamTypePoint;
    point.name = "Light Source";
    v.push_back(point);
    // This slider and Softness share range and percent flag and differ only in index and name, yet
    // ParseValue expects opposite units: this one takes "30%" and refuses "10px", Softness takes
    // "10px" and refuses "30%".
    v.push_back(slider(4, "Projection Distance", 0, 100, false));
    v.push_back(slider(5, "Softness", 0, 100, false));
    ParamInfo popup;
    popup.index = 6;
    popup.type = ParamTypePopup;
    popup.name = "Render";
    // Choices count from 1 in a parsed value: "regular" gives 1, "glass-edge" gives 2, and 0 and 3
    // are out of range.
    popup.choices = {"Regular", "Glass Edge"};
    v.push_back(popup);
    v.push_back(slider(7, "Color Influence", 0, 2, true));
    ParamInfo box;
    box.index = 8;
    box.type = ParamTypeCheckbox;
    // A blank name makes the parser take the option's name from the label, so this box is reached
    // as --shadow-only.
    box.name = " ";
    box.label = "Shadow Only";
    v.push_back(box);
    // The vector holds a copy of the first box, so reusing the variable leaves that one as it was;
    // type and blank name carry over to the second.
    box.index = 9;
    box.label = "Resize Layer";
    v.push_back(box);
    return v;
}

// Equality of two parsed values for the test tables. Doubles are compared exactly, so an expected
// literal must be the very double the parser computes.
bool same(const ValueSpec& a, const ValueSpec& b) {
    // Different alternatives are never equal, so an int32_t 2 does not pass for a double 2.0. The
    // check also lets the std::get calls below read b without throwing, since b then holds what a
    // holds.
    if (a.index() != b.index()) {
        return false;
    }
    // The tables write a pixel as alpha, red, green, blue: #FF8000 is {255, 255, 128, 0}. Alpha is
    // compared too, so a colour that parsed as transparent would fail.
    if (auto* pa = std::get_if<Pixel8>(&a)) {
        const Pixel8 pb = std::get<Pixel8>(b);
        return pa->alpha == pb.alpha && pa->red == pb.red && pa->green == pb.green &&
               pa->blue == pb.blue;
    }
    if (auto* da = std::get_if<double>(&a)) {
        return *da == std::get<double>(b);
    }
    if (auto* qa = std::get_if<PointSpec>(&a)) {
        return *qa == std::get<PointSpec>(b);
    }
    if (auto* ia = std::get_if<int32_t>(&a)) {
        return *ia == std::get<int32_t>(b);
    }
    // Whatever is none of the four types above is taken for a bool. An alternative added to
    // ValueSpec needs its own branch, or this std::get throws.
    return std::get<bool>(a) == std::get<bool>(b);
}

// Looks a definition up by its index field, not by its place in the vector, so the order in
// definitions() is free.
const ParamInfo& byIndex(int index) {
    // Static because the function returns a reference into the vector: an ordinary local would be
    // gone by the time the caller reads it. It is built once, on the first call.
    static const std::vector<ParamInfo> defs = definitions();
    for (const auto& p : defs) {
        if (p.index == index) {
            return p;
        }
    }
    // An index in a test table that no definition has ends the test with an exception instead of
    // parsing against the wrong parameter.
    throw std::out_of_range("no such parameter");
}

// Letters become lower case, and a run of blanks or punctuation becomes one hyphen, with none left
// at the end. In "Light (Source)" the blank and the opening bracket give a single hyphen and the
// closing bracket gives nothing.
TEST(OptionName, ComesFromNameOrLabel) {
    struct Case {
        std::string name, label, option;
    } cases[] = {
        {"Shadow Color", "", "shadow-color"},
        {"Projection Distance", "", "projection-distance"},
        {" ", "Shadow Only", "shadow-only"},
        {"Light (Source)", "", "light-source"},
        {"Grün Wert", "", "grün-wert"}, // bytes beyond ASCII pass unchanged
        {"A  B_c", "", "a-b-c"},
    };
    // Only name and label are set, so the option's name must not depend on the type or the range.
    for (const auto& c : cases) {
        ParamInfo p;
        p.name = c.name;
        p.label = c.label;
        EXPECT_EQ(obs::cli::optionName(p), c.option) << c.name;
    }
}

// One text for one parameter. With want set the text must parse to that value and message is not
// read; without it the text must be refused with message somewhere in the refusal.
struct ValueCase {
    int param;
    std::string text;
    std::optional<ValueSpec> want; // nullopt: refused
    std::string message;           // part of the refusal
};

// One text per row, without keyframes. A refused range is quoted in the unit typed: for Opacity
// "150%" names 0% to 100% and "150" names 0 to 100, though the slider stores 0 to 1.
TEST(ParseValue, FormsPeopleType) {
    // A point keeps its percents as typed, with a flag for each axis: "25%,80" is {25, 80, true,
    // false}. They cannot become pixels here, as the layer's size is known only when a frame is
    // evaluated.
    const ValueCase cases[] = {
        {1, "#FF8000", Pixel8{255, 255, 128, 0}, ""},
        {1, "#ff8000", Pixel8{255, 255, 128, 0}, ""},
        {1, "10,20,30", Pixel8{255, 10, 20, 30}, ""},
        {1, " 10, 20 ,30 ", Pixel8{255, 10, 20, 30}, ""},
        {1, "#FF80", std::nullopt, "is not a colour"},
        {1, "#GG8000", std::nullopt, "is not a colour"},
        {1, "10,20", std::nullopt, "is not a colour"},
        {1, "10,20,30,40", std::nullopt, "is not a colour"},
        {1, "10,256,30", std::nullopt, "0 to 255"},
        {1, "red", Pixel8{255, 255, 0, 0}, ""},
        {1, "#f80", Pixel8{255, 255, 136, 0}, ""},
        {1, "gren", std::nullopt, "did you mean green"},
        {2, "50%", 0.5, ""},
        {2, "50", 0.5, ""}, // a percent slider reads as the panel shows it
        {2, "25", 0.25, ""},
        {2, "0.25", 0.0025, ""},
        {2, "1.5", 0.015, ""},
        {2, "100%", 1.0, ""},
        {2, "0%", 0.0, ""},
        {2, "150%", std::nullopt, "--opacity: 150% is outside the accepted range 0% to 100%"},
        {2, "150", std::nullopt, "--opacity: 150 is outside the accepted range 0 to 100"},
        {2, "-1%", std::nullopt, "outside the accepted range 0% to 100%"},
        {2, "abc", std::nullopt, "is not a number"},
        {2, "nan", std::nullopt, "is not a number"},
        {2, "1e1", std::nullopt, "is not a number"},
        {7, "200%", 2.0, ""},
        {7, "201%", std::nullopt, "outside the accepted range 0% to 200%"},
        {4, "30", 30.0, ""},
        {4, "100", 100.0, ""},
        {4, "100.5", std::nullopt,
         "--projection-distance: 100.5 is outside the accepted range 0 to 100"},
        {4, "30%", 30.0, ""}, // Projection Distance is a percent of the way to the light
        {4, "10px", std::nullopt, "not in pixels"},
        {5, "10px", 10.0, ""},
        {5, "12.5 PX", 12.5, ""},
        {5, "120px", std::nullopt, "--softness: 120px is outside the accepted range 0px to 100px"},
        {5, "30%", std::nullopt, "not a percentage"},
        {3, "100px,80px", PointSpec{100, 80, false, false}, ""},
        {3, "100,80", PointSpec{100, 80, false, false}, ""},
        {3, "-12.5,3", PointSpec{-12.5, 3, false, false}, ""},
        {3, "25%,75%", PointSpec{25, 75, true, true}, ""},
        {3, "25%,80", PointSpec{25, 80, true, false}, ""},
        {3, "100", std::nullopt, "is not a point"},
        {3, "a,b", std::nullopt, "is not a point"},
        {6, "regular", int32_t(1), ""},
        {6, "glass-edge", int32_t(2), ""},
        {6, "Glass Edge", int32_t(2), ""},
        {6, "GLASS-EDGE", int32_t(2), ""},
        {6, "2", int32_t(2), ""},
        {6, "3", std::nullopt, "outside the accepted range 1 to 2"},
        {6, "0", std::nullopt, "outside the accepted range 1 to 2"},
        {6, "glass", std::nullopt, "is not one of regular, glass-edge"},
        {6, "glas-edge", std::nullopt, "(did you mean glass-edge?)"},
        {8, "on", true, ""},
        {8, "off", false, ""},
        {8, "Yes", true, ""},
        {8, "0", false, ""},
        {8, "maybe", std::nullopt, "is not on or off"},
        {2, "", std::nullopt, "needs a value"},
    };
    for (const auto& c : cases) {
        auto got = obs::cli::parseValue(byIndex(c.param), c.text);
        if (c.want) {
            // An ASSERT leaves the whole test, so the rows after a failing one are not tried. It
            // has to be one here, since the next line reads the value, which exists only on
            // success.
            ASSERT_TRUE(got.ok()) << c.text << ": " << got.status().message;
            EXPECT_TRUE(same(*got, *c.want)) << c.text;
        } else {
            ASSERT_FALSE(got.ok()) << c.text << " was accepted";
            // Looks for a part of the message, so wording around it may change. An empty message
            // would match any refusal, so a refused row should give one.
            EXPECT_NE(got.status().message.find(c.message), std::string::npos)
                << c.text << " -> " << got.status().message;
        }
    }
}

// A track is parsed from "frame:value" keys and then evaluated at a frame for a layer of the given
// width and height. Points, colours and sliders mix between keys, while popups and checkboxes
// step.
TEST(Keyframes, LinearBetweenKeysHeldOutside) {
    auto light = obs::cli::parseTrack(byIndex(3), "1:100,80 241:900,500");
    ASSERT_TRUE(light.ok()) << light.status().message;
    // Frame 121 is 120 of the 240 frames from key 1 to key 241, so halfway: x is 100 + 800 / 2 =
    // 500 and y is 80 + 420 / 2 = 290. Frames 0 and 999 lie outside the keys and take the nearest
    // one.
    struct PointCase {
        int64_t frame;
        double x, y;
    } points[] = {{0, 100, 80}, {1, 100, 80}, {121, 500, 290}, {241, 900, 500}, {999, 900, 500}};
    for (const auto& c : points) {
        // The keys are in pixels, so the layer's 1000 by 1000 must have no effect on the result.
        auto v =
            std::get<obs::minihost::PointValue>(obs::cli::evaluate(*light, c.frame, 1000, 1000));
        EXPECT_DOUBLE_EQ(v.x, c.x) << c.frame;
        EXPECT_DOUBLE_EQ(v.y, c.y) << c.frame;
    }

    // Percent keys resolve against the layer before mixing.
    auto pct = obs::cli::parseTrack(byIndex(3), "0:0%,0% 10:100%,50%");
    ASSERT_TRUE(pct.ok());
    // The keys become 0,0 and 200,50 on this layer. Width and height differ, so resolving an axis
    // against the wrong side would show.
    auto mid = std::get<obs::minihost::PointValue>(obs::cli::evaluate(*pct, 5, 200, 100));
    EXPECT_DOUBLE_EQ(mid.x, 100); // half of 100 % of 200
    EXPECT_DOUBLE_EQ(mid.y, 25);  // half of 50 % of 100

    // Frame 2 is halfway from black to 255, 128, 64. Red comes to 127.5 and is rounded up to 128
    // rather than cut to 127; green and blue halve evenly to 64 and 32.
    auto colour = obs::cli::parseTrack(byIndex(1), "0:#000000 4:#FF8040");
    ASSERT_TRUE(colour.ok());
    auto c = std::get<Pixel8>(obs::cli::evaluate(*colour, 2, 1, 1));
    EXPECT_EQ(c.red, 128);
    EXPECT_EQ(c.green, 64);
    EXPECT_EQ(c.blue, 32);
    EXPECT_EQ(c.alpha, 255);

    auto opacity = obs::cli::parseTrack(byIndex(2), "10:0% 20:100%");
    ASSERT_TRUE(opacity.ok());
    // The mix is of stored fractions, 0 and 1, so the middle is 0.5 and not 50.
    EXPECT_DOUBLE_EQ(std::get<double>(obs::cli::evaluate(*opacity, 15, 1, 1)), 0.5);

    // Popups and checkboxes hold the earlier key; choice texts may hold spaces.
    auto render = obs::cli::parseTrack(byIndex(6), "1:regular 5:Glass Edge 9:1");
    ASSERT_TRUE(render.ok()) << render.status().message;
    // Pairs of a frame and the choice number expected there. A key counts from its own frame on:
    // frame 4 still has choice 1 and frame 5 has choice 2. The last key holds to frame 50 and
    // beyond.
    const std::pair<int64_t, int32_t> held[] = {{1, 1}, {4, 1}, {5, 2}, {8, 2}, {9, 1}, {50, 1}};
    for (const auto& [frame, want] : held) {
        EXPECT_EQ(std::get<int32_t>(obs::cli::evaluate(*render, frame, 1, 1)), want) << frame;
    }
    // Frame 2 comes out as off only if the keys are sorted by frame: the key at 1 is written last
    // but governs frames 1 and 2.
    auto box = obs::cli::parseTrack(byIndex(8), "3:on 1:off"); // keys in any order
    ASSERT_TRUE(box.ok());
    EXPECT_FALSE(std::get<bool>(obs::cli::evaluate(*box, 2, 1, 1)));
    EXPECT_TRUE(std::get<bool>(obs::cli::evaluate(*box, 3, 1, 1)));
}

// One bad key refuses the whole list; no track is built from the keys that were good.
TEST(Keyframes, BadListsAreRefused) {
    const std::pair<int, std::string> cases[] = {
        {2, "1:50% 1:60%"},  // a frame twice
        {2, "1:50% 5:150%"}, // a key out of range
        {3, "1:100,80 5:"},  // a key without a value
        {3, "1:100,80 x"},   // a stray token joins the key before it and spoils it
        {2, "1:50% 99999999999999999999:60%"}, // a frame beyond any sequence
    };
    for (const auto& [param, text] : cases) {
        EXPECT_FALSE(obs::cli::parseTrack(byIndex(param), text).ok()) << text;
    }
    // The refusal names the key's frame, so that the one bad value can be found in a long list.
    auto out = obs::cli::parseTrack(byIndex(2), "1:50% 5:150%");
    EXPECT_NE(out.status().message.find("at frame 5"), std::string::npos) << out.status().message;
}

// A scale is a reduced fraction above 0 and up to 1. Decimals and percents become exact fractions:
// 12.5% is 125/1000, which reduces to 1/8. Anything larger than 1, zero, negative or not a number
// is refused.
TEST(Scale, Fractions) {
    struct Case {
        std::string text;
        int32_t num;
        uint32_t den; // 0: refused
    } cases[] = {
        {"1/2", 1, 2},
        {"2/4", 1, 2},
        {"1/4", 1, 4},
        {"3/8", 3, 8},
        {"0.5", 1, 2},
        {"0.25", 1, 4},
        {"1", 1, 1},
        {"1.0", 1, 1},
        {".5", 1, 2},
        {"2", 0, 0},
        {"0", 0, 0},
        {"3/2", 0, 0},
        {"1/0", 0, 0},
        {"-1/2", 0, 0},
        {"half", 0, 0},
        {"", 0, 0},
        // Percent as oiiotool's --resize takes it.
        {"50%", 1, 2},
        {"12.5%", 1, 8},
        {"100%", 1, 1},
        {"150%", 0, 0},
        {"0%", 0, 0},
        {"%", 0, 0},
        {"1/2%", 0, 0},
        {"50 %", 0, 0},
    };
    for (const auto& c : cases) {
        auto s = obs::cli::parseScale(c.text);
        // No fraction has the denominator 0, so it marks the rows to refuse. The continue keeps
        // the checks below from reading a result that holds no scale.
        if (c.den == 0) {
            EXPECT_FALSE(s.ok()) << c.text;
            continue;
        }
        ASSERT_TRUE(s.ok()) << c.text << ": " << s.status().message;
        EXPECT_EQ(s->x.num, c.num) << c.text;
        // One text sets both axes, and x and y are separate fractions, so both are checked.
        EXPECT_EQ(s->x.den, c.den) << c.text;
        EXPECT_EQ(s->y.num, c.num) << c.text;
        EXPECT_EQ(s->y.den, c.den) << c.text;
    }
}

// Ranges join with commas and take a dash or a colon, a step after x, and blanks around the parts.
// The highest frame accepted is 999999999; one more is refused.
TEST(Frames, ListsAsRenderFarmsWriteThem) {
    using obs::cli::FrameRange;
    // Each range is first, last, step. In "1-60x10" the frames are 1, 11, 21, 31, 41 and 51, as 61
    // is past the end, so the last is stored as 51. A single frame has step 1 whatever step was
    // written, as with "10x2" and "1-1x5".
    const std::pair<std::string, std::optional<std::vector<FrameRange>>> lists[] = {
        {"1-240", std::vector<FrameRange>{{1, 240, 1}}},
        {"7", std::vector<FrameRange>{{7, 7, 1}}},
        {"0-0", std::vector<FrameRange>{{0, 0, 1}}},
        {"1:3", std::vector<FrameRange>{{1, 3, 1}}},
        // The last frame is the last the step lands on.
        {"1-60x10", std::vector<FrameRange>{{1, 51, 10}}},
        {"1-1x5", std::vector<FrameRange>{{1, 1, 1}}},
        {"1,5,9", std::vector<FrameRange>{{1, 1, 1}, {5, 5, 1}, {9, 9, 1}}},
        {" 1-3, 10x2 ,20:30x5", std::vector<FrameRange>{{1, 3, 1}, {10, 10, 1}, {20, 30, 5}}},
        {"0-999999999", std::vector<FrameRange>{{0, 999999999, 1}}},
        {"5-3", std::nullopt},
        {"-3", std::nullopt},
        {"1-", std::nullopt},
        {"a-b", std::nullopt},
        {"1,,2", std::nullopt},
        {"1-10x0", std::nullopt},
        {"1-10x", std::nullopt},
        {"1-1000000000", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, want] : lists) {
        auto got = obs::cli::parseFrames(text);
        // Acceptance is compared before anything is read, so the parts below are touched only when
        // the list did parse.
        ASSERT_EQ(got.ok(), want.has_value()) << text;
        if (want) {
            EXPECT_EQ(got->parts, *want) << text;
        }
    }
    auto set = obs::cli::parseFrames("1-60x10,99,3");
    ASSERT_TRUE(set.ok());
    // Six frames from the stepped range and two single ones. It must hold before the loop, which
    // asks for eight frames by position.
    ASSERT_EQ(set->count(), 8u);
    // Frames come in the order written, not sorted: 3 stays last, after 99.
    const int64_t order[] = {1, 11, 21, 31, 41, 51, 99, 3};
    for (uint64_t k = 0; k < 8; ++k) {
        EXPECT_EQ(set->at(k), order[k]) << k;
    }
    // The text is rebuilt from the stored ranges, so it shows the last frame reached, 51, and not
    // the 60 that was typed.
    EXPECT_EQ(set->text(), "1-51x10,99,3");
    auto refused = obs::cli::parseFrames("9-1");
    EXPECT_NE(refused.status().message.find("counts down"), std::string::npos);
}

// A pattern has one frame field in its file name; a field-like part of a folder's name is left as
// it is. at() writes a frame's name, frameOf() reads the frame back from a name, and
// inlineFrames() gives the frames listed before the field.
TEST(Frames, PatternsAsOiiotoolReadsThem) {
    // Signs in a row add up: "#@" is 4 + 1 = 5 digits, so frame 7 is 00007. The width is a
    // minimum, so 12345 in four digits is written whole. A list before the field is dropped from
    // the name, which turns "shot.1-24#" into "shot.0007".
    const std::tuple<std::string, int64_t, std::string> patterns[] = {
        {"shot.%04d.png", 7, "shot.0007.png"},      {"shot.%d.png", 7, "shot.7.png"},
        {"shot.#.png", 12, "shot.0012.png"}, // '#' is four digits
        {"shot.##.png", 12, "shot.00000012.png"},   {"shot.@.png", 7, "shot.7.png"}, // '@' is one
        {"shot.@@@.png", 7, "shot.007.png"},        {"shot.@@@@.png", 12345, "shot.12345.png"},
        {"shot.#@.png", 7, "shot.00007.png"},       {"take#1/f.@@@.exr", 5, "take#1/f.005.exr"},
        {"t%d/f.%03d.png", 7, "t%d/f.007.png"},     {"t%03d/f.#.png", 7, "t%03d/f.0007.png"},
        {"shot.1-24#.png", 7, "shot.0007.png"},     {"take2#.png", 7, "take20007.png"},
        {"v1-2/s_1-9x2@@.png", 3, "v1-2/s_03.png"},
    };
    for (const auto& [pattern, frame, want] : patterns) {
        auto p = obs::cli::FramePattern::parse(pattern);
        ASSERT_TRUE(p.has_value()) << pattern;
        EXPECT_EQ(p->at(frame), want);
    }
    // A frame list written before the field names the frames; a name ending in a digit keeps it.
    const std::pair<std::string, std::string> listed[] = {
        {"shot.1-24#.png", "1-24"}, {"s_1-9x2@@.png", "1-9x2"}, {"a.3:5,9#.exr", "3-5,9"},
        {"take2#.png", ""},         {"shot.#.png", ""},         {"f.%04d.png", ""}};
    for (const auto& [pattern, frames] : listed) {
        auto p = obs::cli::FramePattern::parse(pattern);
        ASSERT_TRUE(p.has_value()) << pattern;
        // A pattern without a list is compared as an empty text, since there is then no list to
        // ask for one. The text is the normal form, so "3:5,9" comes back as "3-5,9".
        EXPECT_EQ(p->inlineFrames() ? p->inlineFrames()->text() : "", frames) << pattern;
    }
    // A list in the name that counts down refuses the pattern as a whole, rather than falling back
    // to reading it as part of the name.
    EXPECT_FALSE(obs::cli::FramePattern::parse("shot.9-1#.png").has_value());
    // A file is a frame of the pattern only when the pattern writes that very name.
    const auto pattern = obs::cli::FramePattern::parse("d/shot.%04d.png");
    // -1 means that the name is no frame of the pattern. "shot.007.png" has a number, but the
    // pattern writes frame 7 with four digits; "shot.12345.png" fits because a longer number is
    // written in full.
    const std::pair<std::string, int64_t> names[] = {
        {"shot.0007.png", 7},  {"shot.12345.png", 12345}, {"shot.007.png", -1},
        {"shot.0007.exr", -1}, {"shot.x007.png", -1},     {"shot..png", -1}};
    // The names are given without the folder, although the pattern has one; the folder is asked
    // for separately.
    for (const auto& [name, frame] : names) {
        EXPECT_EQ(pattern->frameOf(name).value_or(-1), frame) << name;
    }
    EXPECT_EQ(pattern->folder(), "d");
    // The frames of a list not on disk, as runs with the list's step.
    const std::vector<int64_t> present = {3, 4, 7, 20};
    // From 1-10 the frames 3, 4 and 7 go, leaving three runs. The second range is 15, 20 and 25,
    // and without 20 its two remaining frames are two steps apart, so they stand alone.
    EXPECT_EQ(obs::cli::framesWithout(*obs::cli::parseFrames("1-10,15-25x5"), present).text(),
              "1-2,5-6,8-10,15,25");
    // The list has odd frames only, so of those present just 3 and 7 are taken out. 1 and 5 stand
    // alone, and 9 to 21 stays one run with step 2.
    EXPECT_EQ(obs::cli::framesWithout(*obs::cli::parseFrames("1-21x2"), present).text(),
              "1,5,9-21x2");
    // Several '#' mean four digits each here, as in oiiotool; elsewhere they are one each, so
    // the command says how it reads them.
    auto hashes = obs::cli::FramePattern::parse("out/s.####.png");
    ASSERT_TRUE(hashes.has_value());
    // Four signs of four digits each make 16 digits, which the note shows with frame 7 before
    // giving both spellings for four digits.
    EXPECT_EQ(hashes->hashNote("out/s.####.png"),
              "out/s.####.png: each # is four digits, as in oiiotool, so frame 7 is "
              "out/s.0000000000000007.png; for four digits write out/s.#.png or out/s.@@@@.png");
    // With no more than one # in the name there is nothing to misread, so no note is given, even
    // where an @ adds a digit.
    for (const char* one : {"s.#.png", "s.@@@@.png", "s.%04d.png", "s.#@.png"}) {
        EXPECT_FALSE(obs::cli::FramePattern::parse(one)->hashNote(one).has_value()) << one;
    }
    // None of these gives a pattern. The field must be in the file name, so "take%d/plain.png"
    // does not count; a lone % is no field; and five # in a row are refused, while four are
    // accepted above.
    for (const char* plain : {"plain.png", "take#1/plain.png", "50%.png", "a.#####.png",
                              "take%d/plain.png", "run%04d/plain.png"}) {
        EXPECT_FALSE(obs::cli::FramePattern::parse(plain).has_value()) << plain;
    }
}

// The whole command line against the definitions: first what a good line is read into, then one
// line for each refusal.
TEST(RenderArgs, OptionsAndErrors) {
    const auto defs = definitions();
    auto parse = [&](std::vector<std::string> args) {
        return obs::cli::parseRenderArgs(args, defs);
    };

    // Mixes values after a blank and after "=". --shadow-only is followed by another option, so it
    // has no value of its own and means on.
    auto ok = parse({"in.png", "-o", "out.png", "--opacity=25%", "--shadow-only", "--render",
                     "glass-edge", "--scale", "1/4", "--threads", "3", "--frames", "2-9",
                     "--skip-existing", "--opacity", "75%"});
    ASSERT_TRUE(ok.ok()) << ok.status().message;
    EXPECT_EQ(ok->input, "in.png");
    EXPECT_EQ(ok->output, "out.png");
    EXPECT_EQ(ok->scale.x.den, 4u);
    EXPECT_EQ(ok->threads, 3);
    // ok->frames holds the parsed list, so "2-9" is already one range with step 1.
    EXPECT_EQ(ok->frames->parts, (std::vector<obs::cli::FrameRange>{{2, 9, 1}}));
    EXPECT_TRUE(ok->skipExisting);
    // Opacity, Shadow Only and Render: parameters not named on the line get no track.
    ASSERT_EQ(ok->tracks.size(), 3u); // the second --opacity replaced the first
    // Tracks are found by index, so the test does not depend on their order. A plain value is a
    // track with a single key, hence keys.at(0).
    for (const auto& t : ok->tracks) {
        if (t.index == 2) {
            EXPECT_DOUBLE_EQ(std::get<double>(t.keys.at(0).value), 0.75);
        }
        if (t.index == 8) {
            EXPECT_TRUE(std::get<bool>(t.keys.at(0).value));
        }
    }
    // A bare checkbox before the input leaves the input alone.
    auto box = parse({"-o", "o.png", "--shadow-only", "in.png"});
    ASSERT_TRUE(box.ok()) << box.status().message;
    EXPECT_EQ(box->input, "in.png");
    EXPECT_TRUE(std::get<bool>(box->tracks.at(0).keys.at(0).value));
    // A negative point after its option is a value, not an option.
    auto neg = parse({"in.png", "-o", "o.png", "--light-source", "-10,-20"});
    ASSERT_TRUE(neg.ok()) << neg.status().message;

    // Each line with a part of its refusal. --no- exists for checkboxes only, so --no-opacity is
    // unknown, while --no-shadow-only is known but already says off and so takes no value.
    const std::pair<std::vector<std::string>, std::string> bad[] = {
        {{"in.png", "-o", "o.png", "--nope", "1"}, "unknown option --nope"},
        {{"in.png", "-o", "o.png", "-x"}, "unknown option -x"},
        {{"in.png", "-o", "o.png", "--opacity"}, "--opacity needs a value"},
        {{"in.png", "-o", "o.png", "--skip-existing=yes"}, "takes no value"},
        {{"in.png", "-o", "o.png", "--shadow-only=perhaps"}, "is not on or off"},
        {{"in.png"}, "needs an output"},
        {{"-o", "o.png"}, "needs an input"},
        {{"a.png", "b.png", "-o", "o.png"}, "one input image"},
        {{"in.png", "-o", "o.png", "--scale", "2"}, "--scale"},
        {{"in.png", "-o", "o.png", "--threads", "0"}, "--threads"},
        {{"in.png", "-o", "o.png", "--frames", "9-1"}, "--frames"},
        {{"in.png", "-o", "o.png", "--no-opacity"}, "unknown option --no-opacity"},
        {{"in.png", "-o", "o.png", "--no-shadow-only=on"}, "takes no value"},
        {{"in.png", "-o", "o.png", "--missing", "later"}, "is not one of fail, skip, hold"},
        {{"in.png", "-o", "o.png", "--compression", "9"},
         "--compression takes fast, default or small, not \"9\""},
        {{"in.png", "-o", "o.png", "--shadow", "1"},
         "unknown option --shadow (did you mean --shadow-color, --shadow-colour or "
         "--shadow-only?)"},
        {{"in.png", "-o", "o.png", "--opasity", "1"}, "(did you mean --opacity?)"},
        {{"in.png", "-o", "o.png", "--frame", "1"}, "(did you mean --frames?)"},
        {{"in.png", "-o", "o.png", "-opacity", "60"},
         "unknown option -opacity (did you mean --opacity?)"},
        {{"in.png", "-o", "o.png", "-l100,100"}, "unknown option -l100,100 (write -l 100,100)"},
    };
    for (const auto& [args, message] : bad) {
        auto got = parse(args);
        ASSERT_FALSE(got.ok()) << message;
        // Some rows expect only the option's name, which is enough to show that the refusal says
        // where the problem is.
        EXPECT_NE(got.status().message.find(message), std::string::npos) << got.status().message;
    }
}

// The thread count is read before the effect loads, since the pool is made with it; both
// spellings must reach it as they reach the full parse.
TEST(RenderArgs, ThreadsReachTheEffectInEitherSpelling) {
    const auto defs = definitions();
    // The expected count is 0 when no thread count is given. Given twice, the later one counts,
    // whichever spelling each has. After "--" nothing is an option, so "--threads=4" there must
    // not set it.
    const std::pair<std::vector<std::string>, int> cases[] = {
        {{"in.png", "-o", "o.png", "--threads", "3"}, 3},
        {{"in.png", "-o", "o.png", "--threads=1"}, 1},
        {{"--threads=7", "in.png", "-o", "o.png", "--threads", "2"}, 2},
        {{"in.png", "-o", "o.png"}, 0},
        {{"in.png", "-o", "o.png", "--", "--threads=4"}, 0},
    };
    for (const auto& [args, want] : cases) {
        // The early scan has no definitions to go by, unlike the full parse below, yet must find
        // the same thread count.
        auto scanned = obs::cli::scanEffectChoice(args);
        ASSERT_TRUE(scanned.ok()) << scanned.status().message;
        EXPECT_EQ(scanned->threads, want) << args.back();
        auto parsed = obs::cli::parseRenderArgs(args, defs);
        // In the last row "--threads=4" is a plain word beside in.png, and the full parse takes
        // one input only. The two counts are therefore compared only for lines it accepts.
        if (parsed.ok()) {
            EXPECT_EQ(parsed->threads, want) << args.back();
        }
    }
}

// What people type, as those who use oiiotool, ImageMagick and ffmpeg guess it, against what
// the parser understood.
TEST(RenderArgs, WhatPeopleType) {
    const auto defs = definitions();
    // A decimal point in any part of a colour makes all its parts 0 to 1: "1.0,1,1" is white, and
    // 0.5 becomes 127.5, rounded to 128. Without a point "1,1,1" is nearly black, and the note
    // says so. Notes use the option's full name even when an alias was typed.
    struct Case {
        std::vector<std::string> args; // after "in.png -o o.png"
        int param;
        ValueSpec want;
        std::string note; // part of the echoed reading; empty: none
    } cases[] = {
        {{"--light", "100,100"}, 3, PointSpec{100, 100, false, false}, ""},
        {{"-l", "10%,20%"}, 3, PointSpec{10, 20, true, true}, ""},
        {{"-l", "-10,-20"}, 3, PointSpec{-10, -20, false, false}, ""},
        {{"--distance", "50"}, 4, 50.0, ""},
        {{"-d", "50%"}, 4, 50.0, ""},
        {{"-s", "10px"}, 5, 10.0, ""},
        {{"--blur=4"}, 5, 4.0, ""},
        {{"--color", "red"}, 1, Pixel8{255, 255, 0, 0}, ""},
        {{"--colour", "#0f0"}, 1, Pixel8{255, 0, 255, 0}, ""},
        {{"-c", "rgb(0, 0, 255)"}, 1, Pixel8{255, 0, 0, 255}, ""},
        {{"--shadow-colour", "1.0,0.5,0"}, 1, Pixel8{255, 255, 128, 0}, ""},
        {{"-O", "60"}, 2, 0.6, ""},
        {{"--opacity", "60%"}, 2, 0.6, ""},
        {{"--opacity", "0.6"}, 2, 0.006, "--opacity 0.6 is read as 0.6%"},
        {{"--opacity", "1:0.5 9:60"}, 2, 0.005, "--opacity 0.5 is read as 0.5%"},
        {{"--no-shadow-only"}, 8, false, ""},
        {{"--resize-layer"}, 9, true, ""},
        {{"--no-resize-layer"}, 9, false, ""},
        {{"--resize-layer=off"}, 9, false, ""},
        // A checkbox's value after a blank, as after '='; the first key of a list.
        {{"--shadow-only", "off"}, 8, false, ""},
        {{"--shadow-only", "Yes"}, 8, true, ""},
        {{"--shadow-only", "1:off 12:on"}, 8, false, ""},
        {{"--render", "1:Glass Edge 12:regular"}, 6, int32_t(2), ""},
        // A value that reads like another unit is echoed with the form for it.
        {{"--distance", "0.3"}, 4, 0.3, "--projection-distance 0.3 is read as 0.3%"},
        {{"--distance", "30"}, 4, 30.0, ""},
        {{"--light", "0.5,0.5"}, 3, PointSpec{0.5, 0.5, false, false}, "write 50%,50%"},
        {{"--light", "1,0.25"}, 3, PointSpec{1, 0.25, false, false}, "is read as pixels"},
        {{"--light", "1,0"}, 3, PointSpec{1, 0, false, false}, ""},
        {{"--light", "0.5,12"}, 3, PointSpec{0.5, 12, false, false}, ""},
        {{"--light", "50%,0.5"}, 3, PointSpec{50, 0.5, true, false}, ""},
        {{"--color", "1,1,1"}, 1, Pixel8{255, 1, 1, 1}, "for 0 to 1 write 1.0,1.0,1.0"},
        {{"--color", "0,0,1"}, 1, Pixel8{255, 0, 0, 1}, "write 0,0,1.0"},
        {{"--color", "0,0,0"}, 1, Pixel8{255, 0, 0, 0}, ""},
        {{"--color", "1.0,1,1"}, 1, Pixel8{255, 255, 255, 255}, ""},
        {{"--color", "10,1,1"}, 1, Pixel8{255, 10, 1, 1}, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"in.png", "-o", "o.png"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const std::string line = c.args.front();
        auto got = obs::cli::parseRenderArgs(args, defs);
        ASSERT_TRUE(got.ok()) << line << ": " << got.status().message;
        // Beyond the fixed words a row has one option, so a second track would mean that a value
        // was read as something else.
        ASSERT_EQ(got->tracks.size(), 1u) << line;
        EXPECT_EQ(got->tracks[0].index, c.param) << line;
        // For a row with keyframes only the first key is compared: "1:0.5 9:60" gives 0.005, as
        // 0.5 is read as half a percent.
        EXPECT_TRUE(same(got->tracks[0].keys.at(0).value, c.want)) << line;
        if (c.note.empty()) {
            // The text after << is evaluated only when the check fails, so front() is never called
            // on an empty list.
            EXPECT_TRUE(got->notes.empty()) << line << ": " << got->notes.front();
        } else {
            // Exactly one note: in "1:0.5 9:60" only the first key is doubtful, and 60 must not
            // add another.
            ASSERT_EQ(got->notes.size(), 1u) << line;
            EXPECT_NE(got->notes[0].find(c.note), std::string::npos) << got->notes[0];
        }
    }

    auto flags = obs::cli::parseRenderArgs(
        std::vector<std::string>{"in.%04d.png", "-o", "o.#.png", "--frames", "1-60x10", "-q",
                                 "--missing", "hold", "--dry-run", "--compression", "small",
                                 "--depth", "half", "--canvas", "20x10-4+0"},
        defs);
    ASSERT_TRUE(flags.ok()) << flags.status().message;
    EXPECT_TRUE(flags->quiet);
    EXPECT_FALSE(flags->verbose);
    EXPECT_TRUE(flags->dryRun);
    EXPECT_EQ(flags->missing, obs::cli::Missing::Hold);
    // Values are read once, into their types.
    EXPECT_EQ(flags->compression, obs::imageio::Compression::Small);
    EXPECT_EQ(flags->depth, obs::imageio::Depth::Half);
    // Must hold before the lines below look into the canvas, which is absent unless --canvas was
    // given.
    ASSERT_TRUE(flags->canvas);
    EXPECT_EQ(flags->canvas->kind, obs::cli::CanvasChoice::Kind::Explicit);
    // The text gives size before offset, "20x10-4+0", while Canvas lists the offset first: x -4, y
    // 0, then width 20 and height 10.
    EXPECT_EQ(flags->canvas->explicitCanvas, (obs::cli::Canvas{-4, 0, 20, 10}));
    EXPECT_EQ(flags->frames->count(), 6u);
    auto loud = obs::cli::parseRenderArgs(
        std::vector<std::string>{"in.png", "-o", "o.png", "-q", "-v"}, defs);
    ASSERT_TRUE(loud.ok());
    EXPECT_TRUE(loud->verbose); // the later of -q and -v wins
    EXPECT_FALSE(loud->quiet);
}

// An alias gives way to an option of the same name the effect registers, and a short form never
// takes -o, -h, -q or -v.
TEST(RenderArgs, AliasesNeverShadowRealOptions) {
    auto defs = definitions();
    // Its option name is --light, the same as the alias that otherwise leads to Light Source.
    ParamInfo light = slider(10, "Light", 0, 1, false);
    defs.push_back(light);
    auto got = obs::cli::parseRenderArgs(
        std::vector<std::string>{"in.png", "-o", "o.png", "--light", "0.5"}, defs);
    ASSERT_TRUE(got.ok()) << got.status().message;
    // The new slider, not Light Source at index 3. Had the alias won, 0.5 would have been refused,
    // since a point needs two numbers.
    EXPECT_EQ(got->tracks.at(0).index, 10);

    // Gathers the letters already taken, first those of the command's own options, then those of
    // the aliases as they are checked.
    std::vector<char> shorts;
    for (const auto& o : obs::cli::renderOptions()) {
        // A zero short name means that the option has none; it must stay out, or it would count as
        // a letter in use.
        if (o.shortName) {
            shorts.push_back(o.shortName);
        }
    }
    for (const auto& a : obs::cli::paramAliases()) {
        if (a.shortName) {
            EXPECT_EQ(std::count(shorts.begin(), shorts.end(), a.shortName), 0) << a.shortName;
            // Added after its own check, so a later alias with the same letter fails as well: no
            // two aliases may share one.
            shorts.push_back(a.shortName);
        }
    }
}

} // namespace
