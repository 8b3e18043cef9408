// Our effect on our host beside the OpenCV pipeline a user would script instead, on the
// reference workload (3840x2160 layer, light (960, 540), Projection Distance 30, Softness 20,
// black shadow at Opacity 50 %, Resize Layer on: output 5536x3136 with the layer at (429, 249)),
// Regular and Glass Edge (Color Influence 100 %), in one process, the candidates alternating.
// Ours runs from the decoded layer in memory to the finished output in memory (FrameSetup and
// Render through the host); the peer from the same layer in its own r, g, b, a layout.
//
//   obs_compare [--runs N] [--warmups N]      (defaults 9 and 2)
//
// Prints one figure per line, each target with PASS or MISS. Times are medians of the runs.
//
// Both candidates keep their working images between runs: our host recycles its blocks, the
// peer renders into kept cv::Mats (one set per mode) and a kept output. The minor page faults of
// each candidate's runs are printed beside the times, so that a difference in how memory is
// obtained shows instead of passing for a difference in speed.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "bench/common/timing.h"
#include "bench/compare/counting_alloc.h"
#include "bench/peer/bandwidth.h"
#include "bench/peer/opencv_shadow.h"
#include "examples/reference_layer.h"
#include "minihost/host.h"
#include "obscurandelle/param_index.h"

using namespace obs::bench;
using obs::minihost::Image;
using obs::minihost::Instance;
using obs::minihost::InstancePtr;
using obs::minihost::RenderResult;
using obs::minihost::Service;

namespace {

constexpr int32_t kRegular = int32_t(RenderMode::Regular);
constexpr int32_t kGlass = int32_t(RenderMode::GlassEdge);

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "obs_compare: %s\n", what.c_str());
    std::exit(1);
}

double ms(double seconds) {
    return seconds * 1e3;
}

const char* verdict(bool pass) {
    return pass ? "PASS" : "MISS";
}

// Minor page faults of the process so far: a fresh block from the kernel costs one per page.
int64_t minorFaults() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return int64_t(u.ru_minflt);
}

// Bytes of one of our host's images: rows padded to 64 bytes.
int64_t imageBytes(int32_t w, int32_t h) {
    return (int64_t(w) * 4 + 63) / 64 * 64 * h;
}

// The stages of one of our renders, from the host's service times in call order.
struct Stages {
    double clear = 0;      // the first fill: the whole output
    double newWorld = 0;   // the padded image
    double paddedCopy = 0; // the four margin bands and the copy of the layer
    double blurH = 0;
    double blurV = 0;
    double iterate = 0; // the per-pixel functions, one sample call each
    double composite = 0;
    double dispose = 0;
    double rest = 0; // FrameSetup, the output's allocation, the render driver, lookups
};

Stages stagesOf(const std::vector<obs::minihost::ServiceTime>& times, double total) {
    Stages s;
    int fills = 0;
    int blurs = 0;
    double sum = 0;
    for (const auto& t : times) {
        const double sec = double(t.nanoseconds) * 1e-9;
        sum += sec;
        switch (t.service) {
        case Service::Fill:
            (fills++ == 0 ? s.clear : s.paddedCopy) += sec;
            break;
        case Service::Copy:
            s.paddedCopy += sec;
            break;
        case Service::NewWorld:
            s.newWorld += sec;
            break;
        case Service::FastBlur:
            (blurs++ == 0 ? s.blurH : s.blurV) += sec;
            break;
        case Service::Iterate:
            s.iterate += sec;
            break;
        case Service::TransferRect:
            s.composite += sec;
            break;
        case Service::DisposeWorld:
            s.dispose += sec;
            break;
        default:
            sum -= sec; // counted in the rest
            break;
        }
    }
    s.rest = total - sum;
    return s;
}

struct Series {
    std::vector<double> total;
    std::vector<Stages> stages;

    double median() const { return obs::bench::median(total); }
    Stages medianStages() const {
        Stages m;
        auto pick = [&](double Stages::*field) {
            std::vector<double> v;
            for (const Stages& s : stages) {
                v.push_back(s.*field);
            }
            m.*field = obs::bench::median(std::move(v));
        };
        for (auto f : {&Stages::clear, &Stages::newWorld, &Stages::paddedCopy, &Stages::blurH,
                       &Stages::blurV, &Stages::iterate, &Stages::composite, &Stages::dispose,
                       &Stages::rest}) {
            pick(f);
        }
        return m;
    }
};

