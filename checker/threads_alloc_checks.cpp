// Checks of Render as a host runs it: several renders at once, and no allocation in the
// per-pixel work.
#include <atomic>
#include <random>
#include <thread>

#include "alloc_count.h"
#include "checks.h"
#include "obscurandelle/param_index.h"
#include "param_values.h"

namespace obs::checker::detail {

namespace mh = obs::minihost;

namespace {

// The records describe `output`. Whoever pairs a copy of them with another image must rewrite
// records.output from that image.
struct Prepared {
    mh::CallRecords records;
    mh::Image output;
};

// Records for one Render of the instance's current parameters, FrameSetup done.
std::string prepareRender(mh::Instance& inst, const mh::Image& layer, Prepared& p) {
    // Must come first, since both the output's size and its origin are taken from the result.
    const auto frame = inst.frameSetup(layer);
    if (!frame.status.ok()) {
        return "FrameSetup: " + frame.status.message;
    }
    auto out = mh::Image::create(frame.width, frame.height);
    if (!out) {
        return out.status().message;
    }
    // The image moves into `p` before the records are prepared, because they are made from the
    // address of p.output.
    p.output = std::move(*out);
    p.records = inst.prepareRecords(&layer, &p.output);
    p.records.in.outputOriginX = frame.originX;
    p.records.in.outputOriginY = frame.originY;
    return {};
}

using Setter = std::function<void(mh::Instance&)>;

// A setter changes only some parameters and counts on the caller having reset the rest to
// defaults. Results of setIfPresent are ignored, so an effect without one of these parameters
// still renders with the others set.
std::vector<std::pair<std::string, Setter>> renderSets(uint64_t seed) {
    return {
        {"defaults", [](mh::Instance&) {}},
        {"soft glass edge",
         [](mh::Instance& i) {
             setIfPresent(i, ParamSoftness, ParamTypeFixedSlider, 9.5);
             setIfPresent(i, ParamRender, ParamTypePopup, int32_t(2));
         }},
        {"resized shadow only",
         [](mh::Instance& i) {
             setIfPresent(i, ParamResizeLayer, ParamTypeCheckbox, true);
             setIfPresent(i, ParamShadowOnly, ParamTypeCheckbox, true);
             setIfPresent(i, ParamSoftness, ParamTypeFixedSlider, 3.0);
             setIfPresent(i, ParamProjectionDistance, ParamTypeFixedSlider, 60.0);
         }},
        {"random",
         [seed](mh::Instance& i) {
             // Created inside the lambda, so each run of this set with the same seed starts the
             // same sequence.
             std::mt19937_64 rng(seed);
             for (const mh::ParamInfo& p : i.params().list()) {
                 i.setParam(p.index, randomValue(p, 40, 30, rng));
             }
         }},
    };
}

} // namespace

// Renders each parameter set alone for a reference, then renders all sets at once on the same
// instance from copies of the same records. Any pixel that differs from the reference fails the
// check.
Outcome checkThreads(const Options& o, uint64_t seed) {
    LoadedEffect fx;
    if (std::string err = loadEffect(o.library, fx, optionsWith(4), 40, 30); !err.empty()) {
        return fail(err);
    }
    if (std::string err = setUp(fx); !err.empty()) {
        return fail(err);
    }
    mh::Instance& inst = *fx.instance;
    const auto sets = renderSets(seed);
    // Sized up front, so no element moves after its records were made from its output. The renders
    // write to clones, which leaves these outputs as they were for the next round.
    std::vector<Prepared> templates(sets.size());
    std::vector<mh::Image> alone(sets.size());
    for (size_t i = 0; i < sets.size(); ++i) {
        // Without the reset, values from the previous set would carry over into this one.
        inst.params().resetToDefaults();
        sets[i].second(inst);
        if (std::string err = prepareRender(inst, fx.layer, templates[i]); !err.empty()) {
            return fail(sets[i].first + ": " + err);
        }
        Prepared p{templates[i].records, std::move(*templates[i].output.clone())};
        // The copied records still describe the template's image; this points them at the clone.
        p.records.output = p.output.record();
        const int32_t code =
            inst.rawCall(uint32_t(HostCommand::Render), p.records, &fx.layer, &p.output);
        if (code != ErrNone) {
            return fail(sets[i].first + " alone returned " + std::to_string(code));
        }
        alone[i] = std::move(p.output);
    }
    constexpr int kRounds = 3;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<Prepared> runs;
        for (const Prepared& t : templates) {
            runs.push_back(Prepared{t.records, std::move(*t.output.clone())});
            runs.back().records.output = runs.back().output.record();
        }
        // Each thread writes only its own element, so no lock is needed.
        std::vector<int32_t> codes(runs.size(), 0);
        std::vector<std::thread> threads;
        std::atomic<int> ready{0};
        for (size_t i = 0; i < runs.size(); ++i) {
            // `i` is captured by value because the loop changes it while the thread starts. The
            // rest is held by reference and outlives the threads, which are joined below.
            threads.emplace_back([&, i] {
                ready.fetch_add(1);
                while (ready.load() < int(runs.size())) {
                    std::this_thread::yield(); // start together, so the renders overlap
                }
                codes[i] = inst.rawCall(uint32_t(HostCommand::Render), runs[i].records, &fx.layer,
                                        &runs[i].output);
            });
        }
        // Codes and pixels may be read only once every thread has finished.
        for (std::thread& t : threads) {
            t.join();
        }
        for (size_t i = 0; i < runs.size(); ++i) {
            if (codes[i] != ErrNone) {
                return fail(sets[i].first + " returned " + std::to_string(codes[i]) +
                            " beside the others (round " + std::to_string(round + 1) + ")");
            }
            if (!runs[i].output.samePixels(alone[i])) {
                return fail(sets[i].first + " differs from the same render alone (round " +
                            std::to_string(round + 1) + ", seed " + std::to_string(seed) + ")");
            }
        }
    }
    // Covers the renders alone as well as every round, as nothing clears the leaks and slips in
    // between here.
    if (std::string c = conductProblems(inst); !c.empty()) {
        return fail(c);
    }
    return pass(std::to_string(sets.size()) + " renders at once, " + std::to_string(kRounds) +
                " rounds, each bit-identical to the render alone");
}

