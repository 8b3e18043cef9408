#include "bench/peer/opencv_shadow.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "bench/common/timing.h"

namespace obs::bench {

PeerShadowParams peerParams(const ReferenceWorkload& w, bool glassEdge) {
    return PeerShadowParams{.lightX = w.lightX,
                            .lightY = w.lightY,
                            .projectionDistance = w.projectionDistance,
                            .softness = w.softness,
                            .opacity = w.opacity,
                            .shadowColour = w.shadowColour,
                            .glassEdge = glassEdge,
                            .colorInfluence = w.colorInfluence,
                            .shadowOnly = w.shadowOnly,
                            .resizeLayer = w.resizeLayer,
                            .outputWidth = w.outputWidth,
                            .outputHeight = w.outputHeight,
                            .originX = w.originX,
                            .originY = w.originY};
}

int setPeerThreads(int threads) {
    cv::setNumThreads(threads > 0 ? threads : -1);
    return cv::getNumThreads();
}

struct PeerScratch::Mats {
    std::vector<cv::Mat> planes;
    std::vector<cv::Mat> blurred;
    cv::Mat padded;
    cv::Mat warped;
};

PeerScratch::PeerScratch() : mats_(std::make_unique<Mats>()) {}
PeerScratch::~PeerScratch() = default;

namespace {

using Clock = std::chrono::steady_clock;

// cv::parallel_for_ over rows, with a hand-back the thread sanitizer sees: OpenCV's threads come
// from oneTBB, built without it, so their own synchronisation is invisible and a later call's
// use of the same stack or heap would read as a race. Every piece ends with a release on the
// body, the caller acquires before the body (and what the pieces captured) goes away.
template <class Fn> class RowsBody final : public cv::ParallelLoopBody {
public:
    explicit RowsBody(const Fn& fn) : fn_(fn) {}
    void operator()(const cv::Range& rows) const override {
        fn_(rows);
        done_.fetch_add(1, std::memory_order_release);
    }
    void join() const { (void)done_.load(std::memory_order_acquire); }

private:
    const Fn& fn_;
    mutable std::atomic<uint32_t> done_{0};
};

template <class Fn> void parallelRows(int32_t rows, const Fn& fn) {
    const RowsBody<Fn> body(fn);
    cv::parallel_for_(cv::Range(0, rows), body);
    body.join();
}

// Straight-alpha "over" of layer pixel `l` onto shadow pixel `s` (both r, g, b, a), rounded to
// nearest: an opaque layer pixel replaces the shadow, a transparent one leaves it.
inline void over(const uint8_t* l, const uint8_t* s, uint8_t* out) {
    const uint32_t la = l[3];
    if (la == 255) {
        std::memcpy(out, l, 4);
        return;
    }
    if (la == 0) {
        std::memcpy(out, s, 4);
        return;
    }
    // In units of 1/(255 * 255).
    const uint32_t under = uint32_t(s[3]) * (255 - la);
    const uint32_t total = la * 255 + under;
    for (int c = 0; c < 3; ++c) {
        out[c] = uint8_t((l[c] * la * 255 + s[c] * under + total / 2) / total);
    }
    out[3] = uint8_t((total + 127) / 255);
}

// The output row by row: each shadow pixel comes from `shade(x, pixel)`, the layer is laid over
// it inside its rectangle unless Shadow Only is on.
template <class Shade>
void finishRows(const RgbaImage& layer, const PeerShadowParams& p, RgbaImage& output,
                const Shade& shade) {
    const int32_t ow = output.width;
    const bool composite = !p.shadowOnly;
    const int32_t x0 = std::clamp(p.originX, 0, ow);
    const int32_t x1 = std::clamp(p.originX + layer.width, 0, ow);
    parallelRows(output.height, [&](const cv::Range& rows) {
        for (int32_t y = rows.start; y < rows.end; ++y) {
            uint8_t* out = output.pixel(0, y);
            const int32_t ly = y - p.originY;
            const bool layerRow = composite && ly >= 0 && ly < layer.height && x0 < x1;
            if (!layerRow) {
                for (int32_t x = 0; x < ow; ++x) {
                    shade(y, x, out + size_t(x) * 4);
                }
                continue;
            }
            for (int32_t x = 0; x < x0; ++x) {
                shade(y, x, out + size_t(x) * 4);
            }
            const uint8_t* lrow = layer.pixel(0, ly);
            for (int32_t x = x0; x < x1; ++x) {
                uint8_t s[4];
                shade(y, x, s);
                over(lrow + size_t(x - p.originX) * 4, s, out + size_t(x) * 4);
            }
            for (int32_t x = x1; x < ow; ++x) {
                shade(y, x, out + size_t(x) * 4);
            }
        }
    });
}

// The effect's per-alpha arithmetic of the shadow, tabulated: alpha A of the shadow and, for
// Glass Edge, the weights of the shadow colour and the layer's colour.
struct AlphaTables {
    std::array<uint8_t, 256> shadowAlpha{};
    std::array<uint8_t, 256> kind{}; // 0 transparent, 1 shadow colour, 2 own colour, 3 mix
    std::array<std::array<float, 3>, 256> shadowPart{}; // shadow colour channel times w
    std::array<float, 256> ownWeight{};                 // v
    std::array<float, 256> unpremultiply{};             // 255 / alpha

