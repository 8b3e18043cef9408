// The services as the effect meets them: argument checks, conduct, faults and records. The test
// effect is linked in, and a hook lets a test run its own calls inside any command.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "layers.h"
#include "minihost/host.h"
#include "test_effect_core.h"

using namespace obs::minihost;

namespace {

// The arguments of one command, under one name for the hooks. The pointers are borrowed and good
// only until the command returns. layer() follows params[0], so it may be used only in a command
// that was given parameters.
struct Env {
    HostCommand cmd;
    EffectInput* in;
    EffectOutput* out;
    ParamRecord** params;
    LayerImage* output;
    HostUtilities* u() const { return in->utilities; }
    void* ref() const { return in->effectRef; }
    LayerImage* layer() const { return &params[0]->u.layer.value; }
};

// Returning a value replaces the test effect's own handling of the command.
using Hook = std::function<std::optional<int32_t>(Env&)>;
// It is global because the entry points are plain functions with no room for a test's state. Hooks
// mostly capture locals by reference, so it must be emptied before those locals go away.
Hook gHook;

// The hook runs first and sees the very records the effect would get. A value from it ends the
// command with that code; nullopt hands the command on, so a hook can also add calls to the
// effect's normal work.
int32_t hookedMain(HostCommand cmd, EffectInput* in, EffectOutput* out, ParamRecord* params[],
                   LayerImage* output) {
    if (gHook) {
        Env env{cmd, in, out, params, output};
        if (auto r = gHook(env)) {
            return *r;
        }
    }
    return test_effect::filterMain(cmd, in, out, params, output);
}

int32_t hookedEntry(void* ref, RegisterEffectFn reg) {
    return test_effect::announce(ref, reg);
}

// Writes alpha 1, so an iterate that ran although it should have been refused changes the bytes
// the tests compare. Its address also serves as a recognisable function pointer.
int32_t ret0(void*, int32_t, int32_t, Pixel8*, Pixel8* d) {
    d->alpha = 1;
    return 0;
}

// At 6x4 no channel wraps and no two pixels are equal; (2, 1), for example, is {102, 40, 30, 9}.
Image checker(int32_t w, int32_t h) {
    return obs::test::drawn(w, h, [](int32_t x, int32_t y) {
        return Pixel8{uint8_t(100 + x), uint8_t(x * 20), uint8_t(y * 30), 9};
    });
}

// Copies width * 4 bytes of each row and steps by rowBytes, so padding at the end of a row never
// takes part in a comparison.
std::vector<uint8_t> bytesOf(const LayerImage& img) {
    std::vector<uint8_t> out;
    for (int32_t y = 0; y < img.height; ++y) {
        const auto* row = reinterpret_cast<const uint8_t*>(img.data) + y * img.rowBytes;
        out.insert(out.end(), row, row + img.width * 4);
    }
    return out;
}

// Each test starts with a running instance made from default options, and calls make again when it
// needs others. The instance is a member and outlives TearDown, so the hook is dropped there and
// no later command can reach captures that are gone.
class Services : public ::testing::Test {
protected:
    void SetUp() override { make({}); }
    void TearDown() override { gHook = nullptr; }

    // Replaces the instance. The hook is emptied first, so neither the end of the old instance nor
    // the start of the new one runs a test's calls. The caps are low, 64 MiB in all and 1 MiB for
    // one handle, so that tests can pass them with modest numbers.
    void make(InstanceOptions o) {
        gHook = nullptr;
        o.limits.memoryCap = 64 << 20;
        o.limits.maxHandleBytes = 1 << 20;
        auto lib = Library::fromFunctions(&hookedEntry, &hookedMain);
        ASSERT_TRUE(lib);
        auto inst = Instance::create(*lib, std::move(o));
        ASSERT_TRUE(inst);
        inst_ = std::move(*inst);
        ASSERT_TRUE(inst_->start().ok());
    }

    // Runs `body` as the whole of a Render of a 6x4 layer and returns the render.
    RenderResult duringRender(std::function<int32_t(Env&)> body) {
        // The body is captured by copy and answers only Render. The other commands around it go to
        // the test effect, which keeps its setup as usual.
        gHook = [body](Env& e) -> std::optional<int32_t> {
            if (e.cmd == HostCommand::Render) {
                return body(e);
            }
            return std::nullopt;
        };
        RenderResult r = inst_->render({.layer = &layer_});
        // Cleared as soon as the render is over, because the body usually refers to locals of the
        // calling test.
        gHook = nullptr;
        return r;
    }

    Image layer_ = checker(6, 4);
    InstancePtr inst_;
};

} // namespace

