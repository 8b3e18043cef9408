// A small effect for the host's tests, written the way an effect is: records and the host's
// services only. It registers a string table, keeps its token in a global-data handle, defines
// five parameters and renders the layer into a grown output with the services a real effect
// uses (fill, iterate with subpixelSample, and with Soft on newWorld, copy, blur, disposeWorld).
//
// Parameters: 1 Tint (colour, marks the Marker point), 2 Grow (slider 0..8 pixels at full
// scale, default 2), 3 Marker (point, default 50 % / 25 %), 4 Mode (popup One|Two|Three,
// supervised; Mode 2 enables Grow's control), 5 Soft (checkbox).
#pragma once

#include <math.h>
#include <string.h>

#include "abi/interface.h"

// Checkboxes defined after Soft: a host must take as many parameters as an effect defines.
#ifndef TEST_EFFECT_EXTRA_PARAMS
#define TEST_EFFECT_EXTRA_PARAMS 0
#endif

namespace test_effect {

// These values are indexes into params[], where 0 is the input layer, so they start at 1 and must
// follow the order of the add calls in paramsSetup. With two extra checkboxes, Defined is 5 + 2 =
// 7.
enum : int32_t { Tint = 1, Grow, Marker, Mode, Soft, Defined = Soft + TEST_EFFECT_EXTRA_PARAMS };

// An entry's position is the id passed to text(), so new strings go just before the null
// terminator. The count of 9 in kTable includes that terminator.
inline StringTableEntry kEntries[] = {
    {"$$$/Test/LStr/0000=Tester v%ld.%ld", {0, 0, 0}},
    {"$$$/Test/LStr/0001=Tint", {0, 0, 0}},
    {"$$$/Test/LStr/0002=Grow", {0, 0, 0}},
    {"$$$/Test/LStr/0003=Marker", {0, 0, 0}},
    {"$$$/Test/LStr/0004=Mode", {0, 0, 0}},
    {"$$$/Test/LStr/0005=One|Two|Three", {0, 0, 0}},
    {"$$$/Test/LStr/0006= ", {0, 0, 0}},
    {"$$$/Test/LStr/0007=Soft", {0, 0, 0}},
    {nullptr, {-1, -1, 0}},
};
inline StringTableDescriptor kTable{"TEST_Table", 9, kEntries, 0};

// Valid only between globalSetup and globalSetdown, since it reads the pointer stored in the
// global-data handle without a null check.
inline void* token(EffectInput* in) {
    return *reinterpret_cast<void**>(*in->globalData);
}

inline const char* text(EffectInput* in, int32_t id) {
    return in->interaction.getString(token(in), id, 0, 0);
}

// slot goes in as the address of kTable, and what it holds after registration is kept as the token
// that text() needs. The handle's 8 bytes hold that one pointer.
inline int32_t globalSetup(EffectInput* in, EffectOutput* out) {
    void* slot = &kTable;
    int32_t err = in->interaction.registerStrings(&slot, StringServiceMagic);
    Handle h = nullptr;
    if (err == 0) {
        h = in->utilities->newHandle(8);
        if (h == nullptr) {
            err = ErrOutOfMemory;
        }
    }
    // Reached when either step failed. If only the allocation failed, the strings are already
    // registered and have to be released here, because no handle exists to carry the token to
    // globalSetdown.
    if (err != 0) {
        if (slot != nullptr) {
            in->interaction.releaseStrings(&slot);
        }
        out->outFlags |= OutFlagDisplayErrorMessage;
        in->utilities->copyString(out->returnMessage, "Tester could not start.");
        return err;
    }
    *reinterpret_cast<void**>(*h) = slot;
    out->globalData = in->globalData = h;
    out->version = 0x10000;
    out->outFlags |= OutFlagExpandsBuffer;
    out->outFlags2 |= OutFlag2ThreadedRender;
    return 0;
}

// The token lives inside the handle, so it is read before the handle is disposed.
inline int32_t globalSetdown(EffectInput* in, EffectOutput* out) {
    void* slot = token(in);
    in->interaction.releaseStrings(&slot);
    in->utilities->disposeHandle(in->globalData);
    out->globalData = in->globalData = nullptr;
    return 0;
}

// The format in string 0 uses %ld, hence the long arguments; the result is "Tester v2.5".
inline int32_t about(EffectInput* in, EffectOutput* out) {
    return in->utilities->formatString(out->returnMessage, text(in, 0), 2L, 5L);
}

// Fills one record r over and over: the fields are set first, then add() submits and clears it. It
// needs the string table, so globalSetup must have run.
inline int32_t paramsSetup(EffectInput* in, EffectOutput* out) {
    ParamRecord r;
    int32_t err = 0;
    // The first error sticks: later calls still fill the record but no longer reach addParam. The
    // memset keeps one parameter's flags and values from leaking into the next.
    auto add = [&](int32_t id, int32_t type, int32_t nameId) {
        r.id = id;
        r.paramType = type;
        in->utilities->copyString(r.name, text(in, nameId));
        if (err == 0) {
            err = in->interaction.addParam(in->effectRef, ParamIndexAppend, &r);
        }
        memset(&r, 0, sizeof r);
    };
    memset(&r, 0, sizeof r);
    r.u.color.value = r.u.color.defaultValue = Pixel8{255, 255, 0, 0};
    add(Tint, ParamTypeColor, 1);
    FixedSliderPart& s = r.u.slider;
    // Slider values are 16.16 fixed point, so 2 << 16 means 2 pixels.
    s.value = s.defaultValue = 2 << 16;
    s.validMax = 8 << 16;
    s.sliderMax = 4 << 16;
    s.precision = 1;
    // Grow starts disabled to agree with Mode's default of 1; changed() enables it when Mode
    // becomes 2.
    r.uiFlags = UiFlagDisabled;
    add(Grow, ParamTypeFixedSlider, 2);
    r.u.point.xDefault = 50 << 16;
    r.u.point.yDefault = 25 << 16;
    add(Marker, ParamTypePoint, 3);
    r.u.popup.value = r.u.popup.defaultValue = 1;
    r.u.popup.choiceCount = 3;
    r.u.popup.choiceNames = text(in, 5);
    r.flags = ParamFlagSupervise;
    add(Mode, ParamTypePopup, 4);
    r.u.checkbox.labelText = text(in, 7);
    // String 6 is a single space, so the parameter's name is blank and the word "Soft" comes from
    // labelText.
    add(Soft, ParamTypeCheckbox, 6);
    // Defaults alternate with the id: 6 is off, 7 is on. With no extra parameters the loop doesn't
    // run.
    for (int32_t id = Soft + 1; id <= Defined; ++id) {
        r.u.checkbox.value = r.u.checkbox.defaultValue = uint8_t(id & 1);
        add(id, ParamTypeCheckbox, 7);
    }
    if (err == 0) {
        // The extra one counts the input layer at index 0, giving 6 without extra checkboxes.
        out->paramCount = Defined + 1;
    }
    return err;
}

// Without the suite it returns 0, so a host lacking it sees no error and Grow's control just stays
// as it was.
inline int32_t changed(EffectInput* in, ParamRecord* params[]) {
    const void* suite = nullptr;
    if (in->suiteBroker == nullptr ||
        in->suiteBroker->acquireSuite(kParamUtilsSuiteName, kParamUtilsSuiteVersion, &suite) != 0 ||
        suite == nullptr) {
        return 0;
    }
    // Editing a copy leaves the host's own parameter record untouched.
    ParamRecord copy = *params[Grow];
    copy.uiFlags = params[Mode]->u.popup.value == 2 ? 0u : uint32_t(UiFlagDisabled);
    static_cast<const ParamUtilsSuite*>(suite)->updateParamUi(in->effectRef, Grow, &copy);
    in->suiteBroker->releaseSuite(kParamUtilsSuiteName, kParamUtilsSuiteVersion);
    return 0;
}

// Converts Grow from full-scale pixels to whole pixels at the current resolution, rounding down. A
// value of 3 at a downsample of 1/2 gives 1.5, so 1.
inline int32_t pad(EffectInput* in, ParamRecord* params[], bool vertical) {
    const Rational r = vertical ? in->downsampleY : in->downsampleX;
    return int32_t(floor(double(r.num) / double(r.den) * params[Grow]->u.slider.value / 65536.0));
}

// The padding goes on both sides, and the origin tells where the layer's corner sits in the
// output. A 100 x 80 layer with Grow 2 at full scale gives origin 2, 2 and size 104 x 84.
inline int32_t frameSetup(EffectInput* in, EffectOutput* out, ParamRecord* params[]) {
    const LayerImage& layer = params[0]->u.layer.value;
    out->originX = pad(in, params, false);
    out->originY = pad(in, params, true);
    out->width = layer.width + 2 * out->originX;
    out->height = layer.height + 2 * out->originY;
    return 0;
}

struct Context {
    EffectInput* in;
    SamplingParams sampling;
    int32_t originX, originY;
};

// Maps an output pixel back to layer coordinates in 16.16 fixed point. With origin 2, output x 2
// samples layer x 0, while x 0 samples -2, outside the layer. The source pixel argument is ignored
// because sampling reads from c->sampling.
inline int32_t samplePixel(void* refcon, int32_t x, int32_t y, Pixel8*, Pixel8* dst) {
    auto* c = static_cast<Context*>(refcon);
    return c->in->utilities->subpixelSample(c->in->effectRef, (x - c->originX) * 65536,
                                            (y - c->originY) * 65536, &c->sampling, dst);
}

inline int32_t render(EffectInput* in, EffectOutput* out, ParamRecord* params[],
                      LayerImage* output) {
    HostUtilities* u = in->utilities;
    LayerImage* layer = &params[0]->u.layer.value;
    int32_t err = u->fill(in->effectRef, nullptr, nullptr, output);
    // Sampling starts on the unblurred layer and switches to the soft copy only when Soft is
    // checked.
    Context c{in, {layer, {0, 0, 0, 0}}, in->outputOriginX, in->outputOriginY};
    LayerImage soft;
    memset(&soft, 0, sizeof soft);
    const bool blurred = params[Soft]->u.checkbox.value != 0;
    if (err == 0 && blurred) {
        // The blur works in place, so it needs a copy to keep the input layer unchanged. On
        // failure the function returns at once, since there is no world to dispose.
        err = u->newWorld(in->effectRef, layer->width, layer->height, 0, &soft);
        if (err != 0) {
            return err;
        }
        err = u->copy(in->effectRef, layer, &soft, nullptr, nullptr);
        HostCallbackFn fn = nullptr;
        if (err == 0) {
            err = u->getCallbackAddr(in->effectRef, in->quality, TransferModeFlagsPlain,
                                     CallbackIdFastBlur, &fn);
        }
        // The two passes run on the same world, so the vertical one blurs the horizontal result.
        // Each is skipped once err is set, which also keeps fn from being called when its lookup
        // failed.
        const BlurStage h{0, 1, 2}, v{1, 2, 2};
        if (err == 0) {
            err = reinterpret_cast<HostFastBlur>(fn)(in, out, 1.5, &h,
                                                     BlurChannelsAll | BlurFlagHorizontal, &soft);
        }
        if (err == 0) {
            err = reinterpret_cast<HostFastBlur>(fn)(in, out, 1.5, &v,
                                                     BlurChannelsAll | BlurFlagVertical, &soft);
        }
        // The copy has the layer's size, so samplePixel's coordinates hold for either source.
        c.sampling.sourceImage = &soft;
    }
    if (err == 0) {
        err =
            u->iterate(in, 0, int16_t(output->height), nullptr, nullptr, &c, &samplePixel, output);
    }
    if (err == 0) {
        // The marker: one pixel of Tint where the Marker point falls in the output.
        const int32_t mx = params[Marker]->u.point.x / 65536 + in->outputOriginX;
        const int32_t my = params[Marker]->u.point.y / 65536 + in->outputOriginY;
        // The point can lie outside the output; then no marker is drawn and that is no error.
        if (mx >= 0 && my >= 0 && mx < output->width && my < output->height) {
            // The right and bottom edges are exclusive, so a marker at 5, 3 gives 5, 3, 6, 4, a
            // single pixel.
            const Rect dot{mx, my, mx + 1, my + 1};
            err = u->fill(in->effectRef, &params[Tint]->u.color.value, &dot, output);
        }
    }
    // Later errors fall through to here instead of returning, so the world is released on those
    // paths too.
    if (blurred) {
        u->disposeWorld(in->effectRef, &soft);
    }
    return err;
}

// Commands without a case return 0, so the host sees them as handled. Only Render uses the output
// image.
inline int32_t filterMain(HostCommand cmd, EffectInput* in, EffectOutput* out,
                          ParamRecord* params[], LayerImage* output) {
    switch (cmd) {
    case HostCommand::About:
        return about(in, out);
    case HostCommand::GlobalSetup:
        return globalSetup(in, out);
    case HostCommand::GlobalSetdown:
        return globalSetdown(in, out);
    case HostCommand::ParamsSetup:
        return paramsSetup(in, out);
    case HostCommand::FrameSetup:
        return frameSetup(in, out, params);
    case HostCommand::Render:
        return render(in, out, params, output);
    case HostCommand::UserChangedParam:
    case HostCommand::UpdateParamsUi:
        return changed(in, params);
    default:
        return 0;
    }
}

// The defaults describe the valid effect; a faulty variant overrides just the argument it wants
// wrong. The host's result is passed back unchanged.
inline int32_t announce(void* ref, RegisterEffectFn reg, int32_t kind = EffectKindEffect,
                        const char* entryName = "FilterMain",
                        int32_t versionMajor = InterfaceVersionMajor) {
    return reg(ref, "$$$/Test/Name=Tester", "TEST Tester", "$$$/Test/Category=Testing", entryName,
               kind, versionMajor, InterfaceVersionMinor, 0);
}

} // namespace test_effect
