// subpixelSample remembers, per thread, the last call and image that passed its checks, so the
// per-pixel path skips the lookups. These are the ways a remembered image can stop being valid
// while the record pointer the effect passes stays the same; each must be refused as before.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "minihost/host.h"

using namespace obs::minihost;

namespace {

enum class Change { None, Disposed, Narrowed, Reserved, OtherRef };

Change gChange = Change::None;
HostUtilities* gUtilities = nullptr;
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

// Inside iterate each thread keeps the image its band checked, without the release check of the
// call-by-call cache, and empties it when the band begins and ends. These are the ways a record
// that once passed inside a band can stop being valid; every sample made through it afterwards
// must be refused, at any thread count.
enum class BandChange { None, ReplacedBetweenIterates, NarrowedMidBand, OtherRefMidBand };

struct BandRun {
    BandChange change = BandChange::None;
    SamplingParams sp{};
    void* ref = nullptr;
    std::atomic<int> refused{0};
    std::atomic<int> accepted{0};
};

BandRun* gBand = nullptr;

// The area: three bands of one row (iterate gives rows this wide a band each), so several
// threads share the work. Every pixel samples through the run's record; with one thread (the
// mid-band cases) the change comes in the middle of row 1, so half the samples follow it.
constexpr int32_t kWide = 4096, kRows = 3, kPixels = kWide * kRows;
int32_t samplingPixel(void* refcon, int32_t x, int32_t y, Pixel8*, Pixel8* dst) {
    BandRun& run = *static_cast<BandRun*>(refcon);
    void* ref = run.ref;
    const bool after = y * kWide + x >= kPixels / 2;
    if (y * kWide + x == kPixels / 2 && run.change == BandChange::NarrowedMidBand) {
        const_cast<LayerImage*>(run.sp.sourceImage)->width -= 1;
    }
    if (after && run.change == BandChange::OtherRefMidBand) {
        ref = reinterpret_cast<void*>(uintptr_t(0x5150));
    }
    Pixel8 px{};
    const int32_t code = gUtilities->subpixelSample(ref, (x % 8) << 16, y << 16, &run.sp, &px);
    (code == ErrNone ? run.accepted : run.refused).fetch_add(1);
    *dst = px;
    return ErrNone;
}

// Render: iterate over a world sampling a second world, then (for the replaced case) dispose the
// sampled world, make another of the same size, and iterate again through the old record.
int32_t sampleInBands(HostCommand cmd, EffectInput* in, EffectOutput*, ParamRecord*[],
                      LayerImage*) {
    if (cmd != HostCommand::Render) {
        return 0;
    }
    HostUtilities* u = in->utilities;
    gUtilities = u;
    BandRun& run = *gBand;
    LayerImage target{}, sampled{};
    if (u->newWorld(in->effectRef, kWide, kRows, 0, &target) != 0 ||
        u->newWorld(in->effectRef, 8, 8, 0, &sampled) != 0) {
        return 1;
    }
    run.ref = in->effectRef;
    run.sp = SamplingParams{&sampled, {0, 0, 0, 0}};
    const Pixel8 grey{255, 90, 90, 90};
    u->fill(in->effectRef, &grey, nullptr, &sampled);
    if (u->iterate(in, 0, 1, nullptr, nullptr, &run, &samplingPixel, &target) != 0) {
        return 1;
    }
    LayerImage fresh{};
    if (run.change == BandChange::ReplacedBetweenIterates) {
        const LayerImage kept = sampled;
        u->disposeWorld(in->effectRef, &sampled);
        if (u->newWorld(in->effectRef, 8, 8, 0, &fresh) != 0) {
            return 1;
        }
        sampled = kept; // the effect kept a copy of the record it was told to forget
        run.accepted = 0;
        run.refused = 0;
        if (u->iterate(in, 0, 1, nullptr, nullptr, &run, &samplingPixel, &target) != 0) {
            return 1;
        }
        u->disposeWorld(in->effectRef, &fresh);
    } else {
        sampled.width = 8;
        u->disposeWorld(in->effectRef, &sampled);
    }
    u->disposeWorld(in->effectRef, &target);
    return 0;
}

TEST(SampleFastPath, RefusesWhatChangedSinceTheBandChecked) {
    struct Case {
        const char* name;
        BandChange change;
        int threads;
        int refused; // of the kPixels samples of the last iterate
    };
    const Case cases[] = {
        {"unchanged, one thread", BandChange::None, 1, 0},
        {"unchanged, three threads", BandChange::None, 3, 0},
        {"world replaced between iterates, one thread", BandChange::ReplacedBetweenIterates, 1,
         kPixels},
        {"world replaced between iterates, three threads", BandChange::ReplacedBetweenIterates, 3,
         kPixels},
        {"record narrowed inside the band", BandChange::NarrowedMidBand, 1, kPixels / 2},
        {"another effect reference inside the band", BandChange::OtherRefMidBand, 1, kPixels / 2},
    };
    auto lib = Library::fromFunctions(&announce, &sampleInBands);
    ASSERT_TRUE(lib) << lib.status().message;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto inst = Instance::create(*lib, InstanceOptions{.threads = c.threads});
        ASSERT_TRUE(inst) << inst.status().message;
        auto layer = Image::create(4, 4);
        auto out = Image::create(1, 1);
        ASSERT_TRUE(layer && out);
        BandRun run;
        run.change = c.change;
        gBand = &run;
        CallRecords rec = (*inst)->prepareRecords(&*layer, &*out);
        ASSERT_EQ((*inst)->rawCall(uint32_t(HostCommand::Render), rec, &*layer, &*out), 0);
        EXPECT_EQ(run.refused.load(), c.refused);
        EXPECT_EQ(run.accepted.load(), kPixels - c.refused);
        gBand = nullptr;
    }
}

} // namespace