// One instance of our effect on a pool of `threads` (0: all cores), timing its services.
class Ours {
public:
    Ours(const obs::minihost::LibraryPtr& lib, int threads) {
        obs::minihost::InstanceOptions o;
        o.threads = threads;
        o.timeServices = true;
        auto made = Instance::create(lib, o);
        if (!made || !(*made)->start().ok()) {
            fail("the effect does not start");
        }
        inst_ = std::move(*made);
    }

    void configure(int32_t mode, double softness, double lightScale) {
        const ReferenceWorkload w;
        const bool ok =
            inst_->setParam(ParamRender, mode).ok() &&
            inst_->setParam(ParamSoftness, softness).ok() &&
            inst_->setParam(ParamOpacity, w.opacity).ok() &&
            inst_->setParam(ParamProjectionDistance, w.projectionDistance).ok() &&
            inst_->setParam(ParamColorInfluence, w.colorInfluence).ok() &&
            inst_
                ->setParam(ParamShadowColor,
                           Pixel8{255, w.shadowColour.r, w.shadowColour.g, w.shadowColour.b})
                .ok() &&
            inst_->setParam(ParamResizeLayer, w.resizeLayer).ok() &&
            inst_->setParam(ParamShadowOnly, w.shadowOnly).ok() &&
            inst_
                ->setParam(ParamLightSource,
                           obs::minihost::PointValue{w.lightX * lightScale, w.lightY * lightScale})
                .ok();
        if (!ok) {
            fail("a parameter was refused");
        }
    }

    // One timed render; the output is kept in `out`, its time and stages added to `series`.
    void render(const Image& layer, Series* series, RenderResult& out) {
        inst_->clearServiceTimes();
        out = RenderResult{}; // the last output is freed outside the timing
        const auto start = std::chrono::steady_clock::now();
        out = inst_->render({.layer = &layer});
        const double sec = secondsSince(start);
        if (!out.status.ok() || !out.leaks.empty()) {
            fail("render: " + out.status.message);
        }
        if (series != nullptr) {
            series->total.push_back(sec);
            series->stages.push_back(stagesOf(inst_->serviceTimes(), sec));
        }
    }

private:
    InstancePtr inst_;
};

Image toImage(const RgbaImage& rgba) {
    auto img = Image::fromRgba8(rgba.rgba, rgba.width, rgba.height);
    if (!img) {
        fail(img.status().message);
    }
    return std::move(*img);
}

// Largest difference of alpha between our output and the peer's, and how many pixels differ
// by more than 1.
struct AlphaDiff {
    int largest = 0;
    int64_t overOne = 0;
};

AlphaDiff alphaDiff(const Image& ours, const RgbaImage& peer) {
    AlphaDiff d;
    if (ours.width() != peer.width || ours.height() != peer.height) {
        fail("the outputs differ in size");
    }
    for (int32_t y = 0; y < ours.height(); ++y) {
        const Pixel8* row = ours.row(y);
        for (int32_t x = 0; x < ours.width(); ++x) {
            const int diff = std::abs(int(row[x].alpha) - int(peer.pixel(x, y)[3]));
            d.largest = std::max(d.largest, diff);
            d.overOne += diff > 1;
        }
    }
    return d;
}

struct Args {
    int runs = 9;
    int warmups = 2;
};

Args parse(int argc, char** argv) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](int& field) {
            if (i + 1 >= argc) {
                fail(arg + " needs a number");
            }
            field = std::max(arg == "--warmups" ? 0 : 1, std::atoi(argv[++i]));
        };
        if (arg == "--runs") {
            value(a.runs);
        } else if (arg == "--warmups") {
            value(a.warmups);
        } else {
            fail("usage: obs_compare [--runs N] [--warmups N]");
        }
    }
    return a;
}

void printStages(const char* label, const Series& s) {
    const Stages m = s.medianStages();
    std::printf("%s stages ms: clear %.2f, new padded image %.2f, padded copy (bands+copy) %.2f, "
                "horizontal blur %.2f, vertical blur %.2f, iterate with sampling %.2f, "
                "composite %.2f, dispose %.2f, rest (frame setup, output allocation, driver) "
                "%.2f\n",
                label, ms(m.clear), ms(m.newWorld), ms(m.paddedCopy), ms(m.blurH), ms(m.blurV),
                ms(m.iterate), ms(m.composite), ms(m.dispose), ms(m.rest));
}

} // namespace

