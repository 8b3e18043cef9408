// The fast blur: one axis per call, three "extended box" passes (a box of integer radius b with a
// fractional weight alpha on the two next pixels), whose variances add up to that of a Gaussian of
// sigma radius / 3 sampled at whole pixels and whose reaches add up to at most floor(radius) + 1
// pixels. Each pass is a running sum, so the cost per pixel does not depend on the radius.
//
// Numbers: each channel becomes an integer value in [0, 65025 * scale]: alpha * 255 * scale for
// alpha, alpha * colour * scale for a colour (weighted by alpha). Running sums of these are exact
// integers; each pass output is rounded back to an integer, so nothing drifts along a line and
// every line gives the same bits whichever thread or vector lane computes it.
//
// This file plans the passes and splits the image over the pool; blur_kernel.h runs them, in
// groups of lines processed side by side as vector lanes.
#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "minihost/imaging/blur_plan.h"
#include "minihost/imaging/imaging.h"

namespace obs::minihost::imaging {

namespace blurdetail {

namespace {

constexpr double MaxRadius = 16384.0;

// Weights of a Gaussian of `sigma` sampled at whole pixels, reaching `half` pixels each way.
std::vector<double> sampledGaussian(double sigma, int32_t half) {
    std::vector<double> g(2 * static_cast<size_t>(half) + 1);
    double sum = 0;
    for (int32_t k = -half; k <= half; ++k) {
        sum += g[static_cast<size_t>(k + half)] = std::exp(-double(k) * k / (2 * sigma * sigma));
    }
    for (double& v : g) {
        v /= sum;
    }
    return g;
}

// The variance to reach: that of the sampled Gaussian, which for a narrow bell is well below
// sigma^2 and from sigma 3 on equals it to double precision.
double targetVariance(double radius) {
    const double sigma = radius / 3.0;
    if (sigma >= 3.0) {
        return sigma * sigma;
    }
    const int32_t half = static_cast<int32_t>(std::ceil(6 * sigma)) + 1;
    const std::vector<double> g = sampledGaussian(sigma, half);
    double v = 0;
    for (int32_t k = -half; k <= half; ++k) {
        v += g[static_cast<size_t>(k + half)] * k * k;
    }
    return v;
}

// Three balanced passes with reaches s (total n) cover the variances from the sum of
// (s - 1) s / 3 to the sum of s (s + 1) / 3; these ranges join up as n grows, and at
// n = floor(radius) + 1 the upper end exceeds the target. Each pass is then set to the same
// fraction of its own range.
std::vector<Pass> passesFor(int32_t n, double target) {
    std::array<int32_t, 3> s{};
    double lo = 0, hi = 0;
    for (int i = 0; i < 3; ++i) {
        const int32_t si = n / 3 + (i < n % 3 ? 1 : 0);
        s[static_cast<size_t>(i)] = si;
        lo += (si - 1.0) * si / 3.0;
        hi += si * (si + 1.0) / 3.0;
    }
    const double t = hi > lo ? std::clamp((target - lo) / (hi - lo), 0.0, 1.0) : 0.0;
    std::vector<Pass> passes;
    for (int32_t si : s) {
        if (si == 0) {
            continue;
        }
        const double b = si - 1.0;
        const double v = (b * (b + 1) / 3.0) + t * (2.0 * si / 3.0);
        // Variance of the extended box, (b (b+1)(2b+1) / 3 + 2 alpha (b+1)^2) / (2b + 1 + 2 alpha),
        // solved for alpha.
        const double p = b * (b + 1) * (2 * b + 1) / 3.0;
        const double alpha =
            std::clamp((v * (2 * b + 1) - p) / (2 * ((b + 1) * (b + 1) - v)), 0.0, 1.0);
        const double norm = 2 * b + 1 + 2 * alpha;
        Pass pass;
        pass.b = static_cast<int32_t>(b);
        pass.alpha = alpha;
        pass.w0 = static_cast<float>(1.0 / norm);
        pass.w1 = static_cast<float>(alpha / norm);
        passes.push_back(pass);
    }
    return passes;
}

bool covers(int32_t n, double target) {
    double lo = 0, hi = 0;
    for (int i = 0; i < 3; ++i) {
        const double si = n / 3 + (i < n % 3 ? 1 : 0);
        lo += (si - 1.0) * si / 3.0;
        hi += si * (si + 1.0) / 3.0;
    }
    return lo <= target && target <= hi;
}

// Largest step-edge difference between the passes' combined kernel and the sampled Gaussian.
double edgeError(const std::vector<Pass>& passes, double sigma) {
    std::vector<double> k{1.0};
    for (const Pass& p : passes) {
        const size_t len = 2 * static_cast<size_t>(p.b) + 3;
        std::vector<double> out(k.size() + len - 1, 0.0);
        for (size_t i = 0; i < k.size(); ++i) {
            for (size_t j = 0; j < len; ++j) {
                const double w = (j == 0 || j + 1 == len) ? p.alpha : 1.0;
                out[i + j] += k[i] * w / (2 * p.b + 1 + 2 * p.alpha);
            }
        }
        k = std::move(out);
    }
    const int32_t kh = static_cast<int32_t>(k.size() / 2);
    const int32_t half = std::max(kh, static_cast<int32_t>(std::ceil(6 * sigma)) + 1);
    const std::vector<double> g = sampledGaussian(sigma, half);
    double ck = 0, cg = 0, worst = 0;
    for (int32_t i = -half; i <= half; ++i) {
        if (i >= -kh && i <= kh) {
            ck += k[static_cast<size_t>(i + kh)];
        }
        cg += g[static_cast<size_t>(i + half)];
        worst = std::max(worst, std::abs(ck - cg));
    }
    return worst;
}

Plan planFor(double radius) {
    const double target = targetVariance(radius);
    const int32_t limit = static_cast<int32_t>(std::floor(radius)) + 1;
    // Among the reaches that can hit the variance, a small radius takes the one closest to the
    // Gaussian (the shapes differ there); a large one the widest, where all are alike.
    std::vector<Pass> best;
    double bestError = 0;
    for (int32_t n = 0; n <= limit; ++n) {
        if (!covers(n, target)) {
            continue;
        }
        std::vector<Pass> passes = passesFor(n, target);
        if (radius > 64) {
            best = std::move(passes);
            continue;
        }
        const double e = edgeError(passes, radius / 3.0);
        if (best.empty() || e < bestError) {
            best = std::move(passes);
            bestError = e;
        }
    }
    Plan plan;
    plan.passes = std::move(best);
    for (const Pass& p : plan.passes) {
        plan.reach += p.b + (p.alpha > 0 ? 1 : 0);
    }
    return plan;
}

bool haveAvx2() {
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
}

} // namespace

int32_t blurWith(LayerImage& image, double radius, int32_t flags,
                 const std::atomic<bool>* interrupt, KernelChoice choice, ThreadPool& pool) {
    const int32_t axis = flags & (BlurFlagHorizontal | BlurFlagVertical);
    const int32_t mask = flags & BlurChannelsAll;
    if (!isValid(image) || (axis != BlurFlagHorizontal && axis != BlurFlagVertical) ||
        (flags & ~(BlurFlagHorizontal | BlurFlagVertical | BlurChannelsAll)) != 0 || mask == 0 ||
        !std::isfinite(radius) || radius < 0 || radius > MaxRadius) {
        return ErrBadCallbackParam;
    }
    if (radius == 0) {
        return ErrNone;
    }
    const Plan plan = planFor(radius);
    if (plan.passes.empty()) {
        return ErrNone;
    }
    Channels ch;
    ch.mask = static_cast<uint8_t>(mask);
    ch.alpha = (mask & BlurChannelsAlpha) != 0;
    ch.colour = (mask & ~BlurChannelsAlpha) != 0;
    // The largest scale that keeps a running sum (2b + 1 values) within int32.
    int32_t maxB = 0;
    for (const Pass& p : plan.passes) {
        maxB = std::max(maxB, p.b);
    }
    ch.scale = 16;
    while (ch.scale > 1 && int64_t(65025) * ch.scale * (2 * maxB + 3) >= (int64_t(1) << 31)) {
        ch.scale /= 2;
    }
    ch.toByte = 1.0f / static_cast<float>(255 * ch.scale);
    std::atomic<bool> stopped{false};
    auto interrupted = [&] {
        if (interrupt != nullptr && interrupt->load(std::memory_order_relaxed)) {
            stopped.store(true, std::memory_order_relaxed);
        }
        return stopped.load(std::memory_order_relaxed);
    };
    if (choice == KernelChoice::Avx2 && !haveAvx2()) {
        return ErrBadCallbackParam;
    }
    const bool wide = choice == KernelChoice::Avx2 || (choice == KernelChoice::Auto && haveAvx2());
    const Kernels& k = wide ? avx2Kernels : baselineKernels;
    if (axis == BlurFlagHorizontal) {
        const int64_t rows = ch.colour ? 4 : 16;
        pool.run((image.height + rows - 1) / rows, [&](int64_t i) {
            if (!interrupted()) {
                const int64_t y0 = i * rows;
                k.rows(image, y0, std::min<int64_t>(rows, image.height - y0), plan, ch);
            }
        });
    } else {
        // Blocks of whole cache lines: 32 columns of alpha, 16 of all channels.
        const int64_t cols = ch.colour ? 16 : 32;
        pool.run((image.width + cols - 1) / cols, [&](int64_t i) {
            if (!interrupted()) {
                const int64_t x0 = i * cols;
                k.columns(image, x0, std::min<int64_t>(cols, image.width - x0), plan, ch);
            }
        });
    }
    return stopped.load() ? ErrInterrupted : ErrNone;
}

} // namespace blurdetail

int32_t blur(LayerImage& image, double radius, int32_t flags, const std::atomic<bool>* interrupt,
             ThreadPool& pool) {
    return blurdetail::blurWith(image, radius, flags, interrupt, blurdetail::KernelChoice::Auto,
                                pool);
}

} // namespace obs::minihost::imaging
