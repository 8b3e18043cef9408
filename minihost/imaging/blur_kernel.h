// The fast blur's kernels, compiled once per instruction set: each including file defines
// BLUR_KERNEL_NS, the namespace its copy lives in, and BLUR_KERNEL_TABLE, the Kernels it exports.
// Included only by those files.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "minihost/imaging/blur_plan.h"

namespace obs::minihost::imaging::blurdetail {
namespace BLUR_KERNEL_NS {
namespace {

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

inline int32_t alphaByte(int32_t va, float toByte) {
    return std::min(255, static_cast<int32_t>(static_cast<float>(va) * toByte + 0.5f));
}

// NP pixel words into lanes, channel by channel: lanes [0, NP) alpha, then NP each of red, green
// and blue weighted by alpha.
template <int NP> inline void loadWords(const uint32_t* w, int32_t* v, int32_t scale) {
    for (int p = 0; p < NP; ++p) {
        const int32_t as = static_cast<int32_t>(w[p] & 0xFFu) * scale;
        v[p] = as * 255;
        v[NP + p] = as * static_cast<int32_t>((w[p] >> 8) & 0xFFu);
        v[2 * NP + p] = as * static_cast<int32_t>((w[p] >> 16) & 0xFFu);
        v[3 * NP + p] = as * static_cast<int32_t>(w[p] >> 24);
    }
}

// Blurred lanes back into NP pixel words, changing only the bytes of the mask. A pixel left
// transparent is transparent black. Written as plain loops over the pixels so they vectorise.
template <int NP> inline void storeWords(uint32_t* w, const int32_t* v, const Channels& ch) {
    uint32_t keep = 0;
    for (int c = 0; c < 4; ++c) {
        keep |= (ch.mask & (1 << c)) ? 0u : 0xFFu << (8 * c);
    }
    int32_t a8[NP];
    float inv[NP];
    for (int p = 0; p < NP; ++p) {
        a8[p] = alphaByte(v[p], ch.toByte);
    }
    for (int p = 0; p < NP; ++p) {
        const bool clear = ch.alpha ? a8[p] == 0 : v[p] == 0;
        const float d = static_cast<float>(std::max(v[p], 1));
        inv[p] = clear ? 0.0f : 255.0f / d;
    }
    uint32_t out[NP];
    for (int p = 0; p < NP; ++p) {
        out[p] = static_cast<uint32_t>(a8[p]);
    }
    for (int c = 1; c < 4; ++c) {
        for (int p = 0; p < NP; ++p) {
            const int32_t q =
                static_cast<int32_t>(static_cast<float>(v[c * NP + p]) * inv[p] + 0.5f);
            out[p] |= static_cast<uint32_t>(std::min(255, q)) << (8 * c);
        }
    }
    for (int p = 0; p < NP; ++p) {
        w[p] = (w[p] & keep) | (out[p] & ~keep);
    }
}

// Rows [y0, y0 + rows) blurred along x; lanes = rows * NCH (all channels: channel by channel).
// Lanes come from several rows, so they are gathered value by value; this happens for a chunk
// of positions at a time, so that the vector loads of a step never wait for the narrow stores
// that assembled their lanes.
template <int L, int NCH>
void blurRows(LayerImage& img, int64_t y0, int64_t rows, const Plan& plan, const Channels& ch) {
    constexpr int K = 16; // positions per chunk
    constexpr int R = L / NCH;
    Pipeline<L> pipe(plan);
    const int64_t n = img.width;
    unsigned char* rowAt[R];
    for (int64_t r = 0; r < rows; ++r) {
        rowAt[r] = reinterpret_cast<unsigned char*>(img.data) + (y0 + r) * img.rowBytes;
    }
    const int32_t unit = 255 * ch.scale;
    alignas(64) uint32_t raw[K][R]; // per position: alpha bytes or pixel words of the rows
    alignas(64) int32_t res[K][L];
    const int64_t end = n + pipe.delay;
    for (int64_t t0 = 0; t0 < end; t0 += K) {
        const int kn = static_cast<int>(std::min<int64_t>(K, end - t0));
        for (int j = 0; j < kn; ++j) {
            const int64_t t = t0 + j;
            for (int r = 0; r < R; ++r) {
                uint32_t w = 0;
                if (t < n && r < rows) {
                    std::memcpy(&w, rowAt[r] + t * 4, 4);
                }
                raw[j][r] = NCH == 1 ? (w & 0xFFu) : w;
            }
        }
        for (int j = 0; j < kn; ++j) {
            int32_t* v = res[j];
            if constexpr (NCH == 1) {
                for (int l = 0; l < L; ++l) {
                    v[l] = static_cast<int32_t>(raw[j][l]) * unit;
                }
            } else {
                loadWords<R>(raw[j], v, ch.scale);
            }
            pipe.step(t0 + j, v);
        }
        for (int j = 0; j < kn; ++j) {
            const int64_t x = t0 + j - pipe.delay;
            if (x < 0) {
                continue;
            }
            if constexpr (NCH == 1) {
                alignas(64) int32_t a8[L];
                for (int l = 0; l < L; ++l) {
                    a8[l] = alphaByte(res[j][l], ch.toByte);
                }
                for (int64_t r = 0; r < rows; ++r) {
                    rowAt[r][x * 4] = static_cast<unsigned char>(a8[r]);
                }
            } else {
                uint32_t w[R] = {};
                for (int64_t r = 0; r < rows; ++r) {
                    std::memcpy(&w[r], rowAt[r] + x * 4, 4);
                }
                storeWords<R>(w, res[j], ch);
                for (int64_t r = 0; r < rows; ++r) {
                    std::memcpy(rowAt[r] + x * 4, &w[r], 4);
                }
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
    const int32_t unit = 255 * ch.scale;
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
            if constexpr (NCH == 1) {
                // Whole pixel words: the alpha is their low byte.
                alignas(64) uint32_t w[L];
                std::memcpy(w, row, static_cast<size_t>(cols) * 4);
                for (int l = 0; l < L; ++l) {
                    v[l] = l < cols ? static_cast<int32_t>(w[l] & 0xFFu) * unit : 0;
                }
            } else {
                alignas(64) uint32_t w[L / 4] = {};
                std::memcpy(w, row, static_cast<size_t>(cols) * 4);
                loadWords<L / 4>(w, v, ch.scale);
            }
        }
        pipe.step(t, v);
        const int64_t y = t - pipe.delay;
        if (y >= 0) {
            unsigned char* row = base + y * img.rowBytes;
            if constexpr (NCH == 1) {
                alignas(64) uint32_t w[L];
                std::memcpy(w, row, static_cast<size_t>(cols) * 4);
                for (int l = 0; l < L; ++l) {
                    w[l] = (w[l] & ~0xFFu) | static_cast<uint32_t>(alphaByte(v[l], ch.toByte));
                }
                std::memcpy(row, w, static_cast<size_t>(cols) * 4);
            } else {
                alignas(64) uint32_t w[L / 4] = {};
                std::memcpy(w, row, static_cast<size_t>(cols) * 4);
                storeWords<L / 4>(w, v, ch);
                std::memcpy(row, w, static_cast<size_t>(cols) * 4);
            }
        }
    }
}

void rows(LayerImage& img, int64_t y0, int64_t n, const Plan& plan, const Channels& ch) {
    if (ch.colour) {
        blurRows<16, 4>(img, y0, n, plan, ch);
    } else {
        blurRows<16, 1>(img, y0, n, plan, ch);
    }
}

void columns(LayerImage& img, int64_t x0, int64_t n, const Plan& plan, const Channels& ch) {
    if (ch.colour) {
        blurColumns<64, 4>(img, x0, n, plan, ch);
    } else {
        blurColumns<32, 1>(img, x0, n, plan, ch);
    }
}

} // namespace
} // namespace BLUR_KERNEL_NS

const Kernels BLUR_KERNEL_TABLE{BLUR_KERNEL_NS::rows, BLUR_KERNEL_NS::columns};

} // namespace obs::minihost::imaging::blurdetail