// Each case makes one call inside its own render, with fresh worlds, and the call's code becomes
// the render's status. Three negative codes tell other failures apart: -1 for a record or buffer
// that changed, -100 for worlds that could not be made, and -200 for pixels that changed.
TEST_F(Services, BadCallsAreRefusedAndTouchNothing) {
    struct Case {
        const char* what;
        int32_t expected;
        // world: a live 8x8 world; gone: the record of a disposed one.
        std::function<int32_t(Env&, LayerImage& world, LayerImage& gone)> call;
    };
    const int32_t Bad = ErrBadCallbackParam;
    const Rect r22{0, 0, 2, 2};
    Pixel8 px{};
    std::vector<Case> cases = {
        // fill
        {"fill rect past right", Bad,
         [](Env& e, auto&, auto&) {
             // Right is one column past the image, the smallest overrun.
             const Rect r{0, 0, e.output->width + 1, 1};
             return e.u()->fill(e.ref(), nullptr, &r, e.output);
         }},
        {"fill inverted rect", Bad,
         [](Env& e, auto&, auto&) {
             // Left 3 lies beyond right 2; both are inside the image, so only their order is
             // wrong.
             const Rect r{3, 0, 2, 1};
             return e.u()->fill(e.ref(), nullptr, &r, e.output);
         }},
        {"fill negative rect", Bad,
         [](Env& e, auto&, auto&) {
             const Rect r{-1, 0, 1, 1};
             return e.u()->fill(e.ref(), nullptr, &r, e.output);
         }},
        {"fill null image", Bad,
         [](Env& e, auto&, auto&) { return e.u()->fill(e.ref(), nullptr, nullptr, nullptr); }},
        {"fill disposed world", Bad,
         [](Env& e, auto&, auto& gone) { return e.u()->fill(e.ref(), nullptr, nullptr, &gone); }},
        {"fill the input layer", Bad,
         [](Env& e, auto&, auto&) { return e.u()->fill(e.ref(), nullptr, nullptr, e.layer()); }},
        {"fill record with a changed width", Bad,
         [](Env& e, auto&, auto&) {
             // The pixels and hostRef are still the real ones. The host has to compare the record
             // with what it knows of the image, or a wider row would be written.
             LayerImage wrong = *e.output;
             wrong.width += 1;
             return e.u()->fill(e.ref(), nullptr, nullptr, &wrong);
         }},
        {"fill forged hostRef", Bad,
         [](Env& e, auto&, auto&) {
             LayerImage forged = *e.output;
             // All other fields are right, so the refusal must come from the reference, which the
             // host never gave out.
             forged.hostRef = reinterpret_cast<void*>(0x12345);
             return e.u()->fill(e.ref(), nullptr, nullptr, &forged);
         }},
        {"fill made-up effectRef", Bad,
         [](Env& e, auto&, auto&) {
             return e.u()->fill(reinterpret_cast<void*>(0xDEAD0000), nullptr, nullptr, e.output);
         }},
        // copy
        {"copy into a rect of another size", Bad,
         [r22](Env& e, auto&, auto&) {
             // No source rect means the whole 6x4 layer, 24 pixels against 4 in the target. The
             // copy does not scale.
             return e.u()->copy(e.ref(), e.layer(), e.output, nullptr, &r22);
         }},
        {"copy source rect outside", Bad,
         [](Env& e, auto& w, auto&) {
             // Both rects are 2x2, so the sizes agree and only the place is wrong: the source
             // reaches x 7 and y 5 in a 6x4 layer.
             const Rect s{5, 3, 7, 5};
             const Rect d{0, 0, 2, 2};
             return e.u()->copy(e.ref(), e.layer(), &w, &s, &d);
         }},
        {"copy from a disposed world", Bad,
         [](Env& e, auto& w, auto& gone) {
             return e.u()->copy(e.ref(), &gone, &w, nullptr, nullptr);
         }},
        {"copy an area onto itself", ErrNone,
         [](Env& e, auto& w, auto&) {
             // Equal areas of one image are accepted, and the bytes must be the same afterwards as
             // they were before.
             const Rect a{1, 1, 4, 4};
             return e.u()->copy(e.ref(), &w, &w, &a, &a);
         }},
        // newWorld: the record must stay as it was
        {"newWorld width 0", Bad,
         [](Env& e, auto&, auto&) {
             // The record is filled with 7s and the host's code is passed on only if the width is
             // still 7. A refusal that wrote to the record gives -1 and fails the case.
             LayerImage r{7, 7, 7, nullptr, nullptr};
             const int32_t c = e.u()->newWorld(e.ref(), 0, 5, 0, &r);
             return r.width == 7 ? c : -1;
         }},
        {"newWorld negative height", Bad,
         [](Env& e, auto&, auto&) {
             LayerImage r{7, 7, 7, nullptr, nullptr};
             const int32_t c = e.u()->newWorld(e.ref(), 5, -1, 0, &r);
             return r.width == 7 ? c : -1;
         }},
        {"newWorld beyond the side limit and its margin", Bad,
         [](Env& e, auto&, auto&) {
             LayerImage r{7, 7, 7, nullptr, nullptr};
             // The fixture changes only the two memory limits, so a default Limits has the side
             // values in force. A height of 1 keeps the area small, so that the side and not the
             // memory is what is refused.
             const Limits l;
             const int32_t c = e.u()->newWorld(e.ref(), l.maxSide + l.workMargin + 1, 1, 0, &r);
             return r.width == 7 ? c : -1;
         }},
        {"newWorld with flags", Bad,
         [](Env& e, auto&, auto&) {
             LayerImage r{7, 7, 7, nullptr, nullptr};
             const int32_t c = e.u()->newWorld(e.ref(), 5, 5, 1, &r);
             return r.width == 7 ? c : -1;
         }},
        {"newWorld over the memory cap", ErrOutOfMemory,
         [](Env& e, auto&, auto&) {
             LayerImage r{7, 7, 7, nullptr, nullptr};
             // At 4 bytes a pixel this is 3,600,000,000 bytes against a cap of 67,108,864. It is
             // also more than a signed 32-bit number can hold, so the size must be worked out in a
             // wider type before it is compared.
             const int32_t c = e.u()->newWorld(e.ref(), 30000, 30000, 0, &r);
             return r.width == 7 ? c : -1;
         }},
        {"newWorld without a record", Bad,
         [](Env& e, auto&, auto&) { return e.u()->newWorld(e.ref(), 5, 5, 0, nullptr); }},
        // disposeWorld
        {"disposeWorld twice", Bad,
         [](Env& e, auto&, auto& gone) {
             // A second record for the same world, so the host has to know from the reference
             // inside it that the world is gone.
             LayerImage again = gone;
             return e.u()->disposeWorld(e.ref(), &again);
         }},
        {"disposeWorld the output", Bad,
         [](Env& e, auto&, auto&) { return e.u()->disposeWorld(e.ref(), e.output); }},
        {"disposeWorld the layer", Bad,
         [](Env& e, auto&, auto&) { return e.u()->disposeWorld(e.ref(), e.layer()); }},
        {"disposeWorld null", Bad,
         [](Env& e, auto&, auto&) { return e.u()->disposeWorld(e.ref(), nullptr); }},
        // subpixelSample
        {"sample without params", Bad,
         [&px](Env& e, auto&, auto&) {
             return e.u()->subpixelSample(e.ref(), 0, 0, nullptr, &px);
         }},
        {"sample with reserved fields set", Bad,
         [&px](Env& e, auto&, auto&) {
             // One reserved entry out of four is set and the rest of the request is good. A set
             // field is refused, not ignored.
             SamplingParams s{e.layer(), {0, 0, 1, 0}};
             return e.u()->subpixelSample(e.ref(), 0, 0, &s, &px);
         }},
        {"sample a disposed world", Bad,
         [&px](Env& e, auto&, auto& gone) {
             SamplingParams s{&gone, {0, 0, 0, 0}};
             return e.u()->subpixelSample(e.ref(), 0, 0, &s, &px);
         }},
        {"sample into null", Bad,
         [](Env& e, auto&, auto&) {
             SamplingParams s{e.layer(), {0, 0, 0, 0}};
             return e.u()->subpixelSample(e.ref(), 0, 0, &s, nullptr);
         }},
        {"sample the layer", ErrNone,
         [&px](Env& e, auto&, auto&) {
             // A case that must succeed: it shows that the refusals around it come from their one
             // wrong argument. Coordinates are fixed point with 16 fraction bits, so this is pixel
             // (1, 0).
             SamplingParams s{e.layer(), {0, 0, 0, 0}};
             return e.u()->subpixelSample(e.ref(), 1 << 16, 0, &s, &px);
         }},
        // iterate
        {"iterate without a function", Bad,
         [](Env& e, auto&, auto&) {
             return e.u()->iterate(e.in, 0, 1, nullptr, nullptr, nullptr, nullptr, e.output);
         }},
        {"iterate over an area outside", Bad,
         [](Env& e, auto&, auto&) {
             // The bottom edge is one row past the output.
             const Rect a{0, 0, 1, e.output->height + 1};
             return e.u()->iterate(e.in, 0, 1, nullptr, &a, nullptr, &ret0, e.output);
         }},
        {"iterate with a source of another size", Bad,
         [](Env& e, auto& w, auto&) {
             // The layer is 6x4 and the world 8x8; without an area, source and target must be of
             // one size.
             return e.u()->iterate(e.in, 0, 1, e.layer(), nullptr, nullptr, &ret0, &w);
         }},
        {"iterate into the layer", Bad,
         [](Env& e, auto&, auto&) {
             // The input layer may be read but never written, whichever service is asked.
             return e.u()->iterate(e.in, 0, 1, nullptr, nullptr, nullptr, &ret0, e.layer());
         }},
        {"iterate without input record", Bad,
         [](Env& e, auto&, auto&) {
             // The input record takes the place of the effect reference in this service, so null
             // leaves the host nothing to tell the caller by.
             return e.u()->iterate(nullptr, 0, 1, nullptr, nullptr, nullptr, &ret0, e.output);
         }},
        // transferRect
        {"transfer with a mask", Bad,
         [](Env& e, auto&, auto&) {
             CompositeMode m{TransferModeInFront, 0, 255, {0, 0, 0}, 0};
             // The mode is a good one and the mask pointer is not null, which is enough for a
             // refusal whatever it points to.
             int mask = 0;
             return e.u()->transferRect(e.ref(), 0, 1, 0, nullptr, e.layer(), &m, &mask, 0, 0,
                                        e.output);
         }},
        {"transfer with mode flags 0", Bad,
         [](Env& e, auto&, auto&) {
             CompositeMode m{TransferModeInFront, 0, 255, {0, 0, 0}, 0};
             return e.u()->transferRect(e.ref(), 0, 0, 0, nullptr, e.layer(), &m, nullptr, 0, 0,
                                        e.output);
         }},
        {"transfer without mode", Bad,
         [](Env& e, auto&, auto&) {
             return e.u()->transferRect(e.ref(), 0, 1, 0, nullptr, e.layer(), nullptr, nullptr, 0,
                                        0, e.output);
         }},
        {"transfer by an unknown mode", Bad,
         [](Env& e, auto&, auto&) {
             CompositeMode m{3, 0, 255, {0, 0, 0}, 0};
             return e.u()->transferRect(e.ref(), 0, 1, 0, nullptr, e.layer(), &m, nullptr, 0, 0,
                                        e.output);
         }},
        {"transfer a source rect outside", Bad,
         [](Env& e, auto&, auto&) {
             CompositeMode m{TransferModeInFront, 0, 255, {0, 0, 0}, 0};
             // Right is 7 in a layer 6 wide. The rect is refused as a whole and not clipped.
             const Rect s{0, 0, 7, 4};
             return e.u()->transferRect(e.ref(), 0, 1, 0, &s, e.layer(), &m, nullptr, 0, 0,
                                        e.output);
         }},
        {"transfer with reserved0 set", Bad,
         [](Env& e, auto&, auto&) {
             CompositeMode m{TransferModeInFront, 1, 255, {0, 0, 0}, 0};
             return e.u()->transferRect(e.ref(), 0, 1, 0, nullptr, e.layer(), &m, nullptr, 0, 0,
                                        e.output);
         }},
        {"transfer with reserved1 set", Bad,
         [](Env& e, auto&, auto&) {
             // Only the last of the three entries is set, so a check of the first alone would let
             // it through.
             CompositeMode m{TransferModeInFront, 0, 255, {0, 0, 1}, 0};
             return e.u()->transferRect(e.ref(), 0, 1, 0, nullptr, e.layer(), &m, nullptr, 0, 0,
                                        e.output);
         }},
        {"transfer with reserved2 set", Bad,
         [](Env& e, auto&, auto&) {
             CompositeMode m{TransferModeInFront, 0, 255, {0, 0, 0}, -1};
             return e.u()->transferRect(e.ref(), 0, 1, 0, nullptr, e.layer(), &m, nullptr, 0, 0,
                                        e.output);
         }},
        {"transfer an image onto itself", Bad,
         [](Env& e, auto& w, auto&) {
             // The shift by (1, 1) makes source and target overlap within one world, where the
             // result would depend on the order in which pixels are read and written.
             CompositeMode m{TransferModeInFront, 0, 255, {0, 0, 0}, 0};
             return e.u()->transferRect(e.ref(), 0, 1, 0, nullptr, &w, &m, nullptr, 1, 1, &w);
         }},
        {"transfer onto a disposed world", Bad,
         [](Env& e, auto&, auto& gone) {
             CompositeMode m{TransferModeInFront, 0, 255, {0, 0, 0}, 0};
             return e.u()->transferRect(e.ref(), 0, 1, 0, nullptr, e.layer(), &m, nullptr, 0, 0,
                                        &gone);
         }},
        // getCallbackAddr and the blur
        {"callback of an unknown id", Bad,
         [](Env& e, auto&, auto&) {
             // The pointer starts as a known value, and a refusal must leave it so; otherwise the
             // case gives -1. It is only compared here and never called through this type.
             HostCallbackFn fn = reinterpret_cast<HostCallbackFn>(&ret0);
             const int32_t c = e.u()->getCallbackAddr(e.ref(), 0, 1, -1, &fn);
             return fn == reinterpret_cast<HostCallbackFn>(&ret0) ? c : -1;
         }},
        {"callback into null", Bad,
         [](Env& e, auto&, auto&) { return e.u()->getCallbackAddr(e.ref(), 0, 1, -2, nullptr); }},
        {"blur with a negative radius", Bad,
         [](Env& e, auto& w, auto&) {
             // The blur has no place of its own among the utilities. It is fetched by its id and
             // cast to its real type before the call.
             HostCallbackFn fn = nullptr;
             e.u()->getCallbackAddr(e.ref(), 0, 1, CallbackIdFastBlur, &fn);
             return reinterpret_cast<HostFastBlur>(fn)(e.in, e.out, -1, nullptr, 0x41, &w);
         }},
        {"blur with a NaN radius", Bad,
         [](Env& e, auto& w, auto&) {
             HostCallbackFn fn = nullptr;
             e.u()->getCallbackAddr(e.ref(), 0, 1, CallbackIdFastBlur, &fn);
             // NaN compares false with everything, so a test for a radius below 0 alone would let
             // it pass.
             return reinterpret_cast<HostFastBlur>(fn)(e.in, e.out, std::nan(""), nullptr, 0x41,
                                                       &w);
         }},
        {"blur along both axes", Bad,
         [](Env& e, auto& w, auto&) {
             HostCallbackFn fn = nullptr;
             e.u()->getCallbackAddr(e.ref(), 0, 1, CallbackIdFastBlur, &fn);
             return reinterpret_cast<HostFastBlur>(fn)(e.in, e.out, 2, nullptr, 0x61, &w);
         }},
        {"blur with channel mask 3", Bad,
         [](Env& e, auto& w, auto&) {
             HostCallbackFn fn = nullptr;
             e.u()->getCallbackAddr(e.ref(), 0, 1, CallbackIdFastBlur, &fn);
             return reinterpret_cast<HostFastBlur>(fn)(e.in, e.out, 2, nullptr, 0x43, &w);
         }},
        {"blur the layer", Bad,
         [](Env& e, auto&, auto&) {
             HostCallbackFn fn = nullptr;
             e.u()->getCallbackAddr(e.ref(), 0, 1, CallbackIdFastBlur, &fn);
             // The blur works in place, which makes the layer a forbidden target here too.
             return reinterpret_cast<HostFastBlur>(fn)(e.in, e.out, 2, nullptr, 0x4F, e.layer());
         }},
        // handles and texts
        {"dispose an unknown handle", Bad,
         [](Env& e, auto&, auto&) {
             // The address is that of a local variable. The host must look it up among its own
             // handles and may not follow it as if it were one.
             void* p = nullptr;
             return e.u()->disposeHandle(&p);
         }},
        {"dispose a null handle", Bad,
         [](Env& e, auto&, auto&) { return e.u()->disposeHandle(nullptr); }},
        {"format into null", Bad,
         [](Env& e, auto&, auto&) { return e.u()->formatString(nullptr, "x"); }},
        {"format with %n", Bad,
         [](Env& e, auto&, auto&) {
             char d[256] = "keep";
             int n = 0;
             // %n would make the formatter write through an argument. The text must still read
             // "keep", so the format has to be checked before a single character is stored.
             const int32_t c = e.u()->formatString(d, "ab%n", &n);
             return std::strcmp(d, "keep") == 0 ? c : -1;
         }},
        {"format ending in %", Bad,
         [](Env& e, auto&, auto&) {
             char d[256];
             // A lone percent sign at the end has no conversion after it, and the check must not
             // read past the terminator to find one.
             return e.u()->formatString(d, "100%");
         }},
        {"format with an unknown conversion", Bad,
         [](Env& e, auto&, auto&) {
             char d[256];
             return e.u()->formatString(d, "%q");
         }},
        {"copy a null text", Bad,
         [](Env& e, auto&, auto&) {
             char d[8];
             return e.u()->copyString(d, nullptr);
         }},
        {"copy into null", Bad,
         [](Env& e, auto&, auto&) { return e.u()->copyString(nullptr, "x"); }},
        // suites and strings
        {"acquire version 2", Bad,
         [](Env& e, auto&, auto&) {
             // It starts as a pointer that is not null, because a failed request must clear it; a
             // caller that tests only the pointer then sees the failure. An unknown callback id,
             // by contrast, leaves its pointer alone.
             const void* s = &e;
             const int32_t c = e.in->suiteBroker->acquireSuite(kParamUtilsSuiteName,
                                                               kParamUtilsSuiteVersion - 1, &s);
             return s == nullptr ? c : -1;
         }},
        {"acquire an unknown suite", Bad,
         [](Env& e, auto&, auto&) {
             const void* s = nullptr;
             return e.in->suiteBroker->acquireSuite("PF Nothing Suite", 3, &s);
         }},
        {"release a suite not held", Bad,
         [](Env& e, auto&, auto&) {
             return e.in->suiteBroker->releaseSuite(kParamUtilsSuiteName, kParamUtilsSuiteVersion);
         }},
        {"update the UI of parameter 0", Bad,
         [](Env& e, auto&, auto&) {
             const void* s = nullptr;
             // The suite is acquired properly, so only the parameter index can be refused. It is
             // released whatever the answer, since a suite still held would show up as a leak of
             // the render.
             e.in->suiteBroker->acquireSuite(kParamUtilsSuiteName, kParamUtilsSuiteVersion, &s);
             const int32_t c =
                 static_cast<const ParamUtilsSuite*>(s)->updateParamUi(e.ref(), 0, e.params[1]);
             e.in->suiteBroker->releaseSuite(kParamUtilsSuiteName, kParamUtilsSuiteVersion);
             return c;
         }},
        {"update the UI of parameter 10", Bad,
         [](Env& e, auto&, auto&) {
             const void* s = nullptr;
             e.in->suiteBroker->acquireSuite(kParamUtilsSuiteName, kParamUtilsSuiteVersion, &s);
             const int32_t c =
                 static_cast<const ParamUtilsSuite*>(s)->updateParamUi(e.ref(), 10, e.params[1]);
             e.in->suiteBroker->releaseSuite(kParamUtilsSuiteName, kParamUtilsSuiteVersion);
             return c;
         }},
        {"release strings of an unknown token", Bad,
         [](Env& e, auto&, auto&) {
             // The slot holds a value that no registration ever gave out.
             void* slot = reinterpret_cast<void*>(0x77);
             return e.in->interaction.releaseStrings(&slot);
         }},
    };
    for (const Case& c : cases) {
        RenderResult r = duringRender([&](Env& e) -> int32_t {
            // Each case gets two 8x8 worlds, one to use and one to be disposed of before its call.
            LayerImage world{}, gone{};
            if (e.u()->newWorld(e.ref(), 8, 8, 0, &world) != 0 ||
                e.u()->newWorld(e.ref(), 8, 8, 0, &gone) != 0) {
                return -100;
            }
            // The images get values other than zero first, so a stray clear, or the alpha of 1
            // from ret0, is sure to change them.
            const Pixel8 a{200, 1, 2, 3};
            e.u()->fill(e.ref(), &a, nullptr, &world);
            e.u()->fill(e.ref(), &a, nullptr, e.output);
            // Copied before the disposal, so the case gets the record as it was when the world was
            // alive, whatever disposeWorld does to its argument.
            LayerImage goneRecord = gone;
            e.u()->disposeWorld(e.ref(), &gone);
            // Taken after all preparation and directly before the call, so any difference is the
            // call's own doing.
            const auto out0 = bytesOf(*e.output), world0 = bytesOf(world),
                       layer0 = bytesOf(*e.layer());
            const int32_t code = c.call(e, world, goneRecord);
            const bool untouched = out0 == bytesOf(*e.output) && world0 == bytesOf(world) &&
                                   layer0 == bytesOf(*e.layer());
            // Disposed of also when the case failed, so the leak check below speaks of the tested
            // call and not of this frame.
            e.u()->disposeWorld(e.ref(), &world);
            return untouched ? code : -200;
        });
        EXPECT_EQ(c.expected, r.status.code) << c.what << ": " << r.status.message;
        EXPECT_TRUE(r.leaks.empty()) << c.what;
    }
    EXPECT_EQ(0, inst_->held().worlds);
}

