// Each pixel service alone on a 3840x2160 layer (the blur on the 3862x2182 padded copy that a
// Softness of 20 gives, radius 10, and at radius 50), at one thread and at all threads.
// Counters: pixels/s of the image the service walks.
//
//   imaging_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <sys/mman.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "minihost/imaging/imaging.h"
#include "minihost/imaging/sample_inline.h"

namespace {

using namespace obs::minihost::imaging;

constexpr int32_t W = 3840, H = 2160;

// Pixel storage as the host allocates it: 2 MiB aligned, asking for huge pages, so that a pass
// down the columns does not pay a page walk per row.
struct Owned {
    // Memory from aligned_alloc has to go back through free; the default delete[] of unique_ptr
    // would be undefined behaviour.
    struct Free {
        void operator()(unsigned char* p) const { std::free(p); }
    };
    std::unique_ptr<unsigned char[], Free> storage;
    size_t size = 0;
    LayerImage rec{};
    // rec.data points into storage, so a copy would need its own pointer. Declaring this also
    // removes the implicit move, which is why layer() holds its image through a unique_ptr.
    Owned(const Owned&) = delete;
    Owned(int32_t w, int32_t h) {
        constexpr size_t Huge = size_t(2) << 20;
        // Rounds up to whole 2 MiB blocks, since aligned_alloc expects a multiple of the
        // alignment: 3840x2160 needs 33177600 bytes and gets 16 blocks, 33554432 bytes. The slack
        // lies after the last row.
        size = (static_cast<size_t>(w) * h * 4 + Huge - 1) / Huge * Huge;
        storage.reset(static_cast<unsigned char*>(std::aligned_alloc(Huge, size)));
        // The advice comes before the memset because that is the first touch of the pages, when
        // the kernel picks their size. It is only a hint, so its result is not checked. The memset
        // also moves the page faults out of the measured loops.
        madvise(storage.get(), size, MADV_HUGEPAGE);
        std::memset(storage.get(), 0, size);
        rec = LayerImage{w, h, int64_t(w) * 4, reinterpret_cast<Pixel8*>(storage.get()), nullptr};
    }
    unsigned char* at(int32_t x, int32_t y) {
        return reinterpret_cast<unsigned char*>(rec.data) + y * rec.rowBytes + x * 4;
    }
};

// A layer like the reference workload's: transparent background, opaque discs with 2-pixel
// soft edges, one large half-transparent rectangle.
void drawLayer(Owned& img, int32_t ox = 0, int32_t oy = 0) {
    // ox and oy are margins on both sides; the drawing is scaled to what remains between them.
    const int32_t w = img.rec.width - 2 * ox, h = img.rec.height - 2 * oy;
    // The centre is a fraction of width and height, the radius a fraction of the height alone, so
    // discs stay round. At 3840x2160 the second one has its centre at (2304, 756) and a radius of
    // 388.8 pixels.
    struct Disc {
        double cx, cy, r;
    };
    const Disc discs[] = {
        {0.25, 0.3, 0.12}, {0.6, 0.35, 0.18}, {0.8, 0.75, 0.1}, {0.35, 0.75, 0.15}};
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            unsigned char* p = img.at(x + ox, y + oy);
            double a = 0;
            for (const Disc& d : discs) {
                // Signed distance to the rim, negative inside. Alpha is 1 at -1, 0.5 on the rim
                // and 0 at +1, and taking the maximum merges overlapping discs.
                const double dist = std::hypot(x - d.cx * w, y - d.cy * h) - d.r * h;
                a = std::max(a, std::clamp(0.5 - dist / 2.0, 0.0, 1.0));
            }
            // At 3840x2160 this spans x 1728 to 2688 and y 1188 to 1944. The maximum leaves a disc
            // opaque where the two overlap.
            if (x > w * 0.45 && x < w * 0.7 && y > h * 0.55 && y < h * 0.9) {
                a = std::max(a, 0.5);
            }
            // Alpha is the first byte of a pixel. The colour ramps do not depend on it, so
            // transparent pixels carry colour too.
            p[0] = static_cast<unsigned char>(std::lround(a * 255));
            p[1] = static_cast<unsigned char>(x * 255 / w);
            p[2] = static_cast<unsigned char>(y * 255 / h);
            p[3] = 128;
        }
    }
}

