// What the fast blur computes, shared by its planning and its kernels: the passes of one call and
// how a pixel's channels become lanes.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "abi/records.h"
#include "minihost/imaging/thread_pool.h"

namespace obs::minihost::imaging::blurdetail {

struct Pass {
    int32_t b = 0;    // integer box radius
    double alpha = 0; // weight of the two tail pixels relative to a box pixel
    float w0 = 1.0f;  // weight of each of the 2b + 1 box pixels
    float w1 = 0.0f;  // weight of each of the two tail pixels
};

struct Plan {
    std::vector<Pass> passes;
    int32_t reach = 0; // furthest any pixel spreads
};

struct Channels {
    bool alpha;   // alpha changes
    bool colour;  // some colour channel changes: four lanes per pixel
    uint8_t mask; // bit 1 alpha, 2 red, 4 green, 8 blue
    int32_t scale;
    float toByte; // 1 / (255 * scale): from an alpha value back to a byte
};

// Entry points of one kernel build: rows [y0, y0 + rows) along x, columns [x0, x0 + cols) along
// y. Rows per call: 16 of alpha or 4 of all channels; columns: 32 of alpha or 16 of all.
struct Kernels {
    void (*rows)(LayerImage& img, int64_t y0, int64_t rows, const Plan& plan, const Channels& ch);
    void (*columns)(LayerImage& img, int64_t x0, int64_t cols, const Plan& plan,
                    const Channels& ch);
};

// The same code compiled for the baseline instruction set and for AVX2. Both give the same bits:
// the arithmetic is integer, and float multiplies and adds without fused operations.
extern const Kernels baselineKernels;
extern const Kernels avx2Kernels;

enum class KernelChoice { Auto, Baseline, Avx2 };

// blur() with a chosen kernel build (Avx2 only where the processor has it), for tests that
// compare the builds.
int32_t blurWith(LayerImage& image, double radius, int32_t flags,
                 const std::atomic<bool>* interrupt, KernelChoice choice, ThreadPool& pool);

} // namespace obs::minihost::imaging::blurdetail
