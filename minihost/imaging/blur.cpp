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
// Lines are processed in groups of L lanes, so the inner loop over lanes is a vector loop: for a
// horizontal pass the lanes are channels of a few rows, for a vertical pass channels of a few
// neighbouring columns, read row by row.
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
    }
    return plan;
}

// The passes run as one pipeline over a line, position by position: each keeps the last 2b + 3
// values it was given in a ring, and answers the value b + 1 positions back. Its ring starts as
// zeros, which stand for the line's transparent surroundings (for a later pass: the earlier
// pass's output before its reach, which is zero too), so every value is that of the blur of the
// zero-extended line. Feeding the line and then `delay` zeros brings out every position; only the
// line's own positions are kept. The working set is a few small rings, whatever the image.
template <int L> struct Stage {
    int32_t* ring; // ringSize * L values
    int64_t mask;  // ringSize - 1, ringSize a power of two >= 2b + 3
    int64_t span;  // 2b + 2: from the oldest value in use to the newest
    float w0, w1;
    int32_t sum[L]; // box sum of the b + 1 .. 3b + 1 newest-but-one values
};

template <int L> inline void push(Stage<L>& st, int64_t t, int32_t* __restrict v) {
    int32_t* __restrict newest = st.ring + (t & st.mask) * L;
    const int32_t* __restrict prev = st.ring + ((t - 1) & st.mask) * L;
    const int32_t* __restrict old = st.ring + ((t - st.span) & st.mask) * L;
    int32_t* __restrict sum = st.sum;
    const float w0 = st.w0, w1 = st.w1;
    for (int l = 0; l < L; ++l) {
        // Window of the output position t - b - 1: [t - 2b - 1, t - 1], tails t - 2b - 2 and t.
        sum[l] += prev[l] - old[l];
        const int32_t tail = old[l] + v[l];
        newest[l] = v[l];
        v[l] = static_cast<int32_t>(w0 * static_cast<float>(sum[l]) +
                                    w1 * static_cast<float>(tail) + 0.5f);
    }
}

// Per-thread rings, kept between calls and cleared per line group.
std::vector<int32_t>& ringStore() {
    thread_local std::vector<int32_t> store;
    return store;
}

template <int L> struct Pipeline {
    std::array<Stage<L>, 3> stages;
    int count = 0;
    int64_t delay = 0; // positions from an input to its output

    explicit Pipeline(const Plan& plan) {
        int64_t total = 0;
        std::array<int64_t, 3> sizes{};
        for (const Pass& p : plan.passes) {
            int64_t size = 1;
            while (size < 2 * p.b + 3) {
                size *= 2;
            }
            sizes[static_cast<size_t>(count)] = size;
            total += size * L;
            Stage<L>& st = stages[static_cast<size_t>(count++)];
            st.mask = size - 1;
            st.span = 2 * p.b + 2;
            st.w0 = p.w0;
            st.w1 = p.w1;
            delay += p.b + 1;
        }
        std::vector<int32_t>& store = ringStore();
        if (store.size() < static_cast<size_t>(total)) {
            store.resize(static_cast<size_t>(total));
        }
        std::fill(store.begin(), store.begin() + total, 0);
        int32_t* at = store.data();
        for (int i = 0; i < count; ++i) {
            stages[static_cast<size_t>(i)].ring = at;
            std::fill(std::begin(stages[static_cast<size_t>(i)].sum),
                      std::end(stages[static_cast<size_t>(i)].sum), 0);
            at += sizes[static_cast<size_t>(i)] * L;
        }
    }

    void step(int64_t t, int32_t* v) {
        for (int i = 0; i < count; ++i) {
            push(stages[static_cast<size_t>(i)], t, v);
        }
    }
};

struct Channels {
    bool alpha;   // alpha changes
    bool colour;  // some colour channel changes: four lanes per pixel
    uint8_t mask; // bit 1 alpha, 2 red, 4 green, 8 blue
    int32_t scale;
    float toByte; // 1 / (255 * scale): from an alpha value back to a byte
};

// One pixel into its lanes: alpha alone (NCH 1), or alpha and the three colours (NCH 4).
template <int NCH> inline void loadPixel(const unsigned char* p, int32_t* v, int32_t scale) {
    const int32_t as = p[0] * scale;
    v[0] = as * 255;
    if constexpr (NCH == 4) {
        v[1] = as * p[1];
        v[2] = as * p[2];
        v[3] = as * p[3];
    }
}

inline int32_t alphaByte(int32_t va, float toByte) {
    return std::min(255, static_cast<int32_t>(static_cast<float>(va) * toByte + 0.5f));
}

