// The fast blur: one axis per call, three "extended box" passes (a box of integer radius b with a
// fractional weight alpha on the two next pixels), whose variances add up to (radius / 3)^2 and
// whose reaches add up to at most floor(radius) + 1 pixels. Each pass is a running sum, so the cost
// per pixel does not depend on the radius.
//
// Numbers: each channel becomes an integer value in [0, 65025 * scale]: alpha * 255 * scale for
// alpha, alpha * colour * scale for a colour (weighted by alpha). Running sums of these are exact
// integers; each pass output is rounded back to an integer, so nothing drifts along a line and
// every line gives the same bits whichever thread or vector lane computes it.
//
// Lines are processed in groups of L lanes laid out position-major ([position][lane]), so the
// inner loop over lanes is a vector loop: for a horizontal pass the lanes are channels of a few
// rows, for a vertical pass channels of a few neighbouring columns, read row by row.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "minihost/imaging/imaging.h"

namespace minihost::imaging {

namespace {

constexpr double MaxRadius = 16384.0;

struct Pass {
    int32_t b = 0;    // integer box radius
    double alpha = 0; // weight of the two tail pixels relative to a box pixel
    float w0 = 1.0f;  // weight of each of the 2b + 1 box pixels
    float w1 = 0.0f;  // weight of each of the two tail pixels
};

struct Plan {
    std::vector<Pass> passes;
    int32_t reach = 0; // furthest any pixel spreads
    int32_t guard = 0; // largest b + 1: zeros each pass may read beyond the line
};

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
        plan.guard = std::max(plan.guard, p.b + 1);
    }
    return plan;
}

// The line buffer of one group: positions [0, guard) and [guard + len, size) hold zeros that
// the passes read past the ends; the line occupies [guard, guard + len), where len is the image's
// line plus `reach` on each side for the blur to spread into.
struct Geometry {
    int64_t guard, reach, line, len, size;
};

template <int L>
void boxPass(const int32_t* __restrict in, int32_t* __restrict out, const Geometry& g,
             const Pass& p) {
    int32_t sum[L] = {};
    for (int64_t k = g.guard - p.b; k <= g.guard + p.b; ++k) {
        for (int l = 0; l < L; ++l) {
            sum[l] += in[k * L + l];
        }
    }
    const float w0 = p.w0, w1 = p.w1;
    const int64_t ahead = (p.b + 1) * L, behind = (p.b + 1) * L, drop = p.b * L;
    for (int64_t i = g.guard; i < g.guard + g.len; ++i) {
        const int32_t* c = in + i * L;
        int32_t* o = out + i * L;
        for (int l = 0; l < L; ++l) {
            const int32_t tail = c[l - behind] + c[l + ahead];
            o[l] = static_cast<int32_t>(w0 * static_cast<float>(sum[l]) +
                                        w1 * static_cast<float>(tail) + 0.5f);
            sum[l] += c[l + ahead] - c[l - drop];
        }
    }
}

// Runs the passes on `a` (input), with `b` as the other buffer; returns the buffer holding the
// result.
template <int L> int32_t* runPasses(int32_t* a, int32_t* b, const Geometry& g, const Plan& plan) {
    for (const Pass& p : plan.passes) {
        boxPass<L>(a, b, g, p);
        std::swap(a, b);
    }
    return a;
}

struct Scratch {
    std::vector<int32_t> a, b;
};

// Per-thread buffers, kept between calls; their zeros are re-established per group.
Scratch& scratch() {
    thread_local Scratch s;
    return s;
}

// Prepares both buffers for one group: zeros wherever the line data does not go.
template <int L> void clearOutside(Scratch& s, const Geometry& g) {
    const size_t need = static_cast<size_t>(g.size * L);
    if (s.a.size() < need) {
        s.a.assign(need, 0);
        s.b.assign(need, 0);
    }
    const int64_t dataBegin = g.guard + g.reach, dataEnd = dataBegin + g.line;
    std::fill(s.a.begin(), s.a.begin() + dataBegin * L, 0);
    std::fill(s.a.begin() + dataEnd * L, s.a.begin() + g.size * L, 0);
    std::fill(s.b.begin(), s.b.begin() + g.guard * L, 0);
    std::fill(s.b.begin() + (g.guard + g.len) * L, s.b.begin() + g.size * L, 0);
}

struct Channels {
    bool alpha;   // alpha changes
    bool colour;  // some colour channel changes: four lanes per pixel
    uint8_t mask; // bit 1 alpha, 2 red, 4 green, 8 blue
    int32_t scale;
};

inline int32_t alphaValue(const unsigned char* p, int32_t scale) {
    return p[0] * 255 * scale;
}

// Writes one pixel's blurred values back: lanes v[0] alpha, v[1..3] colour (when `colour`).
inline void storePixel(unsigned char* p, const int32_t* v, const Channels& ch) {
    const int32_t unit = 255 * ch.scale;
    const int32_t va = v[0];
    const int32_t a8 = std::min(255, (2 * va + unit) / (2 * unit));
    if (ch.alpha) {
        p[0] = static_cast<unsigned char>(a8);
    }
    if (!ch.colour) {
        return;
    }
    const bool clear = ch.alpha ? a8 == 0 : va == 0;
    const float inv = clear ? 0.0f : 255.0f / static_cast<float>(va);
    for (int c = 1; c < 4; ++c) {
        if (ch.mask & (1 << c)) {
            const int32_t q = static_cast<int32_t>(static_cast<float>(v[c]) * inv + 0.5f);
            p[c] = static_cast<unsigned char>(std::min(255, q));
        }
    }
}

