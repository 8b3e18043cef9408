// subpixelSample remembers, per thread, the last call and image that passed its checks, so the
// per-pixel path skips the lookups. These are the ways a remembered image can stop being valid
// while the record pointer the effect passes stays the same; each must be refused as before.
#include <gtest/gtest.h>

#include <vector>

#include "minihost/host.h"

using namespace obs::minihost;

namespace {

enum class Change { None, Disposed, Narrowed, Reserved, OtherRef };

Change gChange = Change::None;
std::vector<int32_t> gCodes;

// Render: sample a fresh world (remembered), change one thing, sample through the same record.
int32_t sampleTwice(HostCommand cmd, EffectInput* in, EffectOutput*, ParamRecord*[], LayerImage*) {
    if (cmd != HostCommand::Render) {
        return 0;
    }
    HostUtilities* u = in->utilities;
    LayerImage world{};
    if (u->newWorld(in->effectRef, 8, 8, 0, &world) != 0) {
        return 1;
    }
    SamplingParams sp{&world, {0, 0, 0, 0}};
    Pixel8 px{};
    void* ref = in->effectRef;
    gCodes.push_back(u->subpixelSample(ref, 65536, 65536, &sp, &px));
    gCodes.push_back(u->subpixelSample(ref, 2 * 65536, 65536, &sp, &px));
    const LayerImage kept = world;
    switch (gChange) {
    case Change::None:
        break;
    case Change::Disposed:
        u->disposeWorld(ref, &world);
        world = kept; // the effect kept a copy of the record it was told to forget
        break;
    case Change::Narrowed:
        world.width -= 1;
        break;
    case Change::Reserved:
        sp.reserved[2] = 7;
        break;
    case Change::OtherRef:
        ref = reinterpret_cast<void*>(uintptr_t(0x5150));
        break;
    }
    gCodes.push_back(u->subpixelSample(ref, 65536, 65536, &sp, &px));
    if (gChange != Change::Disposed) {
        world = kept;
        u->disposeWorld(in->effectRef, &world);
    }
    return 0;
}

int32_t announce(void* ref, RegisterEffectFn reg) {
    return reg(ref, "$$$/T=Test", "TEST Samples", "$$$/C=Test", "FilterMain", EffectKindEffect,
               InterfaceVersionMajor, InterfaceVersionMinor, 0);
}

TEST(SampleFastPath, RefusesWhatChangedSinceTheRememberedCall) {
    struct Case {
        const char* name;
        Change change;
        int32_t expected; // of the third sample
    };
    const Case cases[] = {
        {"unchanged", Change::None, ErrNone},
        {"world disposed", Change::Disposed, ErrBadCallbackParam},
        {"record narrowed", Change::Narrowed, ErrBadCallbackParam},
        {"reserved field set", Change::Reserved, ErrBadCallbackParam},
        {"another effect reference", Change::OtherRef, ErrBadCallbackParam},
    };
    auto lib = Library::fromFunctions(&announce, &sampleTwice);
    ASSERT_TRUE(lib) << lib.status().message;
    auto inst = Instance::create(*lib, InstanceOptions{.threads = 1});
    ASSERT_TRUE(inst) << inst.status().message;
    auto layer = Image::create(4, 4);
    auto out = Image::create(1, 1);
    ASSERT_TRUE(layer && out);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gChange = c.change;
        gCodes.clear();
        CallRecords rec = (*inst)->prepareRecords(&*layer, &*out);
        ASSERT_EQ((*inst)->rawCall(uint32_t(HostCommand::Render), rec, &*layer, &*out), 0);
        EXPECT_EQ(gCodes, (std::vector<int32_t>{ErrNone, ErrNone, c.expected}));
    }
}

} // namespace