// Drawn on first use and then shared by the benchmarks, so it is handed out as const: a benchmark
// that writes must work on its own copy.
const Owned& layer() {
    static const std::unique_ptr<Owned> img = [] {
        auto o = std::make_unique<Owned>(W, H);
        drawLayer(*o);
        return o;
    }();
    return *img;
}

// Only 1 is told apart; any other count gets the pool of all threads, so a new count in threadArgs
// would need a pool here.
ThreadPool& poolOf(int threads) {
    static ThreadPool one(1);
    static ThreadPool all(0);
    return threads == 1 ? one : all;
}

// pixels is the count for one iteration. kIsRate divides the total by the elapsed time, which is
// wall time for benchmarks registered with UseRealTime.
void pixelsPerSecond(benchmark::State& state, int64_t pixels) {
    state.counters["pixels/s"] =
        benchmark::Counter(static_cast<double>(pixels) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}

void BM_Fill(benchmark::State& state) {
    ThreadPool& pool = poolOf(static_cast<int>(state.range(0)));
    Owned out(5536, 3136); // the reference workload's output
    for (auto _ : state) {
        fill(out.rec, nullptr, nullptr, &pool);
        benchmark::ClobberMemory();
    }
    pixelsPerSecond(state, int64_t(5536) * 3136);
}

void BM_CopyIntoPadded(benchmark::State& state) {
    ThreadPool& pool = poolOf(static_cast<int>(state.range(0)));
    Owned padded(W + 22, H + 22);
    // A margin of 11 on each side, the same padding that BM_Blur computes for radius 10.
    const Rect centre{11, 11, 11 + W, 11 + H};
    for (auto _ : state) {
        copy(padded.rec, layer().rec, &centre, nullptr, &pool);
        benchmark::ClobberMemory();
    }
    pixelsPerSecond(state, int64_t(W) * H);
}

// One sample per output pixel through a function pointer, as the effect's iteration does it:
// the light at (960, 540) with fraction 0.3 over the reference output size.
struct SampleCtx {
    const LayerImage* src;
    float lx, ly, frac;
    int32_t offX, offY;
};

// Moves the pixel towards the light by frac, then shifts it into the layer's coordinates. With lx
// 1389, frac 0.3 and an offset of -429 pixels, x = 1000 becomes 1116.7 and then 687.7. Positions
// are 16.16 fixed point, hence the factor 65536; double holds the sum exactly, where float would
// drop low fraction bits.
int32_t samplePixel(void* refcon, int32_t x, int32_t y, Pixel8*, Pixel8* dst) {
    const auto* c = static_cast<const SampleCtx*>(refcon);
    const float fx = static_cast<float>(x), fy = static_cast<float>(y);
    const float sx = (c->lx - fx) * c->frac + fx, sy = (c->ly - fy) * c->frac + fy;
    Pixel8 s;
    const int32_t r = sample(s, *c->src, static_cast<Fixed>(double(sx) * 65536.0 + c->offX),
                             static_cast<Fixed>(double(sy) * 65536.0 + c->offY));
    *dst = s;
    return r;
}

void BM_IterateSample(benchmark::State& state) {
    ThreadPool& pool = poolOf(static_cast<int>(state.range(0)));
    Owned out(5536, 3136);
    // The layer lies at (429, 249) in the output, so the light is moved by that much and the
    // offsets take it away again. job keeps bare pointers to ctx and out, which must outlive the
    // iterate calls.
    SampleCtx ctx{&layer().rec, 960 + 429, 540 + 249, 0.3f, -429 * 65536, -249 * 65536};
    IterateJob job;
    job.dst = &out.rec;
    job.area = Rect{0, 0, 5536, 3136};
    job.refcon = &ctx;
    job.fn = samplePixel;
    for (auto _ : state) {
        iterate(job, pool);
        benchmark::ClobberMemory();
    }
    pixelsPerSecond(state, int64_t(5536) * 3136);
}

// The sampler alone on one thread, over one row band of positions, inline.
void BM_SampleInline(benchmark::State& state) {
    const LayerImage& src = layer().rec;
    std::vector<Fixed> xs(4096);
    for (size_t i = 0; i < xs.size(); ++i) {
        // Steps of 61234/65536, about 0.93 pixel, give changing fractions. The last position is
        // near 3826, inside the layer; the modulo keeps that true if the count grows.
        xs[i] = static_cast<Fixed>(i * 61234 % (uint64_t(W) << 16));
    }
    int64_t n = 0;
    uint32_t sink = 0;
    for (auto _ : state) {
        for (int32_t y = 0; y < H; y += 97) {
            // Every 97th row up to 2134, each with a fraction of about 0.33, so positions fall
            // between rows and the row below still exists.
            const Fixed fy = (y << 16) + 0x5432;
            for (Fixed fx : xs) {
                Pixel8 p;
                sampleUnchecked(p, src, fx, fy);
                sink += p.alpha;
            }
            n += static_cast<int64_t>(xs.size());
        }
    }
    // Summing alpha and publishing the sum keeps the compiler from deleting the inlined sampler as
    // dead code.
    benchmark::DoNotOptimize(sink);
    state.counters["pixels/s"] =
        benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}

void BM_Blur(benchmark::State& state) {
    ThreadPool& pool = poolOf(static_cast<int>(state.range(0)));
    const double radius = static_cast<double>(state.range(1));
    const int32_t mask = static_cast<int32_t>(state.range(2));
    // Radius 10 gives a margin of 11, radius 50 one of 51 and so an image of 3942x2262.
    const int32_t pad = static_cast<int32_t>(std::floor(radius)) + 1;
    Owned padded(W + 2 * pad, H + 2 * pad);
    const Rect centre{pad, pad, pad + W, pad + H};
    copy(padded.rec, layer().rec, &centre, nullptr);
    // The blur works in place. Without restoring this copy, each iteration would blur the previous
    // result again; the restore runs with the timer paused.
    const std::vector<unsigned char> pristine(padded.storage.get(),
                                              padded.storage.get() + padded.size);
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(padded.storage.get(), pristine.data(), pristine.size());
        state.ResumeTiming();
        // One direction per call, the vertical pass reading what the horizontal one left. Both
        // passes count as a single walk of the image in the rate.
        blur(padded.rec, radius, mask | BlurFlagHorizontal, nullptr, pool);
        blur(padded.rec, radius, mask | BlurFlagVertical, nullptr, pool);
    }
    pixelsPerSecond(state, int64_t(padded.rec.width) * padded.rec.height);
}