int main(int argc, char** argv) {
    const Args args = parse(argc, argv);
    const ReferenceWorkload w;
    const int cores = int(std::max(1u, std::thread::hardware_concurrency()));

    auto lib = obs::minihost::Library::open(OBS_EFFECT_LIBRARY);
    if (!lib) {
        fail(lib.status().message);
    }
    const RgbaImage rgba = makeReferenceLayer(w.layerWidth, w.layerHeight);
    const Image layer = toImage(rgba);
    std::printf("workload: layer %dx%d, output %dx%d at (%d, %d), Softness %.0f, %d hardware "
                "threads, median of %d runs after %d warm-ups\n",
                w.layerWidth, w.layerHeight, w.outputWidth, w.outputHeight, w.originX, w.originY,
                w.softness, cores, args.runs, args.warmups);

    Ours oursAll(*lib, 0);
    Ours oursOne(*lib, 1);
    const PeerShadowParams peerRegular = peerParams(w, false);
    const PeerShadowParams peerGlass = peerParams(w, true);
    StreamBench stream(StreamGeometry{w.layerWidth, w.layerHeight, w.outputWidth, w.outputHeight,
                                      w.originX, w.originY});

    RenderResult firstRegular;
    RenderResult firstGlass;
    bool identical = true;

    for (int threads : {0, 1}) {
        Ours& ours = threads == 0 ? oursAll : oursOne;
        const char* label = threads == 0 ? "all cores" : "1 thread";
        setPeerThreads(threads);
        Series oursR, oursG;
        std::vector<double> cvR, cvG, band;
        std::vector<double> faultsOursR, faultsCvR;
        RenderResult outR, outG;
        RgbaImage peerOutR, peerOutG;
        PeerScratch scratchR, scratchG;
        for (int i = 0; i < args.warmups + args.runs; ++i) {
            const bool timed = i >= args.warmups;
            ours.configure(kRegular, w.softness, 1.0);
            const int64_t f0 = minorFaults();
            ours.render(layer, timed ? &oursR : nullptr, outR);
            const int64_t f1 = minorFaults();
            const double r = timeOnce(
                [&] { renderPeerShadow(rgba, peerRegular, peerOutR, nullptr, &scratchR); });
            const int64_t f2 = minorFaults();
            ours.configure(kGlass, w.softness, 1.0);
            ours.render(layer, timed ? &oursG : nullptr, outG);
            const double g =
                timeOnce([&] { renderPeerShadow(rgba, peerGlass, peerOutG, nullptr, &scratchG); });
            const double b = stream.runSeconds(threads);
            if (timed) {
                cvR.push_back(r);
                cvG.push_back(g);
                band.push_back(b);
                faultsOursR.push_back(double(f1 - f0));
                faultsCvR.push_back(double(f2 - f1));
            }
        }
        if (outR.output.width() != w.outputWidth || outR.output.height() != w.outputHeight ||
            outR.originX != w.originX || outR.originY != w.originY) {
            fail("our output geometry is not the workload's");
        }
        const double ourR = oursR.median(), ourG = oursG.median();
        const double peerR = median(cvR), peerG = median(cvG), bw = median(band);
        const AlphaDiff dR = alphaDiff(outR.output, peerOutR);
        const AlphaDiff dG = alphaDiff(outG.output, peerOutG);
        const double ratioR = ourR / peerR;
        const double limitR = threads == 0 ? 0.5 : 1.0;
        std::printf("%s Regular: ours %.1f ms, OpenCV %.1f ms, ours/OpenCV %.2f (target <= 2.0 "
                    "with both reusing their buffers: %s; target <= %.1f: %s)\n",
                    label, ms(ourR), ms(peerR), ratioR, verdict(ratioR <= 2.0), limitR,
                    verdict(ratioR <= limitR));
        std::printf("%s Regular minor page faults per render (buffers reused by both): ours %.0f, "
                    "OpenCV %.0f\n",
                    label, median(faultsOursR), median(faultsCvR));
        if (threads == 1) {
            const double nsPerPixel = oursR.medianStages().iterate * 1e9 /
                                      (double(w.outputWidth) * double(w.outputHeight));
            std::printf("1 thread Regular iterate with sampling: %.2f ns per output pixel "
                        "(target <= 13: %s)\n",
                        nsPerPixel, verdict(nsPerPixel <= 13.0));
        }
        std::printf("%s Glass Edge: ours %.1f ms, OpenCV %.1f ms, ours/OpenCV %.2f\n", label,
                    ms(ourG), ms(peerG), ourG / peerG);
        std::printf("%s Glass Edge / Regular (ours): %.2f (target <= 1.5: %s)\n", label,
                    ourG / ourR, verdict(ourG / ourR <= 1.5));
        std::printf("%s largest alpha difference ours vs OpenCV: Regular %d, Glass Edge %d "
                    "(pixels off by more than 1: %lld and %lld of %lld)\n",
                    label, dR.largest, dG.largest, static_cast<long long>(dR.overOne),
                    static_cast<long long>(dG.overOne),
                    static_cast<long long>(int64_t(w.outputWidth) * w.outputHeight));
        std::printf("%s bandwidth pass (read layer, write output): %.1f ms, %.1f GB/s; ours "
                    "Regular %.1fx, Glass Edge %.1fx of it\n",
                    label, ms(bw), streamBytes(stream.geometry()) / bw / 1e9, ourR / bw, ourG / bw);
        printStages(threads == 0 ? "all cores Regular" : "1 thread Regular", oursR);
        printStages(threads == 0 ? "all cores Glass Edge" : "1 thread Glass Edge", oursG);
        if (threads == 0) {
            firstRegular = std::move(outR);
            firstGlass = std::move(outG);
        } else {
            identical = firstRegular.output.samePixels(outR.output) &&
                        firstGlass.output.samePixels(outG.output);
        }
    }
    setPeerThreads(0);
    std::printf("output identical at 1 thread and all cores (Regular and Glass Edge): %s\n",
                identical ? "yes" : "NO");
    firstRegular = RenderResult{};
    firstGlass = RenderResult{};

    // The blur's cost must not follow its radius: the whole Render at Softness 100 against 4.
    {
        Series s4, s100;
        RenderResult out;
        for (int i = 0; i < args.warmups + args.runs; ++i) {
            const bool timed = i >= args.warmups;
            oursAll.configure(kRegular, 4, 1.0);
            oursAll.render(layer, timed ? &s4 : nullptr, out);
            oursAll.configure(kRegular, 100, 1.0);
            oursAll.render(layer, timed ? &s100 : nullptr, out);
        }
        const double ratio = s100.median() / s4.median();
        const Stages b4 = s4.medianStages(), b100 = s100.medianStages();
        std::printf("all cores Regular Softness 100 / Softness 4: %.1f ms / %.1f ms = %.2f "
                    "(target <= 1.3: %s); blur passes %.1f ms / %.1f ms\n",
                    ms(s100.median()), ms(s4.median()), ratio, verdict(ratio <= 1.3),
                    ms(b100.blurH + b100.blurV), ms(b4.blurH + b4.blurV));
    }

    // Peak heap of one Render beyond what is live before it (the layer is live already). The
    // host's cache of freed images is emptied first, so the render's images count as allocated.
    {
        oursAll.configure(kRegular, w.softness, 1.0);
        RenderResult out;
        oursAll.render(layer, nullptr, out);
        out = RenderResult{};
        int64_t peak = 0;
        for (int32_t mode : {kRegular, kGlass}) {
            oursAll.configure(mode, w.softness, 1.0);
            obs::minihost::releaseImageCache();
            const int64_t before = resetHeapPeak();
            oursAll.render(layer, nullptr, out);
            peak = std::max(peak, heapPeakBytes() - before);
            out = RenderResult{};
        }
        const double radius = w.softness / 2;
        const int32_t pad = int32_t(std::floor(radius)) + 1;
        const int64_t layerBytes = imageBytes(w.layerWidth, w.layerHeight);
        const int64_t padded = imageBytes(w.layerWidth + 2 * pad, w.layerHeight + 2 * pad);
        const int64_t output = imageBytes(w.outputWidth, w.outputHeight);
        const int64_t expected = layerBytes + padded + output;
        const double ratio = double(layerBytes + peak) / double(expected);
        std::printf("peak memory of a render: layer %.1f MB + %.1f MB allocated at the peak = "
                    "%.1f MB; layer + padded + output = %.1f MB; ratio %.3f (target <= 1.2: "
                    "%s)\n",
                    double(layerBytes) / 1e6, double(peak) / 1e6, double(layerBytes + peak) / 1e6,
                    double(expected) / 1e6, ratio, verdict(ratio <= 1.2));
    }

    // The interactive preview: a 1920x1080 layer, the light at the same place in it.
    {
        const Image hd = toImage(makeReferenceLayer(1920, 1080));
        Series s;
        RenderResult out;
        oursAll.configure(kRegular, w.softness, 0.5);
        for (int i = 0; i < args.warmups + args.runs; ++i) {
            oursAll.render(hd, i >= args.warmups ? &s : nullptr, out);
        }
        std::printf("all cores Regular 1920x1080 Softness 20 (output %dx%d): %.1f ms (target < "
                    "16 ms: %s)\n",
                    out.output.width(), out.output.height(), ms(s.median()),
                    verdict(s.median() < 0.016));
        printStages("all cores Regular 1920x1080", s);
    }
    return 0;
}