// One pixel's blurred lanes back into it, only the channels of the mask.
template <int NCH> inline void storePixel(unsigned char* p, const int32_t* v, const Channels& ch) {
    const int32_t va = v[0];
    const int32_t a8 = alphaByte(va, ch.toByte);
    if constexpr (NCH == 1) {
        p[0] = static_cast<unsigned char>(a8);
    } else {
        if (ch.alpha) {
            p[0] = static_cast<unsigned char>(a8);
        }
        // A pixel left transparent is transparent black.
        const bool clear = ch.alpha ? a8 == 0 : va == 0;
        const float inv = clear ? 0.0f : 255.0f / static_cast<float>(va);
        for (int c = 1; c < 4; ++c) {
            if (ch.mask & (1 << c)) {
                const int32_t q = static_cast<int32_t>(static_cast<float>(v[c]) * inv + 0.5f);
                p[c] = static_cast<unsigned char>(std::min(255, q));
            }
        }
    }
}

// Rows [y0, y0 + rows) blurred along x; lanes = rows * NCH.
template <int L, int NCH>
void blurRows(LayerImage& img, int64_t y0, int64_t rows, const Plan& plan, const Channels& ch) {
    Pipeline<L> pipe(plan);
    const int64_t n = img.width;
    unsigned char* rowAt[L / NCH];
    for (int64_t r = 0; r < rows; ++r) {
        rowAt[r] = reinterpret_cast<unsigned char*>(img.data) + (y0 + r) * img.rowBytes;
    }
    alignas(64) int32_t v[L];
    for (int64_t t = 0; t < n + pipe.delay; ++t) {
        std::fill(std::begin(v), std::end(v), 0);
        if (t < n) {
            for (int64_t r = 0; r < rows; ++r) {
                loadPixel<NCH>(rowAt[r] + t * 4, v + r * NCH, ch.scale);
            }
        }
        pipe.step(t, v);
        const int64_t x = t - pipe.delay;
        if (x >= 0) {
            for (int64_t r = 0; r < rows; ++r) {
                storePixel<NCH>(rowAt[r] + x * 4, v + r * NCH, ch);
            }
        }
    }
}

// Columns [x0, x0 + cols) blurred along y; lanes = cols * NCH, read row by row.
template <int L, int NCH>
void blurColumns(LayerImage& img, int64_t x0, int64_t cols, const Plan& plan, const Channels& ch) {
    Pipeline<L> pipe(plan);
    const int64_t n = img.height;
    unsigned char* const base = reinterpret_cast<unsigned char*>(img.data) + x0 * 4;
    // Rows ahead to ask the memory for: the column block strides through the image.
    constexpr int64_t Ahead = 8;
    alignas(64) int32_t v[L];
    for (int64_t t = 0; t < n + pipe.delay; ++t) {
        std::fill(std::begin(v), std::end(v), 0);
        if (t < n) {
            const unsigned char* row = base + t * img.rowBytes;
            if (t + Ahead < n) {
                for (int64_t c = 0; c < cols * 4; c += 64) {
                    __builtin_prefetch(row + Ahead * img.rowBytes + c, 1);
                }
            }
            for (int64_t c = 0; c < cols; ++c) {
                loadPixel<NCH>(row + c * 4, v + c * NCH, ch.scale);
            }
        }
        pipe.step(t, v);
        const int64_t y = t - pipe.delay;
        if (y >= 0) {
            unsigned char* row = base + y * img.rowBytes;
            for (int64_t c = 0; c < cols; ++c) {
                storePixel<NCH>(row + c * 4, v + c * NCH, ch);
            }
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
    ch.toByte = 1.0f / static_cast<float>(255 * ch.scale);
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
        const int64_t rows = L / nch; // sixteen rows of alpha, four of all channels
        pool.run((image.height + rows - 1) / rows, [&](int64_t i) {
            if (!interrupted()) {
                const int64_t y0 = i * rows;
                const int64_t n = std::min<int64_t>(rows, image.height - y0);
                if (ch.colour) {
                    blurRows<L, 4>(image, y0, n, plan, ch);
                } else {
                    blurRows<L, 1>(image, y0, n, plan, ch);
                }
            }
        });
    } else {
        // Blocks of whole cache lines: 32 columns of alpha, 16 of all channels.
        const int64_t cols = ch.colour ? 16 : 32;
        pool.run((image.width + cols - 1) / cols, [&](int64_t i) {
            if (interrupted()) {
                return;
            }
            const int64_t x0 = i * cols, n = std::min<int64_t>(cols, image.width - x0);
            if (ch.colour) {
                blurColumns<64, 4>(image, x0, n, plan, ch);
            } else {
                blurColumns<32, 1>(image, x0, n, plan, ch);
            }
        });
    }
    return stopped.load() ? ErrInterrupted : ErrNone;
}

} // namespace minihost::imaging