TEST_F(Services, SampleCacheKeepsOnlyWhatWasChecked) {
#if defined(__SANITIZE_THREAD__)
    // The sampler reads the field without synchronisation while another thread stores to it.
    // ThreadSanitizer would report that race and fail the test for the very thing it does.
    GTEST_SKIP() << "the record is changed under the sampler on purpose";
#endif
    // The effect's record flips between the layer and a decoy of the same size while it samples:
    // a sample that succeeds must always come from the layer, whatever the record held when the
    // sampler last remembered it.
    RenderResult r = duringRender([&](Env& e) -> int32_t {
        // A private copy of the record is changed, so the host's own layer record stays as it is.
        LayerImage rec = *e.layer();
        // Every byte is 0xAB, or 171, and the layer's pixel at the sampled place is {102, 40, 30,
        // 9}. A sample from the decoy therefore differs in all four channels.
        std::vector<uint8_t> decoy(size_t(rec.rowBytes * rec.height), 0xAB);
        Pixel8* const layerData = rec.data;
        Pixel8* const decoyData = reinterpret_cast<Pixel8*>(decoy.data());
        const SamplingParams s{&rec, {0, 0, 0, 0}};
        const Fixed x = 2 << 16, y = 1 << 16;
        Pixel8 want{};
        // The expected pixel is taken before the second thread starts, while the record surely
        // points at the layer.
        if (e.u()->subpixelSample(e.ref(), x, y, &s, &want) != ErrNone) {
            return -1;
        }
        std::atomic<bool> stop{false};
        std::thread flipper([&] {
            // The field is a plain pointer, so atomic_ref makes the stores whole. Relaxed order is
            // enough, because no other data depends on when a store is seen.
            std::atomic_ref<Pixel8*> data(rec.data);
            while (!stop.load(std::memory_order_relaxed)) {
                data.store(decoyData, std::memory_order_relaxed);
                data.store(layerData, std::memory_order_relaxed);
            }
        });
        int64_t wrong = 0;
        // A refused sample is no error here, since the record may point at the decoy at that
        // moment. Only a sample that succeeds with other bytes counts, and the first of them ends
        // the loop.
        for (int i = 0; i < 2'000'000 && wrong == 0; ++i) {
            Pixel8 got{};
            if (e.u()->subpixelSample(e.ref(), x, y, &s, &got) == ErrNone &&
                std::memcmp(&got, &want, sizeof got) != 0) {
                ++wrong;
            }
        }
        // The thread must end before rec and decoy leave scope, and destroying a thread that was
        // not joined would end the program. There is no return between its start and the join.
        stop = true;
        flipper.join();
        return wrong == 0 ? 0 : -2;
    });
    EXPECT_EQ(ErrNone, r.status.code);
}

