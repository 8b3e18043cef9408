// Whole renders through our host, and what the host adds to each sub-pixel sample.
//
//   build/release/bench/host/host_bench                    all of it
//   build/release/bench/host/host_bench --benchmark_filter=Render4K
//
// Render4K/<mode>/<softness>/<threads>: the reference workload (3840x2160 layer, light (960, 540),
// Projection Distance 30, Opacity 50 %, Resize Layer on: output 5536x3136), from the layer in
// memory to the finished output in memory. threads 0 means one per hardware thread.
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>

#include "examples/reference_layer.h"
#include "minihost/host.h"
#include "minihost/imaging/imaging.h"
#include "obscurandelle/param_index.h"

using namespace obs::minihost;

namespace {

Image referenceLayer(int32_t w, int32_t h) {
    const obs::bench::RgbaImage rgba = obs::bench::makeReferenceLayer(w, h);
    auto img = Image::fromRgba8(rgba.rgba, w, h);
    if (!img) {
        std::fprintf(stderr, "%s\n", img.status().message.c_str());
        std::abort();
    }
    return std::move(*img);
}

const Image& layer4k() {
    static const Image img = referenceLayer(3840, 2160);
    return img;
}

const Image& layerHd() {
    static const Image img = referenceLayer(1920, 1080);
    return img;
}

// One set-up effect per thread count, kept for the whole run.
Instance& effect(int threads) {
    static std::map<int, InstancePtr> instances;
    InstancePtr& inst = instances[threads];
    if (!inst) {
        auto lib = Library::open(OBS_EFFECT_LIBRARY);
        if (!lib) {
            std::fprintf(stderr, "%s\n", lib.status().message.c_str());
            std::abort();
        }
        InstanceOptions o;
        o.threads = threads;
        auto made = Instance::create(*lib, o);
        if (!made || !(*made)->start().ok()) {
            std::fprintf(stderr, "the effect does not start\n");
            std::abort();
        }
        inst = std::move(*made);
    }
    return *inst;
}

void configure(Instance& inst, int32_t mode, double softness, double lightScale) {
    const obs::bench::ReferenceWorkload w;
    const bool ok =
        inst.setParam(ParamRender, mode).ok() && inst.setParam(ParamSoftness, softness).ok() &&
        inst.setParam(ParamOpacity, w.opacity).ok() &&
        inst.setParam(ParamProjectionDistance, w.projectionDistance).ok() &&
        inst.setParam(ParamColorInfluence, w.colorInfluence).ok() &&
        inst.setParam(ParamResizeLayer, w.resizeLayer).ok() &&
        inst.setParam(ParamLightSource, PointValue{w.lightX * lightScale, w.lightY * lightScale})
            .ok();
    if (!ok) {
        std::fprintf(stderr, "a parameter was refused\n");
        std::abort();
    }
}

void renderBench(benchmark::State& state, const Image& layer, double lightScale) {
    const auto mode = int32_t(state.range(0));
    const double softness = double(state.range(1));
    const int threads = int(state.range(2));
    Instance& inst = effect(threads);
    configure(inst, mode, softness, lightScale);
    int64_t outPixels = 0;
    for (auto _ : state) {
        RenderResult r = inst.render({.layer = &layer});
        if (!r.status.ok() || !r.leaks.empty()) {
            state.SkipWithError(r.status.message.c_str());
            break;
        }
        outPixels = int64_t(r.output.width()) * r.output.height();
        benchmark::DoNotOptimize(r.output.row(0));
    }
    state.counters["out_Mpx_per_s"] =
        benchmark::Counter(double(outPixels) * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Render4K(benchmark::State& state) {
    renderBench(state, layer4k(), 1.0);
}
void BM_RenderHd(benchmark::State& state) {
    renderBench(state, layerHd(), 0.5);
}

BENCHMARK(BM_Render4K)
    ->ArgNames({"mode", "softness", "threads"})
    ->ArgsProduct({{1, 2}, {0, 20}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);
BENCHMARK(BM_Render4K)
    ->ArgNames({"mode", "softness", "threads"})
    ->Args({1, 100, 0})
    ->Args({1, 4, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_RenderHd)
    ->ArgNames({"mode", "softness", "threads"})
    ->Args({1, 20, 0})
    ->Args({2, 20, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The host's share of one sample call: a linked effect whose Render calls subpixelSample in a
// loop on one thread, beside imaging::sample called directly on the same pixels.
constexpr int kSamples = 1 << 20;

// Rows of 3000 samples 0.9 pixel apart, the way a projected shadow walks the layer.
Fixed sampleX(int i) {
    return Fixed((i % 3000) * 58982);
}
Fixed sampleY(int i) {
    return Fixed((i / 3000) * 58982);
}

int32_t sampleLoop(HostCommand cmd, EffectInput* in, EffectOutput*, ParamRecord* params[],
                   LayerImage*) {
    if (cmd != HostCommand::Render) {
        return 0;
    }
    SamplingParams sp{&params[0]->u.layer.value, {0, 0, 0, 0}};
    Pixel8 px{};
    uint32_t sink = 0;
    for (int i = 0; i < kSamples; ++i) {
        const Fixed x = sampleX(i);
        const Fixed y = sampleY(i);
        if (in->utilities->subpixelSample(in->effectRef, x, y, &sp, &px) != 0) {
            return 1;
        }
        sink += px.alpha;
    }
    benchmark::DoNotOptimize(sink);
    return 0;
}

int32_t announceLoop(void* ref, RegisterEffectFn reg) {
    return reg(ref, "$$$/B=Bench", "BENCH Samples", "$$$/C=Bench", "FilterMain", EffectKindEffect,
               13, 28, 0);
}

void BM_SampleThroughHost(benchmark::State& state) {
    auto lib = Library::fromFunctions(&announceLoop, &sampleLoop);
    auto inst = Instance::create(*lib, InstanceOptions{.threads = 1});
    // The loop effect defines nothing, so the call is made raw, as a checker would.
    const Image& layer = layer4k();
    auto out = Image::create(1, 1);
    for (auto _ : state) {
        CallRecords rec = (*inst)->prepareRecords(&layer, &*out);
        if ((*inst)->rawCall(uint32_t(HostCommand::Render), rec, &layer, &*out) != 0) {
            state.SkipWithError("a sample was refused");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
}

void BM_SampleDirect(benchmark::State& state) {
    const LayerImage rec = layer4k().record();
    Pixel8 px{};
    for (auto _ : state) {
        uint32_t sink = 0;
        for (int i = 0; i < kSamples; ++i) {
            const Fixed x = sampleX(i);
            const Fixed y = sampleY(i);
            imaging::sample(px, rec, x, y);
            sink += px.alpha;
        }
        benchmark::DoNotOptimize(sink);
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
}

BENCHMARK(BM_SampleThroughHost)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SampleDirect)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
