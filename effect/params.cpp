/*
 * Registers the effect's parameters with the host and keeps one control's enabled state in step
 * with the Render popup. ParamsSetup fills a single scratch record again and again: Begin writes
 * the identity, a type-specific part follows, and Add hands the record to the host. A failing Add
 * ends the setup at once with the host's error. UpdateColorInfluenceUi later reads the current
 * popup value and pushes a changed copy of the Color Influence record through a host suite.
 */
#include "effect/params.h"

#include <string.h>

#include "host/dispatch.h"
#include "strings/string_table.h"

namespace {

// 1.0 in 16.16 fixed point, so 25 * kOne is 25.0 and kOne / 2 is 0.5.
constexpr Fixed kOne = 0x10000;

// Leaves flags and uiFlags alone, so a caller may set them before or after this call, and whatever
// they held carries over into the next definition unless cleared.
void Begin(EffectInput* in, ParamRecord& def, ParamIndex index, ParamType type, StringId name) {
    def.id = index;
    def.paramType = type;
    CopyParamName(in->utilities, def.name, FetchString(in, name));
}

// The starting value doubles as the default, and both ranges begin at 0. sliderMax may be smaller
// than validMax: Projection Distance accepts values up to 100 while its slider track ends at 50.
void SetSlider(FixedSliderPart& s, Fixed value, Fixed validMax, Fixed sliderMax,
               int16_t displayFlags) {
    s.value = value;
    s.valueStr[0] = '\0';
    s.valueDesc[0] = '\0';
    s.validMin = 0;
    s.validMax = validMax;
    s.sliderMin = 0;
    s.sliderMax = sliderMax;
    s.defaultValue = value;
    s.precision = 1;
    s.displayFlags = displayFlags;
}

void SetCheckbox(EffectInput* in, CheckboxPart& c, StringId label) {
    c.value = 0;
    c.defaultValue = 0;
    c.labelText = FetchString(in, label);
}

// Appends, so the position in the params array follows the order of these calls. Moving a block in
// ParamsSetup without renumbering ParamIndex would make params[...] lookups read the wrong
// parameter.
int32_t Add(EffectInput* in, const ParamRecord& def) {
    return in->interaction.addParam(in->effectRef, ParamIndexAppend, &def);
}

} // namespace

