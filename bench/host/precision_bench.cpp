// The layer in its own precision on the reference workload (3840x2160 layer, output 5536x3136):
//
//   build/release/bench/host/precision_bench
//
// RenderKeepingShadow/<keep>: one render from the layer in memory, with (1) and without (0) the
// copy of the shadow alone the host keeps before the layer goes onto the output.
// LayerOverShadow/<threads>: the layer's linear float pixels composited over that shadow, as the
// command does for an input deeper than 8 bits (threads 0: one per hardware thread).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "examples/reference_layer.h"
#include "minihost/host.h"
#include "obscurandelle/param_index.h"
#include "render/composite.h"

using namespace obs::minihost;

namespace {

const Image& layer4k() {
    static const Image img = [] {
        const obs::bench::RgbaImage rgba = obs::bench::makeReferenceLayer(3840, 2160);
        auto made = Image::fromRgba8(rgba.rgba, 3840, 2160);
        if (!made) {
            std::fprintf(stderr, "%s\n", made.status().message.c_str());
            std::abort();
        }
        return std::move(*made);
    }();
    return img;
}

Instance& effect() {
    static InstancePtr inst = [] {
        auto lib = Library::open(OBS_EFFECT_LIBRARY);
        auto made = lib ? Instance::create(*lib, {}) : Result<InstancePtr>(lib.status());
        if (!made || !(*made)->start().ok()) {
            std::fprintf(stderr, "the effect does not start\n");
            std::abort();
        }
        const obs::bench::ReferenceWorkload w;
        Instance& i = **made;
        const bool ok = i.setParam(ParamOpacity, w.opacity).ok() &&
                        i.setParam(ParamProjectionDistance, w.projectionDistance).ok() &&
                        i.setParam(ParamResizeLayer, w.resizeLayer).ok() &&
                        i.setParam(ParamLightSource, PointValue{w.lightX, w.lightY}).ok();
        if (!ok) {
            std::fprintf(stderr, "a parameter was refused\n");
            std::abort();
        }
        return std::move(*made);
    }();
    return *inst;
}

// The layer as linear floats, as a reader keeps a deep file's.
const obs::imageio::LinearImage& linear4k() {
    static const obs::imageio::LinearImage img = [] {
        const Image& l = layer4k();
        auto out = obs::imageio::LinearImage::sized(l.width(), l.height());
        for (int32_t y = 0; y < l.height(); ++y) {
            float* d = out.row(y);
            for (int32_t x = 0; x < l.width(); ++x, d += 4) {
                const Pixel8 p = l.row(y)[x];
                d[0] = p.red / 255.0f * 4;
                d[1] = p.green / 255.0f;
                d[2] = p.blue / 255.0f;
                d[3] = p.alpha / 255.0f;
            }
        }
        return out;
    }();
    return img;
}

void BM_RenderKeepingShadow(benchmark::State& state) {
    Instance& inst = effect();
    for (auto _ : state) {
        RenderResult r = inst.render({.layer = &layer4k(), .keepShadow = state.range(0) != 0});
        if (!r.status.ok()) {
            state.SkipWithError(r.status.message.c_str());
            break;
        }
        benchmark::DoNotOptimize(r.output.row(0));
    }
}
BENCHMARK(BM_RenderKeepingShadow)
    ->ArgName("keep")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_LayerOverShadow(benchmark::State& state) {
    RenderResult r = effect().render({.layer = &layer4k(), .keepShadow = true});
    if (!r.status.ok() || !r.shadow) {
        state.SkipWithError("no shadow kept");
        return;
    }
    imaging::ThreadPool pool(int(state.range(0)));
    const obs::cli::Placement at{r.shadow->width(), r.shadow->height(), r.originX, r.originY};
    for (auto _ : state) {
        auto out = obs::cli::layerOverShadow(*r.shadow, at, linear4k(), at, pool);
        benchmark::DoNotOptimize(out.rgba.get());
    }
    state.counters["out_Mpx_per_s"] = benchmark::Counter(
        double(at.width) * at.height * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_LayerOverShadow)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
BENCHMARK_MAIN();
