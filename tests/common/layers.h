// Layers for tests, drawn from a rule per pixel: every test states its own pattern in one
// expression instead of a loop of its own.
#pragma once

#include <cstdint>
#include <utility>

#include <gtest/gtest.h>

#include "minihost/image.h"

namespace obs::test {

// A w x h layer whose pixel (x, y) is pixel(x, y).
template <class Rule> minihost::Image drawn(int32_t w, int32_t h, Rule pixel) {
    auto img = minihost::Image::create(w, h);
    EXPECT_TRUE(img.ok()) << img.status().message;
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            img->at(x, y) = pixel(x, y);
        }
    }
    return std::move(*img);
}

// A w x h layer of one colour.
inline minihost::Image filled(int32_t w, int32_t h, Pixel8 colour) {
    return drawn(w, h, [&](int32_t, int32_t) { return colour; });
}

// Transparent but for `colour` on columns [x0, x1) of rows [y0, y1).
inline minihost::Image box(int32_t w, int32_t h, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                           Pixel8 colour) {
    return drawn(w, h, [&](int32_t x, int32_t y) {
        return x >= x0 && x < x1 && y >= y0 && y < y1 ? colour : Pixel8{0, 0, 0, 0};
    });
}

// Noise that no encoder compresses much: the slowest case for the encoders, and the largest file.
inline minihost::Image noise(int32_t w, int32_t h) {
    uint32_t state = 2463534242u; // xorshift32: fast and the same on every run
    return drawn(w, h, [&](int32_t, int32_t) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return Pixel8{uint8_t(state), uint8_t(state >> 8), uint8_t(state >> 16),
                      uint8_t(state >> 24)};
    });
}

} // namespace obs::test
