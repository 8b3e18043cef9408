// The nine definitions as the host receives them, and the Color Influence UI rule.
#include <cstring>

#include "host_fixture.h"
#include "obscurandelle/param_index.h"

namespace {

using namespace fixture;

// One expected definition. Slider ranges are in plain units, so 100 here stands for a stored
// 0x640000; for other types the range, precision and percent fields are unused fillers.
struct Definition {
    int32_t index;
    ParamType type;
    const char* name;
    uint32_t flags, uiFlags;
    double validMin, validMax, sliderMin, sliderMax;
    int32_t precision;
    bool percent;
};

// Compares the host's parameter list field by field, then the recorded AddParam calls, so that
// both the outcome and the registration order are pinned.
TEST(ParamsSetup, DefinesTheNineParametersInOrder) {
    InstancePtr inst = Started(Recording());
    ASSERT_TRUE(inst);
    const Definition expected[] = {
        {1, ParamTypeColor, "Shadow Color", 0, 0, 0, 0, 0, 0, 0, false},
        {2, ParamTypeFixedSlider, "Opacity", 0, 0, 0, 1, 0, 1, 1, true},
        {3, ParamTypePoint, "Light Source", 0, 0, 0, 0, 0, 0, 0, false},
        {4, ParamTypeFixedSlider, "Projection Distance", 0, 0, 0, 100, 0, 50, 1, false},
        {5, ParamTypeFixedSlider, "Softness", 0, 0, 0, 100, 0, 50, 1, false},
        {6, ParamTypePopup, "Render", ParamFlagSupervise, 0, 0, 0, 0, 0, 0, false},
        {7, ParamTypeFixedSlider, "Color Influence", ParamFlagStartCollapsed, UiFlagDisabled, 0, 2,
         0, 1, 1, true},
        {8, ParamTypeCheckbox, " ", 0, 0, 0, 0, 0, 0, 0, false},
        {9, ParamTypeCheckbox, " ", 0, 0, 0, 0, 0, 0, 0, false},
    };
    const auto params = inst->params().list();
    ASSERT_EQ(9u, params.size());
    for (const Definition& d : expected) {
        // The list leaves out the input layer, which is parameter 0, so parameter 1 is at position
        // 0.
        const ParamInfo& p = params[d.index - 1];
        SCOPED_TRACE(d.name);
        EXPECT_EQ(d.index, p.index);
        EXPECT_EQ(d.index, p.definition.id);
        EXPECT_EQ(d.type, p.type);
        EXPECT_EQ(d.name, p.name);
        EXPECT_EQ(d.flags, p.definition.flags);
        EXPECT_EQ(d.uiFlags, p.definition.uiFlags);
        EXPECT_EQ(0, p.definition.uiWidth);
        EXPECT_EQ(0, p.definition.uiHeight);
        // Other types keep their settings in different members of the union, so the slider fields
        // are read for sliders only.
        if (d.type == ParamTypeFixedSlider) {
            EXPECT_EQ(d.validMin, p.validMin);
            EXPECT_EQ(d.validMax, p.validMax);
            EXPECT_EQ(d.sliderMin, p.sliderMin);
            EXPECT_EQ(d.sliderMax, p.sliderMax);
            EXPECT_EQ(d.precision, p.precision);
            EXPECT_EQ(d.percent, p.percent);
            EXPECT_STREQ("", p.definition.u.slider.valueStr);
            EXPECT_STREQ("", p.definition.u.slider.valueDesc);
        }
    }
    // Every addParam call appends.
    const auto adds = CallsOf(*inst, Service::AddParam);
    ASSERT_EQ(9u, adds.size());
    for (size_t i = 0; i < adds.size(); ++i) {
        // An index of -1 asks the host to append, which makes the call order decide the final
        // index.
        EXPECT_EQ(-1, IntArg(adds[i], "index"));
        // Ids run from 1 in call order, the same as the final indices.
        EXPECT_EQ(int64_t(i + 1), IntArg(adds[i], "id"));
    }
}

TEST(ParamsSetup, ValuesAndDefaultsAreTheRegisteredOnes) {
    InstancePtr inst = Started();
    ASSERT_TRUE(inst);
    const auto p = inst->params().list();
    const ColorPart& colour = p[0].definition.u.color;
    EXPECT_EQ((Pixel8{255, 0, 0, 0}), colour.value);
    EXPECT_EQ((Pixel8{255, 0, 0, 0}), colour.defaultValue);
    const FixedSliderPart& opacity = p[1].definition.u.slider;
    EXPECT_EQ(0x8000, opacity.value);
    EXPECT_EQ(0x8000, opacity.defaultValue);
    EXPECT_EQ(0x10000, opacity.validMax);
    EXPECT_EQ(DisplayFlagPercent, opacity.displayFlags);
    const PointPart& light = p[2].definition.u.point;
    // 0x190000 is 25.0, a percentage of the layer and not a pixel position.
    EXPECT_EQ(0x190000, light.xDefault);
    EXPECT_EQ(0x190000, light.yDefault);
    EXPECT_EQ(0, light.restrictBounds);
    EXPECT_EQ(25.0, p[2].xDefaultPercent);
    EXPECT_EQ(0xA0000, p[3].definition.u.slider.defaultValue);
    EXPECT_EQ(0x640000, p[3].definition.u.slider.validMax);
    EXPECT_EQ(0x320000, p[3].definition.u.slider.sliderMax);
    EXPECT_EQ(0, p[4].definition.u.slider.defaultValue);
    const PopupPart& render = p[5].definition.u.popup;
    EXPECT_EQ(1, render.value);
    EXPECT_EQ(1, render.defaultValue);
    EXPECT_EQ(2, render.choiceCount);
    EXPECT_EQ((std::vector<std::string>{"Regular", "Glass Edge"}), p[5].choices);
    EXPECT_EQ(0x10000, p[6].definition.u.slider.value);
    EXPECT_EQ(0x20000, p[6].definition.u.slider.validMax);
    EXPECT_EQ("Shadow Only", p[7].label);
    EXPECT_EQ("Resize Layer", p[8].label);
    EXPECT_EQ(0, p[7].definition.u.checkbox.defaultValue);
    EXPECT_EQ(0, p[8].definition.u.checkbox.value);
    // The point's default is a percentage of the layer, in pixels.
    ParamStore& store = inst->params();
    // 25% of 200 is 50 and 25% of 80 is 20. The unequal sides would reveal swapped axes.
    store.setLayerSize(200, 80);
    EXPECT_EQ((PointValue{50, 20}), *store.point(ParamLightSource));
}

// Refuses each of the nine definitions in turn. The call count must equal the position of the
// refused one, which proves that the handler stops there and does not try the rest.
TEST(ParamsSetup, ARefusedDefinitionEndsTheHandlerWithItsCode) {
    for (uint64_t nth = 1; nth <= 9; ++nth) {
        InstancePtr inst = Load(Recording());
        ASSERT_TRUE(inst);
        ASSERT_TRUE(inst->globalSetup().ok());
        inst->setFaults({FaultPlan{Service::AddParam, nth, ErrOutOfMemory}});
        CallRecords r = inst->prepareRecords();
        // -3 is a marker: the parameter count may be written only after the definitions have all
        // been accepted.
        r.out.paramCount = -3;
        EXPECT_EQ(ErrOutOfMemory, inst->rawCall(uint32_t(HostCommand::ParamsSetup), r)) << nth;
        EXPECT_EQ(nth, inst->calls(Service::AddParam));
        EXPECT_EQ(-3, r.out.paramCount) << nth;
        EXPECT_EQ(0u, r.out.outFlags & OutFlagDisplayErrorMessage) << nth;
    }
}

TEST(ParamsSetup, ReportsTenParametersAndFetchesEachTextOnce) {
    InstancePtr inst = Load(Recording());
    ASSERT_TRUE(inst);
    ASSERT_TRUE(inst->globalSetup().ok());
    // Drops the calls made by global set-up, so the ids below belong to this command alone.
    inst->clearRecords();
    CallRecords r = inst->prepareRecords();
    ASSERT_EQ(ErrNone, inst->rawCall(uint32_t(HostCommand::ParamsSetup), r));
    // The nine registered parameters plus the input layer, for which the effect makes no AddParam
    // call.
    EXPECT_EQ(10, r.out.paramCount);
    std::vector<int64_t> ids;
    for (const CallRecord& c : CallsOf(*inst, Service::GetString)) {
        ids.push_back(IntArg(c, "id"));
    }
    // The exact list pins the order too, and a text fetched twice would show as a repeated id.
    EXPECT_EQ((std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}), ids);
}