    AlphaTables(const PeerShadowParams& p, bool glass) {
        const float opacity = float(p.opacity);
        const double influence = p.colorInfluence / 127.5;
        const float sc[3] = {float(p.shadowColour.r), float(p.shadowColour.g),
                             float(p.shadowColour.b)};
        for (int a = 0; a < 256; ++a) {
            shadowAlpha[a] = uint8_t(int(float(a) * opacity));
            unpremultiply[a] = a > 0 ? 255.0f / float(a) : 0.0f;
            if (a == 0) {
                kind[a] = 0;
                continue;
            }
            kind[a] = 1;
            if (!glass || a == 255) {
                continue;
            }
            const float e = float(double(255 - a) * influence);
            if (e >= 1.0f) {
                kind[a] = 2;
            } else if (e > 0.0f) {
                const float f = float(1.0 - double(e));
                const float wShadow = f * f;
                const float v = float(1.0 - double(wShadow));
                kind[a] = 3;
                ownWeight[a] = v;
                for (int c = 0; c < 3; ++c) {
                    shadowPart[a][c] = sc[c] * wShadow;
                }
            }
        }
    }
};

// The inverse map: output pixel (x, y) samples the padded image at
// ((1 - t) x + t (lx + ox) - ox + pad, likewise y), t being the projection fraction.
cv::Mat inverseMap(const PeerShadowParams& p, int32_t pad) {
    const double t = double(float(p.projectionDistance * 0.01));
    const double ox = p.resizeLayer ? p.originX : 0;
    const double oy = p.resizeLayer ? p.originY : 0;
    cv::Mat m(2, 3, CV_64F);
    m.at<double>(0, 0) = 1.0 - t;
    m.at<double>(0, 1) = 0.0;
    m.at<double>(0, 2) = t * (p.lightX + ox) - ox + pad;
    m.at<double>(1, 0) = 0.0;
    m.at<double>(1, 1) = 1.0 - t;
    m.at<double>(1, 2) = t * (p.lightY + oy) - oy + pad;
    return m;
}

} // namespace

bool renderPeerShadow(const RgbaImage& layer, const PeerShadowParams& p, RgbaImage& output,
                      PeerStageTimes* times, PeerScratch* scratch) {
    if (layer.width <= 0 || layer.height <= 0 || p.outputWidth <= 0 || p.outputHeight <= 0 ||
        layer.rgba.size() < size_t(layer.width) * size_t(layer.height) * 4) {
        return false;
    }
    if (output.width != p.outputWidth || output.height != p.outputHeight ||
        output.rgba.size() != size_t(p.outputWidth) * size_t(p.outputHeight) * 4) {
        output = RgbaImage::blank(p.outputWidth, p.outputHeight);
    }
    PeerStageTimes local;
    PeerStageTimes& t = times != nullptr ? *times : local;
    t = {};

    if (p.opacity <= 0.0) {
        auto start = Clock::now();
        finishRows(layer, p, output, [](int32_t, int32_t, uint8_t* px) { std::memset(px, 0, 4); });
        t.finish = secondsSince(start);
        return true;
    }

    const bool glass = p.glassEdge && p.colorInfluence != 0.0;
    const double radius = p.softness * 0.5;
    const int32_t pad = radius > 0.0 ? int32_t(std::floor(radius)) + 1 : 0;
    const int32_t pw = layer.width + 2 * pad;
    const int32_t ph = layer.height + 2 * pad;
    const int channels = glass ? 4 : 1;

    // Padded copy in planes: alpha alone, or premultiplied r, g, b and alpha, inside a
    // transparent margin. OpenCV blurs single-channel planes about twice as fast as
    // interleaved four-channel images.
    auto start = Clock::now();
    // cv::Mat::create keeps a buffer of the right size, so a kept scratch allocates nothing.
    PeerScratch::Mats fresh;
    PeerScratch::Mats& m = scratch != nullptr ? scratch->mats() : fresh;
    std::vector<cv::Mat>& planes = m.planes;
    planes.resize(static_cast<size_t>(channels));
    for (cv::Mat& plane : planes) {
        plane.create(ph, pw, CV_8UC1);
    }
    parallelRows(ph, [&](const cv::Range& rows) {
        for (int32_t y = rows.start; y < rows.end; ++y) {
            const int32_t ly = y - pad;
            if (ly < 0 || ly >= layer.height) {
                for (cv::Mat& plane : planes) {
                    std::memset(plane.ptr<uint8_t>(y), 0, size_t(pw));
                }
                continue;
            }
            for (cv::Mat& plane : planes) {
                uint8_t* row = plane.ptr<uint8_t>(y);
                std::memset(row, 0, size_t(pad));
                std::memset(row + pad + layer.width, 0, size_t(pad));
            }
            const uint8_t* src = layer.pixel(0, ly);
            if (!glass) {
                uint8_t* dst = planes[0].ptr<uint8_t>(y) + pad;
                for (int32_t x = 0; x < layer.width; ++x) {
                    dst[x] = src[size_t(x) * 4 + 3];
                }
                continue;
            }
            uint8_t* dst[4];
            for (int c = 0; c < 4; ++c) {
                dst[c] = planes[size_t(c)].ptr<uint8_t>(y) + pad;
            }
            for (int32_t x = 0; x < layer.width; ++x, src += 4) {
                const uint32_t a = src[3];
                dst[0][x] = uint8_t((src[0] * a + 127) / 255);
                dst[1][x] = uint8_t((src[1] * a + 127) / 255);
                dst[2][x] = uint8_t((src[2] * a + 127) / 255);
                dst[3][x] = uint8_t(a);
            }
        }
    });
    t.prepare = secondsSince(start);

    start = Clock::now();
    m.blurred.resize(planes.size());
    for (size_t c = 0; c < planes.size() && pad > 0; ++c) {
        // Beyond the padded image everything is transparent, hence a constant zero border.
        // Into an image of its own, so that no call depends on how OpenCV blurs in place.
        const int ksize = 2 * pad + 1;
        m.blurred[c].create(ph, pw, CV_8UC1);
        cv::GaussianBlur(planes[c], m.blurred[c], cv::Size(ksize, ksize), radius / 3.0,
                         radius / 3.0, cv::BORDER_CONSTANT);
    }
    const std::vector<cv::Mat>& blurred = pad > 0 ? m.blurred : planes;
    const cv::Mat& padded = glass ? m.padded : blurred[0];
    if (glass) {
        // One four-channel image for the warp: it samples all channels at once, faster than
        // four single-channel warps. cv::merge would do this on one thread.
        m.padded.create(ph, pw, CV_8UC4);
        parallelRows(ph, [&](const cv::Range& rows) {
            for (int32_t y = rows.start; y < rows.end; ++y) {
                uint8_t* out = m.padded.ptr<uint8_t>(y);
                const uint8_t* in[4] = {blurred[0].ptr<uint8_t>(y), blurred[1].ptr<uint8_t>(y),
                                        blurred[2].ptr<uint8_t>(y), blurred[3].ptr<uint8_t>(y)};
                for (int32_t x = 0; x < pw; ++x, out += 4) {
                    out[0] = in[0][x];
                    out[1] = in[1][x];
                    out[2] = in[2][x];
                    out[3] = in[3][x];
                }
            }
        });
    }
    t.blur = secondsSince(start);

    start = Clock::now();
    cv::Mat& warped = m.warped;
    cv::warpAffine(padded, warped, inverseMap(p, pad), cv::Size(p.outputWidth, p.outputHeight),
                   cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, cv::Scalar());
    t.warp = secondsSince(start);

    start = Clock::now();
    const AlphaTables tables(p, glass);
    const uint8_t sc[3] = {p.shadowColour.r, p.shadowColour.g, p.shadowColour.b};
    if (!glass) {
        finishRows(layer, p, output, [&](int32_t y, int32_t x, uint8_t* px) {
            const uint8_t a = warped.ptr<uint8_t>(y)[x];
            if (a == 0) {
                std::memset(px, 0, 4);
                return;
            }
            px[0] = sc[0];
            px[1] = sc[1];
            px[2] = sc[2];
            px[3] = tables.shadowAlpha[a];
        });
    } else {
        finishRows(layer, p, output, [&](int32_t y, int32_t x, uint8_t* px) {
            const uint8_t* s = warped.ptr<uint8_t>(y) + size_t(x) * 4;
            const uint8_t a = s[3];
            px[3] = tables.shadowAlpha[a];
            switch (tables.kind[a]) {
            case 0:
                std::memset(px, 0, 4);
                return;
            case 1:
                px[0] = sc[0];
                px[1] = sc[1];
                px[2] = sc[2];
                return;
            default:
                break;
            }
            const float k = tables.unpremultiply[a];
            for (int c = 0; c < 3; ++c) {
                const float own = std::min(255.0f, std::floor(float(s[c]) * k + 0.5f));
                px[c] = tables.kind[a] == 2
                            ? uint8_t(own)
                            : uint8_t(int(tables.shadowPart[a][c] + own * tables.ownWeight[a]));
            }
        });
    }
    t.finish = secondsSince(start);
    return true;
}

} // namespace obs::bench
