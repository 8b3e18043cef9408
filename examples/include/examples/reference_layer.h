// The reference layer of the speed comparisons: a fixed, deterministic drawing of opaque shapes
// with soft edges and one large half-transparent rectangle on a transparent background, plus the
// parameters and output geometry of the reference workload.
//
// Pixel coordinates: (x, y) is the centre of pixel column x, row y, the convention of our host's
// sampling. Images are straight (not premultiplied) 8-bit RGBA: r, g, b, a bytes per pixel, rows
// tightly packed.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "abi/records.h"

namespace obs::bench {

struct RgbaImage {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> rgba; // width * height * 4 bytes

    static RgbaImage blank(int32_t width, int32_t height); // all bytes 0
    uint8_t* pixel(int32_t x, int32_t y) { return rgba.data() + (size_t(y) * width + x) * 4; }
    const uint8_t* pixel(int32_t x, int32_t y) const {
        return rgba.data() + (size_t(y) * width + x) * 4;
    }
};

struct Colour {
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;
};

enum class ShapeKind {
    Disc,        // radius a
    Ring,        // outer radius a, inner radius b
    RoundedRect, // half width a, half height b, corner radius c
    Star,        // five points: outer radius a, inner radius b, first point straight up
    Capsule,     // stroke from (cx, cy) to (x2, y2), half thickness a
};

// One shape, in pixels. Coverage falls linearly from 1 to 0 across `edge` pixels centred on the
// outline, so a pixel centre lying exactly on the outline is half covered.
struct Shape {
    ShapeKind kind = ShapeKind::Disc;
    double cx = 0;
    double cy = 0;
    double a = 0;
    double b = 0;
    double c = 0;
    double x2 = 0;
    double y2 = 0;
    Colour colour{};
    uint8_t alpha = 255;
    double edge = 2.0;
};

// Signed distance in pixels from the point to the shape's outline: negative inside.
double signedDistance(const Shape& shape, double x, double y);

// Lays the shapes, first to last, over what `rgba` holds (straight-alpha "over").
void drawShapes(std::span<const Shape> shapes, std::span<uint8_t> rgba, int32_t width,
                int32_t height);

// The recipe at a given size, back to front: the half-transparent rectangle first, then the
// opaque shapes. Positions scale with the size; every centre and radius is a whole number of
// pixels, so the outlines land at known pixel centres.
std::vector<Shape> referenceShapes(int32_t width, int32_t height);

// Clears `rgba` and draws the recipe into it.
void drawReferenceLayer(std::span<uint8_t> rgba, int32_t width, int32_t height);
RgbaImage makeReferenceLayer(int32_t width = 3840, int32_t height = 2160);

// FNV-1a over the bytes.
uint64_t checksum(std::span<const uint8_t> bytes);

// Between RGBA bytes and our host's Pixel8 rows (alpha, red, green, blue in memory), whose rows
// lie `rowBytes` apart (at least width * 4).
void rgbaToPixel8(std::span<const uint8_t> rgba, int32_t width, int32_t height, Pixel8* dest,
                  int64_t rowBytes);
void pixel8ToRgba(const Pixel8* src, int64_t rowBytes, int32_t width, int32_t height,
                  std::span<uint8_t> rgba);
std::vector<Pixel8> toPixel8(const RgbaImage& image); // rows tightly packed

// The reference workload of the speed comparison. Slider values as the user sets them;
// the output size and origin are what the effect's frame set-up answers for them.
struct ReferenceWorkload {
    int32_t layerWidth = 3840;
    int32_t layerHeight = 2160;
    double lightX = 960; // layer pixels
    double lightY = 540;
    double projectionDistance = 30; // percent
    double softness = 20;           // blur radius 10, margin 11
    double opacity = 0.5;
    Colour shadowColour{0, 0, 0};
    double colorInfluence = 1.0; // 100 %, for Glass Edge
    bool resizeLayer = true;
    bool shadowOnly = false;
    int32_t outputWidth = 5536;
    int32_t outputHeight = 3136;
    int32_t originX = 429;
    int32_t originY = 249;
};

} // namespace obs::bench