// Color Influence follows Render; the suite is always given back.
struct UiCase {
    const char* what;
    int32_t render;
    uint32_t hostUiFlags;
    // False clears suiteBroker in the input record, so the effect has nothing to ask for the
    // suite.
    bool broker;
    std::vector<FaultPlan> faults;
    bool updated;
    // Compared only when updated is true; in the other rows the 0 has no meaning.
    uint32_t sentUiFlags;
    const char* message; // null: none
};

// Render 2 sends flags of 0 and Render 1 sends UiFlagDisabled alone, so the host's 0x21 is
// replaced and not merged. Another value, such as 3, sends back the host's 0x5 unchanged. Suite
// failures suppress the update and leave a message, yet the command still returns ErrNone.
TEST(UpdateColorInfluenceUi, FollowsTheRenderValue) {
    const UiCase cases[] = {
        {"glass edge enables", 2, UiFlagDisabled, true, {}, true, 0, nullptr},
        {"regular disables, dropping other bits", 1, 0x21, true, {}, true, UiFlagDisabled, nullptr},
        {"other values keep the host's flags", 3, 0x5, true, {}, true, 0x5, nullptr},
        {"no broker", 2, UiFlagDisabled, false, {}, false, 0, "Failed to release suite."},
        {"no suite",
         2,
         UiFlagDisabled,
         true,
         {FaultPlan{Service::AcquireSuite, 1, 516}},
         false,
         0,
         "Failed to acquire suite."},
        {"no suite and no text",
         2,
         UiFlagDisabled,
         true,
         {FaultPlan{Service::AcquireSuite, 1, 516},
          FaultPlan{Service::GetString, 1, ErrOutOfMemory}},
         false,
         0,
         "Not able to acquire VexoFX Suite."},
    };
    for (const UiCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Both commands must behave alike. Each run gets a fresh instance, so that records and the
        // call numbers in the fault plans do not carry over.
        for (uint32_t cmd :
             {uint32_t(HostCommand::UserChangedParam), uint32_t(HostCommand::UpdateParamsUi)}) {
            InstancePtr inst = Started(Recording());
            ASSERT_TRUE(inst);
            inst->clearRecords();
            // Set after start-up, which fetches texts itself; otherwise the fault on the first
            // GetString could hit one of those and not the suite message.
            inst->setFaults(c.faults);
            CallRecords r = inst->prepareRecords();
            r.params[ParamRender].u.popup.value = c.render;
            r.params[ParamColorInfluence].uiFlags = c.hostUiFlags;
            if (!c.broker) {
                r.in.suiteBroker = nullptr;
            }
            r.out.outFlags = 0;
            // Emptied along with the flags, so that a message found afterwards comes from this
            // call.
            r.out.returnMessage[0] = '\0';
            EXPECT_EQ(ErrNone, inst->rawCall(cmd, r));
            // A refresh is requested in all rows, even when the suite could not be used.
            EXPECT_TRUE(r.out.outFlags & OutFlagRefreshUi);
            const auto updates = CallsOf(*inst, Service::UpdateParamUi);
            ASSERT_EQ(c.updated ? 1u : 0u, updates.size());
            if (c.updated) {
                EXPECT_EQ(ParamColorInfluence, IntArg(updates[0], "index"));
                EXPECT_EQ(int64_t(c.sentUiFlags), IntArg(updates[0], "uiFlags"));
            }
            if (c.message != nullptr) {
                // Without a broker both acquiring and releasing fail, and the release text is the
                // one left. If the acquire text cannot be fetched either, a text built into the
                // effect takes its place.
                EXPECT_STREQ(c.message, r.out.returnMessage);
                EXPECT_TRUE(r.out.outFlags & OutFlagDisplayErrorMessage);
            } else {
                EXPECT_EQ(0u, r.out.outFlags & OutFlagDisplayErrorMessage);
            }
            // Both texts are fetched every time, the release one after the acquire.
            std::vector<int64_t> ids;
            for (const CallRecord& g : CallsOf(*inst, Service::GetString)) {
                ids.push_back(IntArg(g, "id"));
            }
            // 13 and 16 appear even in the rows that show no message, and a failed fetch of 13
            // must not prevent that of 16.
            EXPECT_EQ((std::vector<int64_t>{13, 16}), ids);
            // Release is called even after a failed acquire, so the count depends on the broker
            // and not on whether the suite was obtained.
            EXPECT_EQ(c.broker ? 1u : 0u, CallsOf(*inst, Service::ReleaseSuite).size());
            EXPECT_EQ(0, inst->held().suites);
        }
    }
}

// The same rule seen from the host: setParam has to reach the effect, and the effect's update has
// to reach the stored parameter. The control starts disabled because Render defaults to 1.
TEST(UpdateColorInfluenceUi, TheHostsControlFollowsThePopup) {
    InstancePtr inst = Started();
    ASSERT_TRUE(inst);
    EXPECT_EQ(UiFlagDisabled, inst->params().find(ParamColorInfluence)->uiFlags);
    ASSERT_TRUE(inst->setParam(ParamRender, int32_t{2}).ok());
    EXPECT_EQ(0u, inst->params().find(ParamColorInfluence)->uiFlags);
    // Going back checks that the flag is set again and that enabling was not a one-way change.
    ASSERT_TRUE(inst->setParam(ParamRender, int32_t{1}).ok());
    EXPECT_EQ(UiFlagDisabled, inst->params().find(ParamColorInfluence)->uiFlags);
}

} // namespace
