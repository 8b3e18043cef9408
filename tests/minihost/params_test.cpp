/*
 * Checks the store that keeps an effect's parameter definitions and current values. Definitions
 * are appended as raw records, checked and copied, and numbered from 1. Values are then set by
 * index against the accepted type and range, and handed back to the effect as records scaled to
 * the render. Record 0 there is the layer, so a parameter's index is also its place in the record
 * list.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "minihost/host.h"

using namespace obs::minihost;

namespace {

ParamRecord def(int32_t type, const char* name) {
    ParamRecord r;
    // Clearing the whole record, union included, leaves unset fields at zero. It also ends the
    // name: strncpy writes at most size - 1 bytes, so the last one stays 0.
    std::memset(&r, 0, sizeof r);
    r.paramType = type;
    std::strncpy(r.name, name, sizeof r.name - 1);
    return r;
}

ParamRecord slider(const char* name, double def0, double lo, double hi, bool percent = false) {
    ParamRecord r = def(ParamTypeFixedSlider, name);
    // Sliders are 16.16 fixed point, so 0.5 is stored as 32768 (0x8000). A percent slider still
    // holds 0 to 1; only the display flag differs.
    r.u.slider.value = r.u.slider.defaultValue = Fixed(def0 * 65536);
    r.u.slider.validMin = r.u.slider.sliderMin = Fixed(lo * 65536);
    r.u.slider.validMax = r.u.slider.sliderMax = Fixed(hi * 65536);
    r.u.slider.precision = 1;
    r.u.slider.displayFlags = percent ? DisplayFlagPercent : 0;
    return r;
}

// A store as the effect's ParamsSetup leaves it: colour, percent slider, point, popup, checkbox.
ParamStore sample() {
    ParamStore s;
    ParamRecord c = def(ParamTypeColor, "Shadow Color");
    c.u.color.value = c.u.color.defaultValue = Pixel8{255, 1, 2, 3};
    EXPECT_TRUE(s.append(c).ok());
    EXPECT_TRUE(s.append(slider("Opacity", 0.5, 0, 1, true)).ok());
    ParamRecord p = def(ParamTypePoint, "Light Source");
    // A point's default is a percentage of the layer in 16.16 form, not a pixel position.
    p.u.point.xDefault = 25 << 16;
    p.u.point.yDefault = 75 << 16;
    EXPECT_TRUE(s.append(p).ok());
    char choices[] = "Regular|Glass Edge";
    ParamRecord m = def(ParamTypePopup, "Render");
    m.u.popup.value = m.u.popup.defaultValue = 1;
    m.u.popup.choiceCount = 2;
    m.u.popup.choiceNames = choices;
    m.flags = ParamFlagSupervise;
    EXPECT_TRUE(s.append(m).ok());
    choices[0] = 'X'; // the store must have copied the text during the call
    char label[] = "Shadow Only";
    ParamRecord b = def(ParamTypeCheckbox, " ");
    b.u.checkbox.labelText = label;
    EXPECT_TRUE(s.append(b).ok());
    label[0] = 'X';
    return s;
}

} // namespace

TEST(ParamStore, KeepsDefinitionsAndTheirTexts) {
    ParamStore s = sample();
    ASSERT_EQ(5u, s.size());
    const std::vector<ParamInfo> all = s.list();
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(int32_t(i + 1), all[i].index); // numbered in arrival order
    }
    EXPECT_EQ((std::vector<std::string>{"Regular", "Glass Edge"}), all[3].choices);
    EXPECT_EQ(ParamFlagSupervise, all[3].flags);
    // The record's text pointer belongs to the caller and may dangle after append, so the stored
    // definition drops it and the copied choices take its place.
    EXPECT_EQ(nullptr, all[3].definition.u.popup.choiceNames);
    EXPECT_EQ("Shadow Only", all[4].label);
    EXPECT_EQ(" ", all[4].name);
    EXPECT_TRUE(all[1].percent);
    EXPECT_DOUBLE_EQ(1.0, all[1].validMax);
    ASSERT_TRUE(s.find("Shadow Only")); // a blank name is found by its label
    EXPECT_EQ(5, s.find("Shadow Only")->index);
    EXPECT_EQ(2, s.find("Opacity")->index);
    EXPECT_FALSE(s.find("Nothing"));
    EXPECT_FALSE(s.find(0));
    EXPECT_FALSE(s.find(6));
}

TEST(ParamStore, RefusesMalformedDefinitions) {
    char two[] = "A|B";
    struct Case {
        const char* what;
        ParamRecord record;
    } cases[] = {
        {"layer type", def(ParamTypeLayer, "L")},
        {"unknown type", def(3, "U")},
        {"default above range", slider("S", 2, 0, 1)},
        {"inverted range", slider("S", 0, 1, 0)},
        {"popup without text", def(ParamTypePopup, "P")},
        {"popup count mismatch", def(ParamTypePopup, "P")},
        {"popup default 0", def(ParamTypePopup, "P")},
        {"unterminated name", def(ParamTypeColor, "N")},
    };
    // The last three cases are completed by position, so the order of the table matters. Case 5
    // claims 3 choices for a text with 2, case 6 keeps the zeroed default although choices start
    // at 1, and case 7 fills the name to its last byte and leaves no terminator.
    cases[5].record.u.popup.choiceNames = two;
    cases[5].record.u.popup.choiceCount = 3;
    cases[5].record.u.popup.defaultValue = cases[5].record.u.popup.value = 1;
    cases[6].record.u.popup.choiceNames = two;
    cases[6].record.u.popup.choiceCount = 2;
    std::memset(cases[7].record.name, 'n', sizeof cases[7].record.name);
    for (Case& c : cases) {
        ParamStore s;
        const Status st = s.append(c.record);
        EXPECT_EQ(ErrBadCallbackParam, st.code) << c.what;
        // A refused definition must leave nothing behind, or the parameters after it would get
        // shifted numbers.
        EXPECT_EQ(0u, s.size()) << c.what;
    }
    ParamStore full;
    for (int i = 0; i < ParamStore::kMaxParams; ++i) {
        // The repeated name is accepted, so names need not be unique; only the count stops the
        // next append.
        ASSERT_TRUE(full.append(def(ParamTypeColor, "C")).ok());
    }
    EXPECT_EQ(ErrBadCallbackParam, full.append(def(ParamTypeColor, "C")).code);
}

TEST(ParamStore, ValuesAreCheckedAgainstTheirAcceptedRange) {
    struct Case {
        int32_t index;
        ParamValue value;
        bool ok;
        const char* inMessage;
    } cases[] = {
        {2, 0.0, true, ""},
        {2, 1.0, true, ""},
        {2, 1.0001, false, "0 to 1 (0 % to 100 %)"},
        {2, -0.01, false, "Opacity"},
        {2, std::nan(""), false, "accepted range"},
        {4, int32_t(2), true, ""},
        {4, int32_t(3), false, "1 to 2"},
        {4, int32_t(0), false, "1 to 2"},
        {5, true, true, ""},
        {1, Pixel8{0, 9, 9, 9}, true, ""},
        {3, PointValue{-500, 1e4}, true, ""}, // points may leave the layer
        {2, int32_t(1), false, "a slider, not a popup"},
        {5, 0.5, false, "Shadow Only is a checkbox"},
        {6, true, false, "no parameter 6"},
        {2, ParamValue{}, false, "no value"},
    };
    // Both ends of a range are accepted. NaN compares false with everything, so a check that only
    // looked for values below or above the range would let it through. Each case starts from a
    // fresh store.
    for (const Case& c : cases) {
        ParamStore s = sample();
        const std::vector<ParamInfo> before = s.list();
        const Status st = s.set(c.index, c.value);
        EXPECT_EQ(c.ok, st.ok()) << c.index << " " << st.message;
        EXPECT_NE(std::string::npos, st.message.find(c.inMessage)) << st.message;
        if (c.ok) {
            EXPECT_EQ(c.value, s.find(c.index)->value);
        } else if (c.index <= int32_t(before.size())) {
            // A refused value must leave the old one in place. Index 6 has no parameter to compare
            // and is skipped by the condition above.
            EXPECT_EQ(before[size_t(c.index - 1)].value, s.find(c.index)->value);
        }
    }
    ParamStore s = sample();
    // 0x10000 is 1.0, the top of the range, so 0x10001 is the smallest raw step beyond it.
    EXPECT_FALSE(s.setSliderRaw(2, 0x10001).ok());
    EXPECT_TRUE(s.setSliderRaw(2, 0x10000).ok());
    EXPECT_EQ(0x10000, *s.sliderRaw(2));
    s.resetToDefaults();
    EXPECT_EQ(0x8000, *s.sliderRaw(2));
}

TEST(ParamStore, PointDefaultIsAPercentOfTheLayerAndScalesWithTheRender) {
    ParamStore s = sample();
    s.setLayerSize(200, 40);
    EXPECT_EQ((PointValue{50, 30}), *s.point(3)); // 25 % of 200, 75 % of 40
    // Records for another layer size use that size; the scale multiplies the pixels.
    auto r = s.records(400, 100, Rational{1, 2}, Rational{1, 4});
    EXPECT_EQ(Fixed(50 * 65536), r[3].u.point.x);    // 100 * 1/2
    EXPECT_EQ(Fixed(18.75 * 65536), r[3].u.point.y); // 75 * 1/4
    EXPECT_EQ(ParamTypeLayer, r[0].paramType);
    EXPECT_EQ(0x8000, r[2].u.slider.value);
    EXPECT_EQ(1, r[4].u.popup.value);
    EXPECT_EQ(nullptr, r[4].u.popup.choiceNames);
    ASSERT_TRUE(s.setPoint(3, {10.5, -3}).ok());
    s.setLayerSize(1000, 1000); // an explicit point no longer follows the layer
    EXPECT_EQ((PointValue{10.5, -3}), *s.point(3));
    r = s.records(1000, 1000, Rational{2, 3}, Rational{1, 1});
    // 10.5 * 2/3 = 7 exactly. The scale applies to an explicit point as well, although the layer
    // size no longer does.
    EXPECT_EQ(Fixed(7 * 65536), r[3].u.point.x);
    EXPECT_EQ(Fixed(-3 * 65536), r[3].u.point.y);
    // The default is still worked out from the layer size, 25 % and 75 % of 1000, even though the
    // current value is now fixed.
    EXPECT_EQ((PointValue{250, 750}), std::get<PointValue>(s.find(3)->defaultValue));
}

TEST(ParamStore, UiFlagsChangeOnlyThroughUpdate) {
    ParamStore s = sample();
    EXPECT_TRUE(s.updateUi(2, UiFlagDisabled).ok());
    EXPECT_EQ(UiFlagDisabled, s.find(2)->uiFlags);
    // The new flags must reach the records handed to the effect, not only the listing. Index 0 is
    // the layer and 6 is past the end, so neither can be updated.
    EXPECT_EQ(UiFlagDisabled, s.records(1, 1)[2].uiFlags);
    EXPECT_FALSE(s.updateUi(0, 0).ok());
    EXPECT_FALSE(s.updateUi(6, 0).ok());
}