void BM_Transfer(benchmark::State& state) {
    ThreadPool& pool = poolOf(static_cast<int>(state.range(0)));
    Owned out(5536, 3136);
    // A shadow-like destination: half-transparent black.
    const Pixel8 shade{128, 0, 0, 0};
    fill(out.rec, &shade, nullptr);
    const Rect all{0, 0, W, H};
    const CompositeMode mode{TransferModeInFront, 0, 255, {0, 0, 0}, 0};
    for (auto _ : state) {
        // Placed at (429, 249), the layer ends at (4269, 2409), fully inside the output, so the
        // pixel count below needs no clipping.
        transfer(out.rec, layer().rec, all, 429, 249, mode, pool);
        benchmark::ClobberMemory();
    }
    pixelsPerSecond(state, int64_t(W) * H);
}

void BM_Resample(benchmark::State& state) {
    ThreadPool& pool = poolOf(static_cast<int>(state.range(0)));
    Owned half(W / 2, H / 2);
    for (auto _ : state) {
        resample(half.rec, layer().rec, pool);
        benchmark::ClobberMemory();
    }
    // The rate counts source pixels, four for each one written to the half-size image.
    pixelsPerSecond(state, int64_t(W) * H);
}

// The arguments go to poolOf, where 0 means all threads. Wall time is needed because the main
// thread's CPU time leaves out the work done by the pool's threads.
void threadArgs(benchmark::internal::Benchmark* b) {
    b->ArgName("threads")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
}

void blurArgs(benchmark::internal::Benchmark* b) {
    // The order here must match the indices BM_Blur passes to state.range: threads 0, radius 1,
    // mask 2.
    b->ArgNames({"threads", "radius", "mask"});
    for (int64_t threads : {1, 0}) {
        for (int64_t radius : {10, 50}) {
            for (int64_t mask : {BlurChannelsAlpha, BlurChannelsAll}) {
                b->Args({threads, radius, mask});
            }
        }
    }
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_Fill)->Apply(threadArgs);
BENCHMARK(BM_CopyIntoPadded)->Apply(threadArgs);
BENCHMARK(BM_SampleInline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IterateSample)->Apply(threadArgs);
BENCHMARK(BM_Blur)->Apply(blurArgs);
BENCHMARK(BM_Transfer)->Apply(threadArgs);
BENCHMARK(BM_Resample)->Apply(threadArgs);

} // namespace

BENCHMARK_MAIN();