TEST_F(Services, ARenderWithNoRoomForItsImagesFailsUpFront) {
    // Worlds held until the host's table of live images is full; a render started then cannot
    // make its layer known and must say so instead of handing the effect unusable images.
    bool nested = false;
    RenderResult inner;
    RenderResult r = duringRender([&](Env& e) -> int32_t {
        // The hook stays in place for the inner render, so the flag is how this body would learn
        // that the effect was called. The inner status would then be -1.
        if (nested) {
            return -1; // the effect must not be called at all
        }
        std::vector<LayerImage> held;
        int32_t code = ErrNone;
        // The worlds are 1x1, so their pixels use hardly any of the memory cap. The bound of
        // 100000 only ends the loop if the host never refuses, and then the code is still ErrNone
        // and the test fails.
        while (code == ErrNone && held.size() < 100000) {
            held.emplace_back();
            code = e.u()->newWorld(e.ref(), 1, 1, 0, &held.back());
        }
        // The last record belongs to the refused request and has no world to give back.
        held.pop_back();
        nested = true;
        inner = inst_->render({.layer = &layer_});
        nested = false;
        // The vector moved its records as it grew, so disposal passes other addresses than
        // newWorld saw; the content of a record is what counts.
        for (LayerImage& w : held) {
            e.u()->disposeWorld(e.ref(), &w);
        }
        // Success needs the loop to have ended by the host's refusal, hence the exchange of codes.
        return code == ErrOutOfMemory ? ErrNone : -2;
    });
    EXPECT_EQ(ErrNone, r.status.code) << r.status.message;
    EXPECT_EQ(ErrOutOfMemory, inner.status.code) << inner.status.message;
    EXPECT_NE(std::string::npos, inner.status.message.find("images")) << inner.status.message;
    EXPECT_TRUE(inner.leaks.empty());
    EXPECT_EQ(0, inst_->held().worlds);
    // With the worlds gone there is room again. No hook is set by now, so this is a full render by
    // the test effect.
    EXPECT_TRUE(inst_->render({.layer = &layer_}).status.ok());
}