int32_t ParamsSetup(EffectInput* in, EffectOutput* out) {
    int32_t err = ErrNone;
    // One scratch record, reused: each definition fills every field of its own type, so what
    // the previous one left lies only where the new type does not read.
    ParamRecord def;
    memset(&def, 0, sizeof def);

    Begin(in, def, ParamShadowColor, ParamTypeColor, StrShadowColorName);
    def.u.color.value = Pixel8{255, 0, 0, 0};
    def.u.color.defaultValue = Pixel8{255, 0, 0, 0};
    if ((err = Add(in, def)) != ErrNone) {
        return err;
    }

    Begin(in, def, ParamOpacity, ParamTypeFixedSlider, StrOpacityName);
    // Percent sliders store a fraction: 0.5 stands for 50 percent, and the maximum of 1.0 for 100.
    SetSlider(def.u.slider, kOne / 2, kOne, kOne, DisplayFlagPercent);
    if ((err = Add(in, def)) != ErrNone) {
        return err;
    }

    Begin(in, def, ParamLightSource, ParamTypePoint, StrLightSourceName);
    def.u.point.x = 25 * kOne;
    def.u.point.y = 25 * kOne;
    // Leaves the light free to lie outside the layer, a case FrameSetup's bounds allow for.
    def.u.point.restrictBounds = 0;
    def.u.point.xDefault = 25 * kOne; // percent of the layer's width
    def.u.point.yDefault = 25 * kOne;
    if ((err = Add(in, def)) != ErrNone) {
        return err;
    }

    Begin(in, def, ParamProjectionDistance, ParamTypeFixedSlider, StrProjectionDistanceName);
    SetSlider(def.u.slider, 10 * kOne, 100 * kOne, 50 * kOne, 0);
    if ((err = Add(in, def)) != ErrNone) {
        return err;
    }

    Begin(in, def, ParamSoftness, ParamTypeFixedSlider, StrSoftnessName);
    SetSlider(def.u.slider, 0, 100 * kOne, 50 * kOne, 0);
    if ((err = Add(in, def)) != ErrNone) {
        return err;
    }

    // Supervision asks the host to report changes of this popup, which is what lets
    // UpdateColorInfluenceUi follow it.
    def.flags = ParamFlagSupervise;
    Begin(in, def, ParamRender, ParamTypePopup, StrRenderName);
    def.u.popup.value = static_cast<int32_t>(RenderMode::Regular);
    def.u.popup.choiceCount = 2;
    def.u.popup.defaultValue = static_cast<int16_t>(RenderMode::Regular);
    def.u.popup.choiceNames = FetchString(in, StrRenderChoices);
    if ((err = Add(in, def)) != ErrNone) {
        return err;
    }

    // Wipes the popup's leftovers, including its supervise flag, before the next flags are set.
    memset(&def, 0, sizeof def);
    def.flags = ParamFlagStartCollapsed;
    def.uiFlags = UiFlagDisabled; // Render starts as Regular, which has no colour influence
    Begin(in, def, ParamColorInfluence, ParamTypeFixedSlider, StrColorInfluenceName);
    SetSlider(def.u.slider, kOne, 2 * kOne, kOne, DisplayFlagPercent);
    if ((err = Add(in, def)) != ErrNone) {
        return err;
    }

    // Without this wipe, Shadow Only and Resize Layer would inherit the collapsed and disabled
    // flags of Color Influence.
    memset(&def, 0, sizeof def);
    Begin(in, def, ParamShadowOnly, ParamTypeCheckbox, StrShadowOnlyName);
    SetCheckbox(in, def.u.checkbox, StrShadowOnlyLabel);
    if ((err = Add(in, def)) != ErrNone) {
        return err;
    }

    Begin(in, def, ParamResizeLayer, ParamTypeCheckbox, StrResizeLayerName);
    SetCheckbox(in, def.u.checkbox, StrResizeLayerLabel);
    if ((err = Add(in, def)) != ErrNone) {
        return err;
    }

    // Reached once all additions have succeeded; the count of 10 includes the input layer, which
    // is not added here.
    out->paramCount = ParamCount;
    return ErrNone;
}

int32_t UpdateColorInfluenceUi(EffectInput* in, EffectOutput* out, ParamRecord* params[]) {
    const int32_t render = params[ParamRender]->u.popup.value;

    const char* acquireMessage = FetchString(in, StrSuiteAcquireFailed);
    const void* suite = nullptr;
    if (AcquireSuiteOrReport(in, out, kParamUtilsSuiteName, kParamUtilsSuiteVersion, acquireMessage,
                             &suite) == ErrNone &&
        suite != nullptr) {
        // Edits a copy, so the host's own record stays untouched. A Render value matching neither
        // mode passes the existing uiFlags on unchanged.
        ParamRecord copy = *params[ParamColorInfluence];
        if (render == static_cast<int32_t>(RenderMode::Regular)) {
            copy.uiFlags = UiFlagDisabled;
        } else if (render == static_cast<int32_t>(RenderMode::GlassEdge)) {
            copy.uiFlags = 0;
        }
        static_cast<const ParamUtilsSuite*>(suite)->updateParamUi(in->effectRef,
                                                                  ParamColorInfluence, &copy);
    }

    const char* releaseMessage = FetchString(in, StrSuiteReleaseFailed);
    ReleaseSuiteOrReport(in, out, kParamUtilsSuiteName, kParamUtilsSuiteVersion, releaseMessage);
    // Combined with OR so that flags already set in outFlags survive.
    out->outFlags |= OutFlagRefreshUi;
    return ErrNone;
}
