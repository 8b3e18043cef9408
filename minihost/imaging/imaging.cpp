#include "minihost/imaging/imaging.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "bands.h"

namespace obs::minihost::imaging {

namespace {

unsigned char* rowPtr(const LayerImage& img, int64_t y) {
    return reinterpret_cast<unsigned char*>(img.data) + y * img.rowBytes;
}

// The bytes an image's pixels occupy: from its first pixel to the end of its last row's pixels.
struct Span {
    uintptr_t begin, end;
};
Span spanOf(const LayerImage& img) {
    const auto b = reinterpret_cast<uintptr_t>(img.data);
    return {b,
            b + static_cast<uintptr_t>((img.height - 1) * img.rowBytes + int64_t(img.width) * 4)};
}
bool overlaps(const LayerImage& a, const LayerImage& b) {
    const Span sa = spanOf(a), sb = spanOf(b);
    return sa.begin < sb.end && sb.begin < sa.end;
}

Rect wholeOf(const LayerImage& img) {
    return Rect{0, 0, img.width, img.height};
}

// Bytes below which splitting a memory-bound pass over threads costs more than it saves.
constexpr int64_t ParallelBytes = int64_t(4) << 20;
constexpr int64_t ChunkBytes = int64_t(1) << 20;

// Runs fn(first, count) over [0, total) in chunks of `chunk`, on the pool when one is given and
// the work is large enough.
template <class Fn>
void chunked(ThreadPool* pool, int64_t total, int64_t chunk, int64_t bytes, Fn&& fn) {
    if (pool == nullptr || pool->threads() == 1 || bytes < ParallelBytes || total <= chunk) {
        fn(int64_t(0), total);
        return;
    }
    const int64_t n = (total + chunk - 1) / chunk;
    pool->run(n, [&](int64_t i) {
        const int64_t first = i * chunk;
        fn(first, std::min(chunk, total - first));
    });
}

} // namespace

int32_t fill(LayerImage& dst, const Pixel8* color, const Rect* rect, ThreadPool* pool) {
    if (!isValid(dst)) {
        return ErrBadCallbackParam;
    }
    const Rect r = rect != nullptr ? *rect : wholeOf(dst);
    if (!isInside(dst, r)) {
        return ErrBadCallbackParam;
    }
    const int64_t w = r.right - r.left, h = r.bottom - r.top;
    if (w == 0 || h == 0) {
        return ErrNone;
    }
    const Pixel8 c = color != nullptr ? *color : Pixel8{0, 0, 0, 0};
    const bool bytewise = c.alpha == c.red && c.alpha == c.green && c.alpha == c.blue;
    unsigned char* first = rowPtr(dst, r.top) + int64_t(r.left) * 4;
    if (bytewise && w == dst.width && dst.rowBytes == w * 4) {
        // Whole rows with no padding: one block.
        const int64_t bytes = h * dst.rowBytes;
        chunked(pool, bytes, ChunkBytes, bytes, [&](int64_t at, int64_t n) {
            std::memset(first + at, c.alpha, static_cast<size_t>(n));
        });
        return ErrNone;
    }
    const int64_t rowsPerChunk = std::max<int64_t>(1, ChunkBytes / (w * 4));
    chunked(pool, h, rowsPerChunk, h * w * 4, [&](int64_t y0, int64_t n) {
        for (int64_t y = y0; y < y0 + n; ++y) {
            unsigned char* row = first + y * dst.rowBytes;
            if (bytewise) {
                std::memset(row, c.alpha, static_cast<size_t>(w * 4));
            } else {
                Pixel8* p = reinterpret_cast<Pixel8*>(row);
                std::fill(p, p + w, c);
            }
        }
    });
    return ErrNone;
}

int32_t copy(LayerImage& dst, const LayerImage& src, const Rect* dstRect, const Rect* srcRect,
             ThreadPool* pool) {
    if (!isValid(src) || !isValid(dst)) {
        return ErrBadCallbackParam;
    }
    const Rect sr = srcRect != nullptr ? *srcRect : wholeOf(src);
    const Rect dr = dstRect != nullptr ? *dstRect : wholeOf(dst);
    if (!isInside(src, sr) || !isInside(dst, dr) || sr.right - sr.left != dr.right - dr.left ||
        sr.bottom - sr.top != dr.bottom - dr.top) {
        return ErrBadCallbackParam;
    }
    const int64_t w = sr.right - sr.left, h = sr.bottom - sr.top;
    if (w == 0 || h == 0) {
        return ErrNone;
    }
    const unsigned char* from = rowPtr(src, sr.top) + int64_t(sr.left) * 4;
    unsigned char* to = rowPtr(dst, dr.top) + int64_t(dr.left) * 4;
    if (from == to && src.rowBytes == dst.rowBytes) {
        return ErrNone; // the same pixels
    }
    const size_t rowLen = static_cast<size_t>(w * 4);
    if (overlaps(src, dst)) {
        // Overlapping storage is only meaningful with one row stride (one image); move the rows
        // in the order that reads each source row before it is overwritten.
        if (src.rowBytes != dst.rowBytes) {
            return ErrBadCallbackParam;
        }
        if (to > from) {
            for (int64_t y = h - 1; y >= 0; --y) {
                std::memmove(to + y * dst.rowBytes, from + y * src.rowBytes, rowLen);
            }
        } else {
            for (int64_t y = 0; y < h; ++y) {
                std::memmove(to + y * dst.rowBytes, from + y * src.rowBytes, rowLen);
            }
        }
        return ErrNone;
    }
    if (w == src.width && w == dst.width && src.rowBytes == w * 4 && dst.rowBytes == w * 4) {
        const int64_t bytes = h * w * 4;
        chunked(pool, bytes, ChunkBytes, bytes, [&](int64_t at, int64_t n) {
            std::memcpy(to + at, from + at, static_cast<size_t>(n));
        });
        return ErrNone;
    }
    const int64_t rowsPerChunk = std::max<int64_t>(1, ChunkBytes / (w * 4));
    chunked(pool, h, rowsPerChunk, h * w * 4, [&](int64_t y0, int64_t n) {
        for (int64_t y = y0; y < y0 + n; ++y) {
            std::memcpy(to + y * dst.rowBytes, from + y * src.rowBytes, rowLen);
        }
    });
    return ErrNone;
}

namespace {

// Straight-alpha "over" of one pixel word, source alpha already known to be 1..254 or the opacity
// below 255. s = source alpha * opacity is the source coverage in units of 1/65025, so with
// N = 255 s + da (65025 - s) the exact results are alpha = N / 65025 and colour = (255 s sc +
// da (65025 - s) dc) / N, each rounded half up.
inline uint32_t overPixel(uint32_t sp, uint32_t dp, uint32_t opacity) {
    const uint32_t s = (sp & 0xFFu) * opacity;
    if (s == 0) {
        return dp;
    }
    const uint32_t da = dp & 0xFFu;
    const uint32_t dw = da * (65025u - s);
    const uint32_t n = 255u * s + dw;
    const uint32_t alpha = (2 * n + 65025u) / (2 * 65025u);
    // A quotient that is not a half lies at least 1 / (2N) >= 2^-26 from one; the double error
    // is below 2^-43, so a bias of 2^-36 settles halves upwards and nothing else.
    const double inv = 1.0 / static_cast<double>(n);
    uint32_t out = alpha;
    for (int shift = 8; shift < 32; shift += 8) {
        const uint64_t num =
            uint64_t(255u * s) * ((sp >> shift) & 0xFFu) + uint64_t(dw) * ((dp >> shift) & 0xFFu);
        const double q = static_cast<double>(num) * inv + (0.5 + 0x1p-36);
        out |= static_cast<uint32_t>(q) << shift;
    }
    return out;
}

void overRow(const unsigned char* src, unsigned char* dst, int64_t w, uint32_t opacity) {
    int64_t i = 0;
    if (opacity == 255) {
        // Runs of four: all transparent leaves the destination, all opaque replaces it.
        for (; i + 4 <= w; i += 4) {
            uint32_t p[4];
            std::memcpy(p, src + i * 4, 16);
            const uint32_t anyA = (p[0] | p[1] | p[2] | p[3]) & 0xFFu;
            const uint32_t allA = p[0] & p[1] & p[2] & p[3] & 0xFFu;
            if (anyA == 0) {
                continue;
            }
            if (allA == 0xFFu) {
                std::memcpy(dst + i * 4, p, 16);
                continue;
            }
            for (int k = 0; k < 4; ++k) {
                const uint32_t a = p[k] & 0xFFu;
                if (a == 0xFFu) {
                    std::memcpy(dst + (i + k) * 4, &p[k], 4);
                } else if (a != 0) {
                    uint32_t d;
                    std::memcpy(&d, dst + (i + k) * 4, 4);
                    d = overPixel(p[k], d, 255);
                    std::memcpy(dst + (i + k) * 4, &d, 4);
                }
            }
        }
    }
    for (; i < w; ++i) {
        uint32_t sp;
        std::memcpy(&sp, src + i * 4, 4);
        const uint32_t a = sp & 0xFFu;
        if (a == 0) {
            continue;
        }
        if (a == 0xFFu && opacity == 255) {
            std::memcpy(dst + i * 4, &sp, 4);
            continue;
        }
        uint32_t d;
        std::memcpy(&d, dst + i * 4, 4);
        d = overPixel(sp, d, opacity);
        std::memcpy(dst + i * 4, &d, 4);
    }
}

} // namespace

int32_t transfer(LayerImage& dst, const LayerImage& src, const Rect& srcRect, int32_t x, int32_t y,
                 const CompositeMode& mode, ThreadPool& pool) {
    if (!isValid(src) || !isValid(dst) || !isInside(src, srcRect) ||
        mode.transferMode != TransferModeInFront || overlaps(src, dst)) {
        return ErrBadCallbackParam;
    }
    // Clip in 64 bits: origins anywhere in int32 range.
    const int64_t left = std::max<int64_t>(x, 0);
    const int64_t top = std::max<int64_t>(y, 0);
    const int64_t right = std::min<int64_t>(int64_t(x) + (srcRect.right - srcRect.left), dst.width);
    const int64_t bottom =
        std::min<int64_t>(int64_t(y) + (srcRect.bottom - srcRect.top), dst.height);
    if (left >= right || top >= bottom || mode.opacity == 0) {
        return ErrNone;
    }
    const int64_t w = right - left, h = bottom - top;
    const int64_t sx = srcRect.left + (left - x), sy = srcRect.top + (top - y);
    const uint32_t opacity = mode.opacity;
    const int64_t rows = bandRows(w);
    pool.run((h + rows - 1) / rows, [&](int64_t band) {
        const int64_t y0 = band * rows, y1 = std::min(h, y0 + rows);
        for (int64_t r = y0; r < y1; ++r) {
            overRow(rowPtr(src, sy + r) + sx * 4, rowPtr(dst, top + r) + left * 4, w, opacity);
        }
    });
    return ErrNone;
}

int32_t iterate(const IterateJob& job, ThreadPool& pool) {
    if (job.dst == nullptr || !isValid(*job.dst) || job.fn == nullptr ||
        !isInside(*job.dst, job.area)) {
        return ErrBadCallbackParam;
    }
    const LayerImage& dst = *job.dst;
    if (job.src != nullptr && (!isValid(*job.src) || job.src->width != dst.width ||
                               job.src->height != dst.height || overlaps(*job.src, dst))) {
        return ErrBadCallbackParam;
    }
    const int64_t w = job.area.right - job.area.left, h = job.area.bottom - job.area.top;
    if (w == 0 || h == 0) {
        if (job.progress) {
            job.progress(0, 0);
        }
        return ErrNone;
    }
    // Bands of one row: a row of a wide image is ~100 us of per-pixel calls, long enough to
    // amortise the claim, and short enough that the threads finish within a row of each other.
    const int64_t rows = std::max<int64_t>(1, 4096 / w);
    const int64_t bands = (h + rows - 1) / rows;
    // A band stops at the first failing pixel; later bands stop as soon as they see an earlier
    // failure, earlier bands run on. So the code returned is the first one in row order, as on
    // one thread.
    std::atomic<int64_t> firstFailed{std::numeric_limits<int64_t>::max()};
    std::atomic<bool> interrupted{false};
    std::atomic<int64_t> rowsDone{0};
    std::vector<int32_t> codes(static_cast<size_t>(bands), ErrNone);
    const std::thread::id caller = std::this_thread::get_id();

    struct BandScope {
        const IterateJob& job;
        void* saved = nullptr;
        explicit BandScope(const IterateJob& j) : job(j) {
            if (job.enterBand != nullptr) {
                saved = job.enterBand(job.scope);
            }
        }
        ~BandScope() {
            if (job.leaveBand != nullptr) {
                job.leaveBand(job.scope, saved);
            }
        }
        BandScope(const BandScope&) = delete;
        BandScope& operator=(const BandScope&) = delete;
    };
    pool.run(bands, [&](int64_t band) {
        const BandScope scope(job);
        // Locals, so that the calls through fn do not make the loop reload them.
        const PixelFunction fn = job.fn;
        void* const refcon = job.refcon;
        const int64_t left = job.area.left;
        const int64_t width = w;
        const LayerImage* const src = job.src;
        const int64_t y0 = job.area.top + band * rows;
        const int64_t y1 = std::min<int64_t>(job.area.bottom, y0 + rows);
        for (int64_t yy = y0; yy < y1; ++yy) {
            if (band > firstFailed.load(std::memory_order_relaxed) ||
                interrupted.load(std::memory_order_relaxed)) {
                return;
            }
            if (job.interrupt != nullptr && job.interrupt->load(std::memory_order_relaxed)) {
                interrupted.store(true, std::memory_order_relaxed);
                return;
            }
            Pixel8* d = reinterpret_cast<Pixel8*>(rowPtr(dst, yy)) + left;
            Pixel8* const end = d + width;
            const int32_t yi = static_cast<int32_t>(yy);
            int32_t x = static_cast<int32_t>(left);
            int32_t code = ErrNone;
            if (src == nullptr) {
                for (; d != end && code == ErrNone; ++d, ++x) {
                    code = fn(refcon, x, yi, nullptr, d);
                }
            } else {
                Pixel8* s = reinterpret_cast<Pixel8*>(rowPtr(*src, yy)) + left;
                for (; d != end && code == ErrNone; ++d, ++s, ++x) {
                    code = fn(refcon, x, yi, s, d);
                }
            }
            if (code != ErrNone) {
                codes[static_cast<size_t>(band)] = code;
                int64_t seen = firstFailed.load(std::memory_order_relaxed);
                while (band < seen &&
                       !firstFailed.compare_exchange_weak(seen, band, std::memory_order_relaxed)) {
                }
                return;
            }
        }
        const int64_t done = rowsDone.fetch_add(y1 - y0, std::memory_order_relaxed) + (y1 - y0);
        if (job.progress && std::this_thread::get_id() == caller) {
            job.progress(done, h);
        }
    });
    if (interrupted.load()) {
        return ErrInterrupted;
    }
    for (int32_t code : codes) {
        if (code != ErrNone) {
            return code;
        }
    }
    if (job.progress) {
        job.progress(h, h);
    }
    return ErrNone;
}

namespace {

// Overlaps of destination cells with source cells along one axis, in units of 1 / dstLen of a
// source pixel: destination cell i covers [i * srcLen, (i + 1) * srcLen), source cell j covers
// [j * dstLen, (j + 1) * dstLen). The weights of one destination cell add up to srcLen.
struct AxisWeights {
    std::vector<int32_t> first;  // first source cell of each destination cell
    std::vector<int32_t> offset; // where its weights start in `weight`
    std::vector<int64_t> weight;
};

AxisWeights axisWeights(int32_t srcLen, int32_t dstLen) {
    AxisWeights a;
    a.first.resize(static_cast<size_t>(dstLen));
    a.offset.resize(static_cast<size_t>(dstLen) + 1);
    for (int32_t i = 0; i < dstLen; ++i) {
        const int64_t lo = int64_t(i) * srcLen, hi = lo + srcLen;
        const int64_t j0 = lo / dstLen, j1 = (hi + dstLen - 1) / dstLen;
        a.first[static_cast<size_t>(i)] = static_cast<int32_t>(j0);
        a.offset[static_cast<size_t>(i)] = static_cast<int32_t>(a.weight.size());
        for (int64_t j = j0; j < j1; ++j) {
            const int64_t cl = std::max(lo, j * dstLen), ch = std::min(hi, (j + 1) * dstLen);
            a.weight.push_back(ch - cl);
        }
    }
    a.offset[static_cast<size_t>(dstLen)] = static_cast<int32_t>(a.weight.size());
    return a;
}

} // namespace

int32_t resample(LayerImage& dst, const LayerImage& src, ThreadPool& pool) {
    if (!isValid(src) || !isValid(dst) || overlaps(src, dst)) {
        return ErrBadCallbackParam;
    }
    if (src.width == dst.width && src.height == dst.height) {
        return copy(dst, src, nullptr, nullptr, &pool);
    }
    const AxisWeights ax = axisWeights(src.width, dst.width);
    const AxisWeights ay = axisWeights(src.height, dst.height);
    // Total weight of one destination pixel; with alpha and colour at most 255^2 times that,
    // the sums fit 64 bits for any sizes our images can have.
    const int64_t total = int64_t(src.width) * src.height;
    const int64_t rows = bandRows(dst.width);
    pool.run((dst.height + rows - 1) / rows, [&](int64_t band) {
        const int64_t y0 = band * rows, y1 = std::min<int64_t>(dst.height, y0 + rows);
        std::vector<int64_t> acc(static_cast<size_t>(dst.width) * 4);
        for (int64_t yd = y0; yd < y1; ++yd) {
            std::fill(acc.begin(), acc.end(), 0);
            const size_t yo = static_cast<size_t>(ay.offset[static_cast<size_t>(yd)]);
            const size_t yn = static_cast<size_t>(ay.offset[static_cast<size_t>(yd) + 1]) - yo;
            for (size_t k = 0; k < yn; ++k) {
                const int64_t wy = ay.weight[yo + k];
                const unsigned char* row =
                    rowPtr(src, ay.first[static_cast<size_t>(yd)] + int64_t(k));
                for (int32_t xd = 0; xd < dst.width; ++xd) {
                    const size_t xo = static_cast<size_t>(ax.offset[static_cast<size_t>(xd)]);
                    const size_t xn =
                        static_cast<size_t>(ax.offset[static_cast<size_t>(xd) + 1]) - xo;
                    const unsigned char* p = row + int64_t(ax.first[static_cast<size_t>(xd)]) * 4;
                    int64_t sa = 0, sr = 0, sg = 0, sb = 0;
                    for (size_t m = 0; m < xn; ++m, p += 4) {
                        const int64_t wa = ax.weight[xo + m] * p[0];
                        sa += wa;
                        sr += wa * p[1];
                        sg += wa * p[2];
                        sb += wa * p[3];
                    }
                    int64_t* a = &acc[static_cast<size_t>(xd) * 4];
                    a[0] += sa * wy;
                    a[1] += sr * wy;
                    a[2] += sg * wy;
                    a[3] += sb * wy;
                }
            }
            unsigned char* out = rowPtr(dst, yd);
            for (int32_t xd = 0; xd < dst.width; ++xd) {
                const int64_t* a = &acc[static_cast<size_t>(xd) * 4];
                unsigned char* o = out + int64_t(xd) * 4;
                const int64_t alpha = (2 * a[0] + total) / (2 * total);
                if (alpha == 0) {
                    std::memset(o, 0, 4);
                    continue;
                }
                o[0] = static_cast<unsigned char>(alpha);
                for (int c = 1; c < 4; ++c) {
                    o[c] = static_cast<unsigned char>((2 * a[c] + a[0]) / (2 * a[0]));
                }
            }
        }
    });
    return ErrNone;
}

} // namespace obs::minihost::imaging