TEST_F(Services, AWorldBelongsToTheCallThatMadeIt) {
    // A second render of the instance runs while the first holds a world; the second may not
    // touch it, since the first call reclaims it when it ends whatever the other does.
    struct Case {
        Service service;
        std::function<int32_t(Env&, LayerImage& world)> call;
    };
    const CompositeMode m{TransferModeInFront, 0, 255, {0, 0, 0}, 0};
    Pixel8 px{};
    const std::vector<Case> cases = {
        {Service::Fill,
         [](Env& e, LayerImage& w) { return e.u()->fill(e.ref(), nullptr, nullptr, &w); }},
        {Service::Copy,
         [](Env& e, LayerImage& w) {
             // The world has the layer's size, 6x4, so the copy would be good in every respect but
             // whose world it is.
             return e.u()->copy(e.ref(), e.layer(), &w, nullptr, nullptr);
         }},
        {Service::TransferRect,
         [&m](Env& e, LayerImage& w) {
             // Here the foreign world is only the source. Reading it is refused as well, not just
             // writing.
             return e.u()->transferRect(e.ref(), 0, 1, 0, nullptr, &w, &m, nullptr, 0, 0, e.output);
         }},
        {Service::FastBlur,
         [](Env& e, LayerImage& w) {
             HostCallbackFn fn = nullptr;
             e.u()->getCallbackAddr(e.ref(), 0, 1, CallbackIdFastBlur, &fn);
             return reinterpret_cast<HostFastBlur>(fn)(e.in, e.out, 2, nullptr,
                                                       BlurChannelsAll | BlurFlagHorizontal, &w);
         }},
        {Service::Iterate,
         [](Env& e, LayerImage& w) {
             return e.u()->iterate(e.in, 0, 1, nullptr, nullptr, nullptr, &ret0, &w);
         }},
        {Service::SubpixelSample,
         [&px](Env& e, LayerImage& w) {
             SamplingParams sp{&w, {0, 0, 0, 0}};
             return e.u()->subpixelSample(e.ref(), 0, 0, &sp, &px);
         }},
        {Service::DisposeWorld,
         [](Env& e, LayerImage& w) {
             // The call works on a copy of the record, so the outer render keeps its own intact
             // for the real disposal.
             LayerImage copy = w;
             return e.u()->disposeWorld(e.ref(), &copy);
         }},
    };
    for (const Case& c : cases) {
        // A fresh instance for each case, because the check below wants exactly one slip in the
        // whole list.
        make({});
        LayerImage world{};
        bool nested = false;
        int32_t innerCode = ErrNone;
        RenderResult inner;
        RenderResult r = duringRender([&](Env& e) -> int32_t {
            // The hook serves both renders. The inner one makes the forbidden call and keeps its
            // code, but returns ErrNone, so that the inner render itself ends well and the refusal
            // is judged apart.
            if (nested) {
                innerCode = c.call(e, world);
                return ErrNone;
            }
            if (e.u()->newWorld(e.ref(), 6, 4, 0, &world) != ErrNone) {
                return -1;
            }
            const Pixel8 a{200, 1, 2, 3};
            e.u()->fill(e.ref(), &a, nullptr, &world);
            // The bytes are kept from before the inner render, to show that a refused fill, blur
            // or iterate wrote nothing.
            const auto before = bytesOf(world);
            nested = true;
            inner = inst_->render({.layer = &layer_});
            nested = false;
            const bool untouched = before == bytesOf(world);
            // The owner must still be able to dispose of the world, which proves that the inner
            // disposal did not free it.
            return e.u()->disposeWorld(e.ref(), &world) == ErrNone && untouched ? 0 : -2;
        });
        EXPECT_EQ(ErrNone, r.status.code) << serviceName(c.service) << ": " << r.status.message;
        EXPECT_TRUE(r.leaks.empty()) << serviceName(c.service);
        EXPECT_TRUE(inner.status.ok()) << serviceName(c.service);
        EXPECT_EQ(ErrBadCallbackParam, innerCode) << serviceName(c.service);
        const auto slips = inst_->slips();
        // Fatal before the indexing below. The one slip must name the service that was called, and
        // not the inner render in general.
        ASSERT_EQ(1u, slips.size()) << serviceName(c.service);
        EXPECT_EQ(c.service, slips[0].service);
        EXPECT_NE(std::string::npos, slips[0].what.find("another call")) << slips[0].what;
        EXPECT_EQ(0, inst_->held().worlds);
    }
}

namespace {

// A pixel function that calls services it may not (a handle, a fill) and one it may (a text),
// and writes down in the pixel what each answered.
struct PixelServices {
    HostUtilities* u;
    void* ref;
    // A world apart from the one being iterated over, so a fill that did go through could not
    // disturb the pixels under test.
    LayerImage* world;
};

// The answers go into the pixel because threads share no other place here: alpha and red are 2 for
// a refusal and 1 for a success, green and blue are 1 for a success.
int32_t callingPixel(void* refcon, int32_t x, int32_t, Pixel8*, Pixel8* d) {
    const auto* p = static_cast<const PixelServices*>(refcon);
    Handle h = p->u->newHandle(16);
    d->alpha = h != nullptr ? 1 : 2;
    // A handle that was given after all is returned at once, so a wrong answer shows in alpha and
    // does not appear as a leak too.
    if (h != nullptr) {
        p->u->disposeHandle(h);
    }
    const Rect one{0, 0, 1, 1};
    d->red = uint8_t(p->u->fill(p->ref, nullptr, &one, p->world) == ErrBadCallbackParam ? 2 : 1);
    // On the stack, so each call has its own buffer, and 256 long because formatString may write
    // that many bytes with the terminator.
    char text[256];
    // The text is read back as a number, so it must hold this pixel's own x and not one from
    // another thread.
    d->green = uint8_t(p->u->formatString(text, "%d", x) == ErrNone && std::atoi(text) == x);
    d->blue = uint8_t(p->u->copyString(text, "c") == ErrNone);
    return ErrNone;
}

} // namespace

// The same render is run with 1 and with 8 threads, and everything a caller can observe is
// compared: pixels, slips and call counts.
TEST_F(Services, PixelFunctionsMeetTheSameServicesOnEveryThread) {
    struct Outcome {
        std::vector<uint8_t> pixels;
        std::vector<std::string> slips;
        uint64_t handles, fills, formats, copies;
    };
    // A world wide and tall enough for many bands, so that 8 threads all take part.
    auto run = [&](int threads) {
        InstanceOptions o;
        // The counts compared at the end are kept only if this is asked for.
        o.countCalls = true;
        make(o);
        std::vector<uint8_t> pixels;
        // Set by hand and not through duringRender, because the render below needs its own thread
        // count.
        gHook = [&](Env& e) -> std::optional<int32_t> {
            if (e.cmd != HostCommand::Render) {
                return std::nullopt;
            }
            LayerImage w{}, small{};
            if (e.u()->newWorld(e.ref(), 512, 64, 0, &w) != ErrNone ||
                e.u()->newWorld(e.ref(), 2, 2, 0, &small) != ErrNone) {
                return -1;
            }
            PixelServices p{e.u(), e.ref(), &small};
            const int32_t code =
                e.u()->iterate(e.in, 0, 1, nullptr, nullptr, &p, &callingPixel, &w);
            // Copied out while the world is alive; its memory is gone after the disposal.
            pixels = bytesOf(w);
            e.u()->disposeWorld(e.ref(), &small);
            e.u()->disposeWorld(e.ref(), &w);
            return code;
        };
        // Starting the instance makes calls of its own, which must not be added to those of the
        // render.
        inst_->resetCounts();
        RenderResult r = inst_->render({.layer = &layer_, .threads = threads});
        gHook = nullptr;
        EXPECT_EQ(ErrNone, r.status.code) << threads << ": " << r.status.message;
        EXPECT_TRUE(r.leaks.empty()) << threads;
        Outcome out{pixels,
                    {},
                    inst_->calls(Service::NewHandle),
                    inst_->calls(Service::Fill),
                    inst_->calls(Service::FormatString),
                    inst_->calls(Service::CopyString)};
        for (const Slip& sl : inst_->slips()) {
            out.slips.push_back(std::string(serviceName(sl.service)) + ": " + sl.what);
        }
        // Which thread meets a refusal first varies from run to run, so the order is taken out
        // before the lists are compared.
        std::sort(out.slips.begin(), out.slips.end());
        return out;
    };
    const Outcome one = run(1), eight = run(8);
    // Fatal, since the loop reads four bytes at a time from this vector. An empty one would mean
    // that the hook gave up before the pixels were copied.
    ASSERT_EQ(size_t(512 * 64 * 4), one.pixels.size());
    for (size_t i = 0; i < one.pixels.size(); i += 4) {
        // alpha, red, green, blue: handle refused, fill refused, text formatted, text copied
        ASSERT_EQ((std::vector<uint8_t>{2, 2, 1, 1}),
                  std::vector<uint8_t>(one.pixels.begin() + i, one.pixels.begin() + i + 4))
            << "pixel " << i / 4;
    }
    EXPECT_EQ(one.pixels, eight.pixels);
    EXPECT_EQ(one.slips, eight.slips);
    // The 32768 pixels make two refused calls each, yet the list must hold just two slips, so
    // repeats are folded into one entry.
    EXPECT_EQ(2u, one.slips.size());
    // Refused calls are counted like the others, and no count may be lost when threads add to it
    // at once.
    EXPECT_EQ(one.handles, eight.handles);
    EXPECT_EQ(one.fills, eight.fills);
    // The texts are fine on any thread and counted on every one.
    EXPECT_EQ(uint64_t(512 * 64), one.formats);
    EXPECT_EQ(one.formats, eight.formats);
    EXPECT_EQ(one.copies, eight.copies);
}