namespace {

// The counting iterate wraps the effect's pixel function, so that only the per-pixel work,
// and the host calls it makes, is counted.
struct PixelShim {
    PixelFunction fn;
    void* refcon;
    // Atomic, so that the count holds when pixel functions run on several threads.
    std::atomic<uint64_t>* calls;
};

// Set by checkAllocations before it hands out countingIterate, which calls through it. It is a
// plain pointer, so it may change only while no render is running.
decltype(HostUtilities::iterate) gRealIterate = nullptr;

int32_t shimPixel(void* refcon, int32_t x, int32_t y, Pixel8* src, Pixel8* dst) {
    const auto* shim = static_cast<const PixelShim*>(refcon);
    shim->calls->fetch_add(1, std::memory_order_relaxed);
    // Opened after the counter is raised and closed once `fn` has returned, so the span counted is
    // exactly the effect's pixel function.
    AllocationScope scope;
    return shim->fn(shim->refcon, x, y, src, dst);
}

std::atomic<uint64_t> gPixelCalls{0};

// The shim lives on this stack frame, so the real iterate has to finish all its pixels before it
// returns.
int32_t countingIterate(EffectInput* in, int32_t base, int32_t final, const LayerImage* src,
                        const Rect* area, void* refcon, PixelFunction fn, LayerImage* dst) {
    PixelShim shim{fn, refcon, &gPixelCalls};
    return gRealIterate(in, base, final, src, area, &shim, shimPixel, dst);
}

} // namespace

// Swaps the host's iterate for the counting one in each set's render and fails on any allocation
// made inside a pixel function. Allocations elsewhere in Render do not count against it.
Outcome checkAllocations(const Options& o, uint64_t seed) {
    LoadedEffect fx;
    if (std::string err = loadEffect(o.library, fx, optionsWith(4), 40, 30); !err.empty()) {
        return fail(err);
    }
    if (std::string err = setUp(fx); !err.empty()) {
        return fail(err);
    }
    mh::Instance& inst = *fx.instance;
    for (const auto& [name, set] : renderSets(seed)) {
        inst.params().resetToDefaults();
        set(inst);
        Prepared p;
        if (std::string err = prepareRender(inst, fx.layer, p); !err.empty()) {
            return fail(name + ": " + err);
        }
        // The swap is made in a copy, so the table the records came with keeps its own iterate.
        // The copy lives until after the render.
        HostUtilities counting = *p.records.in.utilities;
        gRealIterate = counting.iterate;
        counting.iterate = countingIterate;
        p.records.in.utilities = &counting;
        resetCountedAllocations();
        // The call counter is never reset, so each set is measured as a difference from this
        // value.
        const uint64_t callsBefore = gPixelCalls.load();
        const int32_t code =
            inst.rawCall(uint32_t(HostCommand::Render), p.records, &fx.layer, &p.output);
        if (code != ErrNone) {
            return fail(name + ": Render returned " + std::to_string(code));
        }
        // Without this test, a render that bypassed iterate would pass with nothing measured.
        if (gPixelCalls.load() == callsBefore) {
            return fail(name + ": Render ran no per-pixel function through iterate");
        }
        if (const uint64_t n = countedAllocations(); n != 0) {
            return fail(name + ": " + std::to_string(n) + " allocation(s) in " +
                        std::to_string(gPixelCalls.load() - callsBefore) + " per-pixel calls");
        }
    }
    if (std::string c = conductProblems(inst); !c.empty()) {
        return fail(c);
    }
    // The total spans all the sets, unlike the per-set difference in the failure message.
    return pass("no allocation in " + std::to_string(gPixelCalls.load()) + " per-pixel calls (" +
                (countsMalloc() ? "malloc and operator new" : "operator new") + " counted)");
}

} // namespace obs::checker::detail
