// The per-pixel stage alone: Regular renders of the reference layer on one thread, printing the
// iterate service's time per output pixel (one pixel function and one sample call each). Small
// and deterministic enough for callgrind, whose instruction counts do not follow the load of
// the machine:
//
//   iterate_probe [--hd] [--renders N]
//   valgrind --tool=callgrind --toggle-collect='obs::minihost::detail::iterate*'
//       build/release/bench/host/iterate_probe --hd --renders 1     (one command line)
//   (instructions of the stage / output pixels = instructions per pixel)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "examples/reference_layer.h"
#include "minihost/host.h"
#include "obscurandelle/param_index.h"

using namespace obs::minihost;

int main(int argc, char** argv) {
    bool hd = false;
    int renders = 9;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--hd") == 0) {
            hd = true;
        } else if (std::strcmp(argv[i], "--renders") == 0 && i + 1 < argc) {
            renders = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: iterate_probe [--hd] [--renders N]\n");
            return 2;
        }
    }
    const obs::bench::ReferenceWorkload w;
    const double scale = hd ? 0.5 : 1.0;
    const int32_t lw = hd ? 1920 : w.layerWidth, lh = hd ? 1080 : w.layerHeight;
    const obs::bench::RgbaImage rgba = obs::bench::makeReferenceLayer(lw, lh);
    auto layer = Image::fromRgba8(rgba.rgba, lw, lh);
    auto lib = Library::open(OBS_EFFECT_LIBRARY);
    if (!layer || !lib) {
        std::fprintf(stderr, "iterate_probe: no layer or no effect\n");
        return 1;
    }
    auto inst = Instance::create(*lib, InstanceOptions{.threads = 1, .timeServices = true});
    if (!inst || !(*inst)->start().ok()) {
        std::fprintf(stderr, "iterate_probe: the effect does not start\n");
        return 1;
    }
    Instance& e = **inst;
    const bool ok =
        e.setParam(ParamRender, int32_t(RenderMode::Regular)).ok() &&
        e.setParam(ParamSoftness, w.softness).ok() && e.setParam(ParamOpacity, w.opacity).ok() &&
        e.setParam(ParamProjectionDistance, w.projectionDistance).ok() &&
        e.setParam(ParamResizeLayer, w.resizeLayer).ok() &&
        e.setParam(ParamLightSource, PointValue{w.lightX * scale, w.lightY * scale}).ok();
    if (!ok) {
        std::fprintf(stderr, "iterate_probe: a parameter was refused\n");
        return 1;
    }
    std::vector<double> perPixel;
    int64_t pixels = 0;
    for (int i = 0; i < renders; ++i) {
        e.clearServiceTimes();
        const RenderResult r = e.render({.layer = &*layer});
        if (!r.status.ok()) {
            std::fprintf(stderr, "iterate_probe: %s\n", r.status.message.c_str());
            return 1;
        }
        pixels = int64_t(r.output.width()) * r.output.height();
        uint64_t ns = 0;
        for (const ServiceTime& t : e.serviceTimes()) {
            ns += t.service == Service::Iterate ? t.nanoseconds : 0;
        }
        perPixel.push_back(double(ns) / double(pixels));
    }
    std::vector<double> sorted = perPixel;
    std::sort(sorted.begin(), sorted.end());
    std::printf("iterate with sampling, 1 thread, %lld output pixels: median %.2f ns per pixel "
                "(min %.2f, max %.2f, %d renders)\n",
                static_cast<long long>(pixels), sorted[sorted.size() / 2], sorted.front(),
                sorted.back(), renders);
    return 0;
}