TEST_F(Services, HandlesAreZeroFilledCountedAndCapped) {
    RenderResult r = duringRender([&](Env& e) -> int32_t {
        Handle h = e.u()->newHandle(1000);
        if (h == nullptr) {
            return -1;
        }
        // A handle points to the pointer to the block, so the bytes are one step further on.
        const auto* bytes = static_cast<const uint8_t*>(*h);
        for (int i = 0; i < 1000; ++i) {
            if (bytes[i] != 0) {
                return -2;
            }
        }
        const Held held = inst_->held();
        // The effect's own global data is the other handle. Its 8 bytes and these 1000 make the
        // 1008 expected as the least.
        if (held.handles != 2 || held.bytes < 1008) {
            return -3;
        }
        if (e.u()->newHandle(0) != nullptr || e.u()->newHandle((1 << 20) + 1) != nullptr) {
            return -4; // empty, and over the largest single block
        }
        // The second disposal gets a handle that was good a moment ago, so the host must find it
        // missing from its own list without following it.
        const int32_t first = e.u()->disposeHandle(h);
        const int32_t second = e.u()->disposeHandle(h);
        return first == ErrNone && second == ErrBadCallbackParam ? 0 : -5;
    });
    EXPECT_EQ(ErrNone, r.status.code);
    EXPECT_EQ(1, inst_->held().handles); // the effect's global data
    // Back to the 8 bytes of the global data, so the 1000 were given back once and not subtracted
    // twice.
    EXPECT_EQ(8u, inst_->held().bytes);
}

TEST_F(Services, FormatStringIsBoundedAndReadsLongs) {
    RenderResult r = duringRender([&](Env& e) -> int32_t {
        // Longer than the 256 bytes the service may use and filled with Z, so a write past the
        // limit can be seen and is still inside the array.
        char d[300];
        std::memset(d, 'Z', sizeof d);
        // The two spaces before 2.50 are right: one is in the format, the other pads the number to
        // five characters.
        if (e.u()->formatString(d, "v%ld.%ld %s %5.2f%%", 1L, 1L, "ok", 2.5) != 0 ||
            std::strcmp(d, "v1.1 ok  2.50%") != 0) {
            return -1;
        }
        // 2 to the power of 40 has only zeros in its low 32 bits, so a formatter that read a
        // shorter integer would print 0.
        if (e.u()->formatString(d, "%ld", int64_t(1) << 40) != 0 ||
            std::strcmp(d, "1099511627776") != 0) {
            return -2;
        }
        std::memset(d, 'Z', sizeof d);
        const std::string longText(400, 'x');
        // Of 400 characters 255 are kept, the terminator is at d[255], and d[256] must still be
        // the Z from before.
        if (e.u()->formatString(d, "%s", longText.c_str()) != 0 || std::strlen(d) != 255 ||
            d[256] != 'Z') {
            return -3;
        }
        // A wide character the C locale cannot encode is an encoding error in vsnprintf.
        const wchar_t wide[] = {0x20AC, 0};
        for (const char* format : {"%ls", "%lc"}) {
            std::memset(d, 'Z', sizeof d);
            // The two conversions take different argument types, a pointer and a wint_t, so the
            // call is chosen by the letter at index 2 of the format.
            const int32_t code = format[2] == 's' ? e.u()->formatString(d, format, wide)
                                                  : e.u()->formatString(d, format, wint_t(wide[0]));
            // The buffer was all Z, so a zero among the first 256 bytes can only come from the
            // service: even a failed format leaves a terminated text.
            if (code != ErrBadCallbackParam || std::memchr(d, 0, 256) == nullptr) {
                return -5;
            }
        }
        char c[16];
        return e.u()->copyString(c, "copied") == 0 && std::strcmp(c, "copied") == 0 ? 0 : -4;
    });
    EXPECT_EQ(ErrNone, r.status.code);
}

TEST_F(Services, StringRegistrationChecksItsTable) {
    // The count of a table includes its last entry, which must have no text and carry -1 in its
    // first two numbers. Here both entries are ordinary texts.
    static StringTableEntry noTerminator[] = {{"$$$/A=a", {0, 0, 0}}, {"$$$/B=b", {0, 0, 0}}};
    // The terminator is right, but the text does not start with a $$$/ key and an equals sign, so
    // no translation could be looked up for it.
    static StringTableEntry noKey[] = {{"plain", {0, 0, 0}}, {nullptr, {-1, -1, 0}}};
    static StringTableEntry good[] = {{"$$$/A=alpha", {0, 0, 0}}, {nullptr, {-1, -1, 0}}};
    struct Case {
        const char* what;
        StringTableDescriptor desc;
        int32_t magic;
        int32_t expected;
    } cases[] = {
        {"wrong magic", {"T", 2, good, 0}, 4185, ErrBadCallbackParam},
        {"no terminating entry",
         {"T", 2, noTerminator, 0},
         StringServiceMagic,
         ErrBadCallbackParam},
        {"an entry without key", {"T", 2, noKey, 0}, StringServiceMagic, ErrBadCallbackParam},
        {"count 0", {"T", 0, good, 0}, StringServiceMagic, ErrBadCallbackParam},
        {"no name", {nullptr, 2, good, 0}, StringServiceMagic, ErrBadCallbackParam},
        {"a good table", {"T", 2, good, 0}, StringServiceMagic, ErrNone},
    };
    for (Case& c : cases) {
        InstanceOptions o;
        // The translation differs from the text after the equals sign in the table, so getString
        // shows whether the locale was used.
        o.locale = std::make_shared<Locale>(*Locale::parse("$$$/A=Alpha translated\n"));
        make(o);
        void* kept = nullptr;
        gHook = [&](Env& e) -> std::optional<int32_t> {
            if (e.cmd != HostCommand::About) {
                return std::nullopt;
            }
            // The slot works both ways: it goes in pointing at the description and comes back
            // holding the token for the later calls, or null after a refusal.
            void* slot = &c.desc;
            const int32_t code = e.in->interaction.registerStrings(&slot, c.magic);
            if (code != ErrNone) {
                return slot == nullptr ? code : -1; // a failure leaves null behind
            }
            const char* t = e.in->interaction.getString(slot, 0, 0, 0);
            if (t == nullptr || std::strcmp(t, "Alpha translated") != 0) {
                return -2;
            }
            // Only the numbers 0, 0, 0 name a text in this table. Others give null, and so does a
            // token the host does not know, for which the address of a local stands in.
            if (e.in->interaction.getString(slot, 1, 0, 0) != nullptr || // the terminator
                e.in->interaction.getString(slot, -1, 0, 0) != nullptr ||
                e.in->interaction.getString(slot, 0, 1, 0) != nullptr ||
                e.in->interaction.getString(&kept, 0, 0, 0) != nullptr) { // unknown token
                return -3;
            }
            // Given back inside the command, so that the count after it is again the effect's one
            // table. The hook's value also keeps the test effect's own About from running.
            return e.in->interaction.releaseStrings(&slot);
        };
        CallRecords rec = inst_->prepareRecords();
        EXPECT_EQ(c.expected, inst_->rawCall(uint32_t(HostCommand::About), rec)) << c.what;
        EXPECT_EQ(1, inst_->held().stringTables) << c.what; // only the effect's own
    }
}