inline void loadPixel(const unsigned char* p, int32_t* v, const Channels& ch) {
    v[0] = alphaValue(p, ch.scale);
    if (ch.colour) {
        const int32_t as = p[0] * ch.scale;
        v[1] = as * p[1];
        v[2] = as * p[2];
        v[3] = as * p[3];
    }
}

// Rows [y0, y0 + rows) blurred along x; lanes = rows * channels per pixel.
template <int L>
void blurRows(LayerImage& img, int64_t y0, int64_t rows, const Plan& plan, const Channels& ch) {
    const int nch = ch.colour ? 4 : 1;
    Geometry g{plan.guard, plan.reach, img.width, img.width + 2 * plan.reach, 0};
    g.size = g.len + 2 * g.guard;
    Scratch& s = scratch();
    clearOutside<L>(s, g);
    int32_t* a = s.a.data();
    const int64_t base = g.guard + g.reach;
    for (int64_t x = 0; x < g.line; ++x) {
        std::fill(a + (base + x) * L + rows * nch, a + (base + x + 1) * L, 0);
    }
    for (int64_t r = 0; r < rows; ++r) {
        const unsigned char* row =
            reinterpret_cast<const unsigned char*>(img.data) + (y0 + r) * img.rowBytes;
        for (int64_t x = 0; x < g.line; ++x) {
            loadPixel(row + x * 4, a + (base + x) * L + r * nch, ch);
        }
    }
    const int32_t* res = runPasses<L>(a, s.b.data(), g, plan);
    for (int64_t r = 0; r < rows; ++r) {
        unsigned char* row = reinterpret_cast<unsigned char*>(img.data) + (y0 + r) * img.rowBytes;
        for (int64_t x = 0; x < g.line; ++x) {
            storePixel(row + x * 4, res + (base + x) * L + r * nch, ch);
        }
    }
}

// Columns [x0, x0 + cols) blurred along y; lanes = columns * channels per pixel, read row by row.
template <int L>
void blurColumns(LayerImage& img, int64_t x0, int64_t cols, const Plan& plan, const Channels& ch) {
    const int nch = ch.colour ? 4 : 1;
    Geometry g{plan.guard, plan.reach, img.height, img.height + 2 * plan.reach, 0};
    g.size = g.len + 2 * g.guard;
    Scratch& s = scratch();
    clearOutside<L>(s, g);
    int32_t* a = s.a.data();
    const int64_t base = g.guard + g.reach;
    for (int64_t y = 0; y < g.line; ++y) {
        const unsigned char* row =
            reinterpret_cast<const unsigned char*>(img.data) + y * img.rowBytes + x0 * 4;
        int32_t* v = a + (base + y) * L;
        for (int64_t c = 0; c < cols; ++c) {
            loadPixel(row + c * 4, v + c * nch, ch);
        }
        std::fill(v + cols * nch, v + L, 0);
    }
    const int32_t* res = runPasses<L>(a, s.b.data(), g, plan);
    for (int64_t y = 0; y < g.line; ++y) {
        unsigned char* row = reinterpret_cast<unsigned char*>(img.data) + y * img.rowBytes + x0 * 4;
        const int32_t* v = res + (base + y) * L;
        for (int64_t c = 0; c < cols; ++c) {
            storePixel(row + c * 4, v + c * nch, ch);
        }
    }
}

} // namespace

int32_t blur(ThreadPool& pool, LayerImage& image, double radius, int32_t flags,
             const std::atomic<bool>* interrupt) {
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
    const int nch = ch.colour ? 4 : 1;
    std::atomic<bool> stopped{false};
    auto interrupted = [&] {
        if (interrupt != nullptr && interrupt->load(std::memory_order_relaxed)) {
            stopped.store(true, std::memory_order_relaxed);
        }
        return stopped.load(std::memory_order_relaxed);
    };
    if (axis == BlurFlagHorizontal) {
        constexpr int L = 16;
        const int64_t rows = L / nch;
        pool.run((image.height + rows - 1) / rows, [&](int64_t i) {
            if (!interrupted()) {
                const int64_t y0 = i * rows;
                blurRows<L>(image, y0, std::min<int64_t>(rows, image.height - y0), plan, ch);
            }
        });
    } else {
        // Sixteen columns: one cache line of pixels per row.
        constexpr int64_t cols = 16;
        pool.run((image.width + cols - 1) / cols, [&](int64_t i) {
            if (interrupted()) {
                return;
            }
            const int64_t x0 = i * cols, n = std::min<int64_t>(cols, image.width - x0);
            if (ch.colour) {
                blurColumns<64>(image, x0, n, plan, ch);
            } else {
                blurColumns<16>(image, x0, n, plan, ch);
            }
        });
    }
    return stopped.load() ? ErrInterrupted : ErrNone;
}

} // namespace minihost::imaging
