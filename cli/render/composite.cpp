#include "composite.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace obs::cli {
namespace {

constexpr int64_t kBandRows = 16;

// Runs rows(y0, y1) over [0, height) in bands of kBandRows: each row is made alone, so how the
// bands fall on threads changes nothing.
template <typename Rows>
void inBands(int32_t height, minihost::imaging::ThreadPool& pool, const Rows& rows) {
    const int64_t bands = (int64_t(height) + kBandRows - 1) / kBandRows;
    pool.run(bands, [&](int64_t b) {
        rows(int32_t(b * kBandRows), int32_t(std::min<int64_t>(height, (b + 1) * kBandRows)));
    });
}

// The 8-bit sRGB codes in linear light, as the writers decode the effect's output.
const float* srgbToLinear() {
    static const std::vector<float> table = [] {
        std::vector<float> t(256);
        for (int i = 0; i < 256; ++i) {
            const float f = float(i) / 255.0f;
            t[size_t(i)] = f <= 0.04045f ? f * (1.0f / 12.92f)
                                         : std::pow((f + 0.055f) * (1.0f / 1.055f), 2.4f);
        }
        return t;
    }();
    return table.data();
}

// Straight `top` over the straight pixel at `out`, in linear light.
void over(const float top[4], float* out) {
    const float a = top[3];
    // Where the layer is clear the shadow stays exactly the effect's; where it is opaque the
    // layer's own pixels stay exactly the file's.
    if (a <= 0.0f) {
        return;
    }
    if (a >= 1.0f) {
        std::copy(top, top + 4, out);
        return;
    }
    const float below = out[3] * (1.0f - a), alpha = a + below;
    for (int c = 0; c < 3; ++c) {
        out[c] = (top[c] * a + out[c] * below) / alpha;
    }
    out[3] = alpha;
}

// A row of `width` pixels: the shadow's row `y` (its pixel x + dx at x) in linear light, clear
// where the shadow does not reach.
void shadowRow(const minihost::Image& shadow, int64_t y, int64_t dx, int32_t width, float* out) {
    std::fill(out, out + size_t(width) * 4, 0.0f);
    if (y < 0 || y >= shadow.height()) {
        return;
    }
    const float* linear = srgbToLinear();
    const Pixel8* src = shadow.row(int32_t(y));
    const int64_t x0 = std::max<int64_t>(0, -dx),
                  x1 = std::min<int64_t>(width, shadow.width() - dx);
    for (int64_t x = x0; x < x1; ++x) {
        const Pixel8 p = src[x + dx];
        float* d = out + x * 4;
        d[0] = linear[p.red];
        d[1] = linear[p.green];
        d[2] = linear[p.blue];
        d[3] = float(p.alpha) / 255.0f;
    }
}

// The layer's row `y` (its pixel x + dx at x) over the row of `width` pixels at `out`.
void layerRowOver(const imageio::LinearImage& layer, int64_t y, int64_t dx, int32_t width,
                  float* out) {
    if (y < 0 || y >= layer.height) {
        return;
    }
    const float* src = layer.row(int32_t(y));
    const int64_t x0 = std::max<int64_t>(0, -dx), x1 = std::min<int64_t>(width, layer.width - dx);
    for (int64_t x = x0; x < x1; ++x) {
        over(src + (x + dx) * 4, out + x * 4);
    }
}

// The overlaps of destination cells with source cells along one axis, as the host's resampling
// weighs them: destination cell i covers [i * src, (i + 1) * src), source cell j
// [j * dst, (j + 1) * dst).
struct Axis {
    std::vector<int32_t> first, offset;
    std::vector<double> weight;
};

Axis axis(int32_t src, int32_t dst) {
    Axis a;
    for (int32_t i = 0; i < dst; ++i) {
        const int64_t lo = int64_t(i) * src, hi = lo + src;
        const int64_t j0 = lo / dst, j1 = (hi + dst - 1) / dst;
        a.first.push_back(int32_t(j0));
        a.offset.push_back(int32_t(a.weight.size()));
        for (int64_t j = j0; j < j1; ++j) {
            a.weight.push_back(double(std::min(hi, (j + 1) * dst) - std::max(lo, j * dst)));
        }
    }
    a.offset.push_back(int32_t(a.weight.size()));
    return a;
}

} // namespace

imageio::LinearImage scaleLinear(const imageio::LinearImage& layer, minihost::RenderScale scale,
                                 minihost::imaging::ThreadPool& pool) {
    const int32_t w = minihost::scaledSide(layer.width, scale.x);
    const int32_t h = minihost::scaledSide(layer.height, scale.y);
    imageio::LinearImage out = imageio::LinearImage::sized(w, h);
    const Axis ax = axis(layer.width, w), ay = axis(layer.height, h);
    inBands(h, pool, [&](int32_t y0, int32_t y1) {
        std::vector<double> acc(size_t(w) * 4);
        for (int32_t y = y0; y < y1; ++y) {
            std::fill(acc.begin(), acc.end(), 0.0);
            for (int32_t k = ay.offset[size_t(y)]; k < ay.offset[size_t(y) + 1]; ++k) {
                const double wy = ay.weight[size_t(k)];
                const float* row = layer.row(ay.first[size_t(y)] + (k - ay.offset[size_t(y)]));
                for (int32_t x = 0; x < w; ++x) {
                    double* a = &acc[size_t(x) * 4];
                    for (int32_t m = ax.offset[size_t(x)]; m < ax.offset[size_t(x) + 1]; ++m) {
                        const float* p =
                            row + size_t(ax.first[size_t(x)] + (m - ax.offset[size_t(x)])) * 4;
                        const double wa = ax.weight[size_t(m)] * wy * p[3];
                        a[0] += wa * p[0];
                        a[1] += wa * p[1];
                        a[2] += wa * p[2];
                        a[3] += wa;
                    }
                }
            }
            const double total = double(layer.width) * double(layer.height);
            float* o = out.row(y);
            for (int32_t x = 0; x < w; ++x, o += 4) {
                const double* a = &acc[size_t(x) * 4];
                for (int c = 0; c < 3; ++c) {
                    o[c] = a[3] > 0.0 ? float(a[c] / a[3]) : 0.0f;
                }
                o[3] = float(a[3] / total);
            }
        }
    });
    return out;
}

imageio::LinearImage layerOverShadow(const minihost::Image& shadow, const Placement& shadowAt,
                                     const imageio::LinearImage& layer, const Placement& target,
                                     minihost::imaging::ThreadPool& pool) {
    imageio::LinearImage out = imageio::LinearImage::sized(target.width, target.height);
    // Target pixel (x, y) is layer pixel (x - target.originX, y - target.originY).
    const int64_t sx = int64_t(shadowAt.originX) - target.originX;
    const int64_t sy = int64_t(shadowAt.originY) - target.originY;
    const int64_t lx = -int64_t(target.originX), ly = -int64_t(target.originY);
    inBands(target.height, pool, [&](int32_t y0, int32_t y1) {
        for (int32_t y = y0; y < y1; ++y) {
            shadowRow(shadow, y + sy, sx, target.width, out.row(y));
            layerRowOver(layer, y + ly, lx, target.width, out.row(y));
        }
    });
    return out;
}

} // namespace obs::cli