// The slot goes in holding a pointer to the description. If a refusal left it there, a caller
// could take it for a token, so every way of failing has to clear it, also those decided before
// the table is looked at.
TEST_F(Services, RefusedStringRegistrationLeavesTheSlotNull) {
    static StringTableEntry good[] = {{"$$$/A=alpha", {0, 0, 0}}, {nullptr, {-1, -1, 0}}};
    struct Case {
        const char* what;
        std::vector<FaultPlan> faults;
        bool otherThread;
        int32_t expected;
    } cases[] = {
        {"injected fault", {FaultPlan{Service::RegisterStrings, 1, 931}}, false, 931},
        {"any-call fault", {FaultPlan{Service::Count, 1, 932}}, false, 932},
        {"no call on the thread", {}, true, ErrBadCallbackParam},
    };
    for (const Case& c : cases) {
        make({});
        StringTableDescriptor desc{"T", 2, good, 0};
        void* slot = &desc;
        int32_t code = ErrNone;
        gHook = [&](Env& e) -> std::optional<int32_t> {
            if (e.cmd != HostCommand::About) {
                return std::nullopt;
            }
            auto reg = e.in->interaction.registerStrings;
            if (c.otherThread) {
                // The thread was started by the hook and runs no command of its own, which the
                // host must notice. It is joined before the command returns, so code and slot are
                // safe to read.
                std::thread t([&] { code = reg(&slot, StringServiceMagic); });
                t.join();
            } else {
                code = reg(&slot, StringServiceMagic);
            }
            // The command itself always succeeds; the result of the registration is judged from
            // code.
            return ErrNone;
        };
        // Set only after make, because starting the instance registers the effect's own table and
        // would use up a plan for the first call.
        inst_->setFaults(c.faults);
        CallRecords rec = inst_->prepareRecords();
        EXPECT_EQ(ErrNone, inst_->rawCall(uint32_t(HostCommand::About), rec)) << c.what;
        inst_->clearFaults();
        EXPECT_EQ(c.expected, code) << c.what;
        EXPECT_EQ(nullptr, slot) << c.what;
        EXPECT_EQ(1, inst_->held().stringTables) << c.what; // only the effect's own
    }
}

// Each case lets the calls before the n-th pass and replaces the result of that one. The effect
// must hand the code on as its own and clean up what it had made by then.
TEST_F(Services, TheNthCallOfAServiceFailsWithTheChosenCode) {
    struct Case {
        Service service;
        uint64_t nth;
        int32_t code;
    } cases[] = {
        {Service::Fill, 1, 901},
        {Service::Fill, 2, 902},
        {Service::NewWorld, 1, ErrOutOfMemory},
        {Service::Copy, 1, 903},
        {Service::GetCallbackAddr, 1, 904},
        {Service::FastBlur, 2, 905},
        {Service::Iterate, 1, ErrInterrupted},
        {Service::SubpixelSample, 7, 906},
    };
    InstanceOptions o;
    o.recordCalls = true;
    // Samples are left out of the records unless this is on too, and the last case has to find the
    // seventh of them.
    o.recordSamples = true;
    make(o);
    // Soft makes the effect take the way with a world, a copy and two blurs, so every service in
    // the cases is really called.
    ASSERT_TRUE(inst_->setParam(test_effect::Soft, true).ok());
    for (const Case& c : cases) {
        inst_->clearRecords();
        inst_->setFaults({FaultPlan{c.service, c.nth, c.code}});
        RenderResult r = inst_->render({.layer = &layer_});
        EXPECT_EQ(c.code, r.status.code) << serviceName(c.service);
        EXPECT_TRUE(r.leaks.empty()) << serviceName(c.service);
        uint64_t seen = 0;
        for (const CallRecord& rec : inst_->records()) {
            // The count goes up only for records of this service. For the second fill, the first
            // record is passed by and the next must carry 902.
            if (rec.service == c.service && ++seen == c.nth) {
                EXPECT_EQ(c.code, rec.result) << serviceName(c.service);
            }
        }
        // Without this a render with too few calls would leave the comparison above unmade and
        // nobody would notice.
        EXPECT_GE(seen, c.nth) << serviceName(c.service);
        EXPECT_EQ(seen, inst_->calls(c.service));
    }
    inst_->clearFaults();
    EXPECT_TRUE(inst_->render({.layer = &layer_}).status.ok());
}

TEST_F(Services, EveryCallOfARunCanBeMadeToFail) {
    // As a checker does it: fail call 1, 2, ... until a run makes no more calls.
    InstanceOptions o;
    o.countCalls = true;
    make(o);
    ASSERT_TRUE(inst_->setParam(test_effect::Soft, true).ok());
    inst_->resetCounts();
    ASSERT_TRUE(inst_->render({.layer = &layer_}).status.ok());
    const uint64_t total = inst_->totalCalls();
    ASSERT_GT(total, 30u); // every sample of a 10x8 output is a call
    uint64_t failedRuns = 0;
    for (uint64_t k = 1;; ++k) {
        inst_->setFaults({FaultPlan{Service::Count, k, 907}});
        RenderResult r = inst_->render({.layer = &layer_});
        // Fewer calls than k means that the fault was never reached, so this run was a clean one
        // and its number must be one more than the total. It relies on the count starting over
        // with each new plan.
        if (inst_->totalCalls() < k) {
            EXPECT_TRUE(r.status.ok()) << k;
            EXPECT_EQ(total + 1, k);
            break;
        }
        // Only the world's disposal is a call whose failure the effect ignores; the world it
        // could not give back is then a leak the host reports and takes back.
        if (r.status.code != 907) {
            EXPECT_TRUE(r.status.ok()) << k;
            // Fatal, because the next line reads the first leak.
            ASSERT_EQ(1u, r.leaks.size()) << k;
            EXPECT_EQ(Leak::Kind::World, r.leaks[0].kind);
        } else {
            ++failedRuns;
            EXPECT_TRUE(r.leaks.empty()) << k;
        }
        ASSERT_EQ(0, inst_->held().worlds) << k;
        // The loop has no bound of its own. This one stops it if the number of calls grew from run
        // to run.
        ASSERT_LE(k, total + 1);
    }
    // Of the runs with a fault that was reached, at most one may succeed, the one where the
    // disposal failed.
    EXPECT_GE(failedRuns, total - 1);
}

