// Small owned images for the imaging tests, with optional row padding whose bytes are a known
// pattern, so that a write outside the pixels shows.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "abi/interface.h"

namespace imaging_test {

constexpr unsigned char PadByte = 0xA5;

class TestImage {
public:
    TestImage(int32_t w, int32_t h, int32_t padPixels = 0)
        : w_(w), h_(h), rowBytes_((int64_t(w) + padPixels) * 4),
          bytes_(static_cast<size_t>(rowBytes_ * h + 16), PadByte) {
        for (int32_t y = 0; y < h; ++y) {
            std::memset(row(y), 0, static_cast<size_t>(w) * 4);
        }
    }

    LayerImage& record() {
        rec_ = LayerImage{w_, h_, rowBytes_, reinterpret_cast<Pixel8*>(bytes_.data()), nullptr};
        return rec_;
    }
    int32_t width() const { return w_; }
    int32_t height() const { return h_; }
    unsigned char* row(int32_t y) { return bytes_.data() + y * rowBytes_; }
    const unsigned char* row(int32_t y) const { return bytes_.data() + y * rowBytes_; }
    unsigned char* at(int32_t x, int32_t y) { return row(y) + int64_t(x) * 4; }
    const unsigned char* at(int32_t x, int32_t y) const { return row(y) + int64_t(x) * 4; }
    void set(int32_t x, int32_t y, uint8_t a, uint8_t r, uint8_t g, uint8_t b) {
        unsigned char* p = at(x, y);
        p[0] = a;
        p[1] = r;
        p[2] = g;
        p[3] = b;
    }
    const std::vector<unsigned char>& bytes() const { return bytes_; }

    // Pixels drawn so that every alpha class is common: transparent (with colour bytes left
    // non-zero, as straight-alpha images may have), opaque, and in between.
    void randomize(uint32_t seed) {
        std::mt19937 rng(seed);
        std::uniform_int_distribution<int> byte(0, 255), kind(0, 3);
        for (int32_t y = 0; y < h_; ++y) {
            for (int32_t x = 0; x < w_; ++x) {
                const int k = kind(rng);
                const uint8_t a = k == 0 ? 0 : k == 1 ? 255 : static_cast<uint8_t>(byte(rng));
                set(x, y, a, static_cast<uint8_t>(byte(rng)), static_cast<uint8_t>(byte(rng)),
                    static_cast<uint8_t>(byte(rng)));
            }
        }
    }

private:
    int32_t w_, h_;
    int64_t rowBytes_;
    std::vector<unsigned char> bytes_;
    LayerImage rec_{};
};

} // namespace imaging_test