// A slip is a note about conduct and does not imply a refusal: some of these calls are answered
// normally and are noted all the same, while others are refused too.
TEST_F(Services, CallsOutsideTheirCommandsAreRecordedAsSlips) {
    struct Case {
        HostCommand during;
        Service service;
        std::function<void(Env&)> call;
        const char* inWhat;
    } cases[] = {
        {HostCommand::Render, Service::AddParam,
         [](Env& e) {
             // Parameters may be declared only while the effect is being set up, so a Render that
             // adds one is refused.
             ParamRecord r{};
             r.paramType = ParamTypeColor;
             EXPECT_EQ(ErrBadCallbackParam,
                       e.in->interaction.addParam(e.ref(), ParamIndexAppend, &r));
         },
         "during Render"},
        {HostCommand::Render, Service::GetString,
         [](Env& e) { EXPECT_NE(nullptr, test_effect::text(e.in, 1)); }, "during Render"},
        {HostCommand::FrameSetup, Service::NewWorld,
         [](Env& e) {
             LayerImage w{};
             // The world is made and given back without an error; what is noted is the command in
             // which it happens.
             ASSERT_EQ(0, e.u()->newWorld(e.ref(), 2, 2, 0, &w));
             e.u()->disposeWorld(e.ref(), &w);
         },
         "during FrameSetup"},
        {HostCommand::About, Service::AcquireSuite,
         [](Env& e) {
             const void* s = nullptr;
             e.in->suiteBroker->acquireSuite(kParamUtilsSuiteName, kParamUtilsSuiteVersion, &s);
             e.in->suiteBroker->releaseSuite(kParamUtilsSuiteName, kParamUtilsSuiteVersion);
         },
         "during About"},
        {HostCommand::Render, Service::Fill,
         [](Env& e) {
             int32_t code = 0;
             // The arguments are all good and the command is the right one, so the thread is the
             // only thing wrong.
             std::thread t([&] { code = e.u()->fill(e.ref(), nullptr, nullptr, e.output); });
             t.join();
             EXPECT_EQ(ErrBadCallbackParam, code);
         },
         "other than the command's"},
    };
    for (const Case& c : cases) {
        make({});
        ASSERT_TRUE(inst_->render({.layer = &layer_}).status.ok());
        ASSERT_TRUE(inst_->about().ok());
        // A clean render and About come first, so whatever is in the list later was put there by
        // the hook.
        ASSERT_TRUE(inst_->slips().empty()); // the test effect keeps to the rules
        gHook = [&](Env& e) -> std::optional<int32_t> {
            if (e.cmd == c.during) {
                c.call(e);
            }
            // The effect goes on with the command after the added call, so it has to end as it
            // would have without it.
            return std::nullopt;
        };
        if (c.during == HostCommand::About) {
            EXPECT_TRUE(inst_->about().ok());
        } else {
            inst_->render({.layer = &layer_});
        }
        gHook = nullptr;
        const auto slips = inst_->slips();
        // Only the first slip is looked at; a case may cause more, as a world made and disposed of
        // in FrameSetup does.
        ASSERT_FALSE(slips.empty()) << serviceName(c.service);
        EXPECT_EQ(c.service, slips[0].service);
        EXPECT_EQ(uint32_t(c.during), slips[0].command);
        EXPECT_NE(std::string::npos, slips[0].what.find(c.inWhat)) << slips[0].what;
    }
}

// Each body takes the place of the effect for one command, keeps one thing and reports success.
// The host must then find exactly that one and name the command it came from.
TEST_F(Services, WhatACommandKeepsIsALeak) {
    struct Case {
        HostCommand during;
        Leak::Kind kind;
        std::function<std::optional<int32_t>(Env&)> body;
    } cases[] = {
        {HostCommand::Render, Leak::Kind::World,
         [](Env& e) -> std::optional<int32_t> {
             // The record goes out of scope with the body, so nobody could dispose of the world
             // afterwards.
             LayerImage w{};
             return e.u()->newWorld(e.ref(), 3, 3, 0, &w);
         }},
        {HostCommand::Render, Leak::Kind::Handle,
         [](Env& e) -> std::optional<int32_t> { return e.u()->newHandle(16) != nullptr ? 0 : -1; }},
        {HostCommand::UserChangedParam, Leak::Kind::Suite,
         [](Env& e) -> std::optional<int32_t> {
             const void* s = nullptr;
             return e.in->suiteBroker->acquireSuite(kParamUtilsSuiteName, kParamUtilsSuiteVersion,
                                                    &s);
         }},
        {HostCommand::GlobalSetdown, Leak::Kind::StringTable,
         [](Env& e) -> std::optional<int32_t> {
             // The global data has to be returned here, because the effect's own setdown is
             // replaced; otherwise a handle would be reported next to the table.
             e.u()->disposeHandle(e.in->globalData); // gives the handle back, keeps the table
             e.out->globalData = e.in->globalData = nullptr;
             return 0;
         }},
    };
    for (const Case& c : cases) {
        make({});
        gHook = [&](Env& e) -> std::optional<int32_t> {
            return e.cmd == c.during ? c.body(e) : std::nullopt;
        };
        std::vector<Leak> found;
        // Only a render hands its leaks back with the result. For the other commands they are read
        // from the instance.
        switch (c.during) {
        case HostCommand::Render:
            found = inst_->render({.layer = &layer_}).leaks;
            break;
        case HostCommand::UserChangedParam:
            // Changing a parameter is what makes the host send UserChangedParam. The cast picks
            // the integer kind of value for the popup.
            inst_->setParam(test_effect::Mode, int32_t(2));
            found = inst_->leaks();
            break;
        default:
            inst_->globalSetdown();
            found = inst_->leaks();
            break;
        }
        gHook = nullptr;
        ASSERT_EQ(1u, found.size()) << int(c.kind);
        EXPECT_EQ(c.kind, found[0].kind);
        EXPECT_EQ(uint32_t(c.during), found[0].command);
        // What the render reported must be in the instance's own list as well, once and not twice.
        EXPECT_EQ(found.size(), inst_->leaks().size());
        // Images and suites are taken back by the host; handles stay held until it unloads.
        EXPECT_EQ(0, inst_->held().worlds);
        EXPECT_EQ(0, inst_->held().suites);
    }
}

TEST_F(Services, RecordsNameImagesByTheirRole) {
    InstanceOptions o;
    o.recordCalls = true;
    make(o);
    ASSERT_TRUE(inst_->setParam(test_effect::Soft, true).ok());
    // Starting the instance and setting the parameter may have left records, and the positions
    // used below count from the render's first call.
    inst_->clearRecords();
    RenderResult r = inst_->render({.layer = &layer_});
    ASSERT_TRUE(r.status.ok());
    std::vector<std::string> seq;
    for (const CallRecord& c : inst_->records()) {
        seq.push_back(serviceName(c.service));
    }
    // The samples made within iterate are missing here because recordSamples is off; otherwise
    // they would stand between the entries and shift the indexes.
    EXPECT_EQ((std::vector<std::string>{"fill", "newWorld", "copy", "getCallbackAddr", "fastBlur",
                                        "fastBlur", "iterate", "fill", "disposeWorld"}),
              seq);
    const auto recs = inst_->records();
    // Tells an argument that was not recorded from one recorded as null, so a misspelt name cannot
    // pass for a null pointer. An argument of another kind makes std::get throw.
    auto text = [](const CallRecord& c, const char* name) {
        const CallArg* a = c.arg(name);
        if (a == nullptr) {
            return std::string("missing");
        }
        if (std::holds_alternative<std::monostate>(a->value)) {
            return std::string("null");
        }
        return std::get<std::string>(a->value);
    };
    EXPECT_EQ("null", text(recs[0], "rect"));
    EXPECT_EQ("output", text(recs[0], "image"));
    EXPECT_EQ("layer", text(recs[2], "src"));
    // Worlds are named by a number within the render, and the same name comes back at the disposal
    // in the last record.
    EXPECT_EQ("world#1", text(recs[2], "dst"));
    EXPECT_EQ("{0,1,2}", text(recs[4], "stage"));
    EXPECT_EQ(double(1.5), std::get<double>(recs[4].arg("radius")->value));
    // The second blur pass is the vertical one and covers all channels.
    EXPECT_EQ(int64_t(BlurChannelsAll | BlurFlagVertical),
              std::get<int64_t>(recs[5].arg("flags")->value));
    // The marker is one pixel. For x that is 3 + 2 = 5 and for y 1 + 2 = 3; the 2 is the border
    // that makes a 10x8 output of the 6x4 layer.
    EXPECT_EQ("{5,3,6,4}", text(recs[7], "rect")); // the marker: 50 % of 6, 25 % of 4, + 2
    EXPECT_EQ("world#1", text(recs[8], "world"));
    for (const CallRecord& c : recs) {
        EXPECT_EQ(uint32_t(HostCommand::Render), c.command);
        EXPECT_EQ(0, c.result);
    }
}
