/*
 * Draws antialiased shapes into straight-alpha RGBA bytes by turning the signed distance at each
 * pixel centre into coverage. A recipe of shapes is scaled to the requested size, the buffer is
 * cleared, and the shapes are blended in list order, each limited to its own bounding box. The
 * distance formulas and the boxes must agree on what a shape's fields mean, or edges get cut off.
 * The remaining functions hash bytes and reorder channels to and from the host's pixel rows.
 */
#include "examples/reference_layer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace obs::bench {

RgbaImage RgbaImage::blank(int32_t width, int32_t height) {
    RgbaImage image;
    image.width = width;
    image.height = height;
    // Widening each factor before multiplying keeps the byte count out of 32-bit arithmetic.
    image.rgba.assign(size_t(width) * size_t(height) * 4, 0);
    return image;
}

namespace {

// Projects the point onto the line through both ends and clamps the position to the segment, so
// beyond an end the distance is to that end point. This is what gives capsules their round caps. A
// segment of zero length counts as the single point (ax, ay).
double segmentDistance(double px, double py, double ax, double ay, double bx, double by) {
    const double dx = bx - ax;
    const double dy = by - ay;
    const double len2 = dx * dx + dy * dy;
    double t = len2 > 0 ? ((px - ax) * dx + (py - ay) * dy) / len2 : 0.0;
    t = std::clamp(t, 0.0, 1.0);
    return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

double starDistance(const Shape& s, double x, double y) {
    constexpr int kPoints = 10;
    double vx[kPoints];
    double vy[kPoints];
    for (int i = 0; i < kPoints; ++i) {
        // Vertices lie 36 degrees apart, outer and inner by turns. Since y runs downwards, the
        // starting angle of minus 90 degrees points straight up.
        const double angle = -std::numbers::pi / 2 + i * std::numbers::pi / 5;
        const double r = (i % 2 == 0) ? s.a : s.b;
        vx[i] = s.cx + r * std::cos(angle);
        vy[i] = s.cy + r * std::sin(angle);
    }
    double best = INFINITY;
    bool inside = false;
    // j trails i by one and starts at the last vertex, so the closing edge is included.
    for (int i = 0, j = kPoints - 1; i < kPoints; j = i++) {
        best = std::min(best, segmentDistance(x, y, vx[j], vy[j], vx[i], vy[i]));
        // Even-odd crossing of a ray towards +x.
        if ((vy[i] > y) != (vy[j] > y) &&
            x < (vx[j] - vx[i]) * (y - vy[i]) / (vy[j] - vy[i]) + vx[i]) {
            // The first half of the test holds only when the edge's ends differ in y, so the
            // division above never has a zero divisor.
            inside = !inside;
        }
    }
    return inside ? -best : best;
}

// How far the shape reaches from (cx, cy), before the soft edge.
void bounds(const Shape& s, double& left, double& top, double& right, double& bottom) {
    switch (s.kind) {
    case ShapeKind::Disc:
    case ShapeKind::Ring:
    case ShapeKind::Star:
        left = s.cx - s.a;
        right = s.cx + s.a;
        top = s.cy - s.a;
        bottom = s.cy + s.a;
        return;
    case ShapeKind::RoundedRect:
        left = s.cx - s.a;
        right = s.cx + s.a;
        top = s.cy - s.b;
        bottom = s.cy + s.b;
        return;
    // For a capsule (cx, cy) is one end of the stroke, not its middle, so the box has to span both
    // ends.
    case ShapeKind::Capsule:
        left = std::min(s.cx, s.x2) - s.a;
        right = std::max(s.cx, s.x2) + s.a;
        top = std::min(s.cy, s.y2) - s.a;
        bottom = std::max(s.cy, s.y2) + s.a;
        return;
    }
}

uint8_t toByte(double v) {
    return uint8_t(std::clamp(std::lround(v), 0L, 255L));
}

} // namespace

double signedDistance(const Shape& s, double x, double y) {
    const double dx = x - s.cx;
    const double dy = y - s.cy;
    switch (s.kind) {
    case ShapeKind::Disc:
        return std::hypot(dx, dy) - s.a;
    case ShapeKind::Ring: {
        // The ring is a band around its middle radius. With a = 320 and b = 200, mid is 260 and
        // half is 60: radius 200 gives 0, and the centre gives +200, outside the shape.
        const double mid = 0.5 * (s.a + s.b);
        const double half = 0.5 * (s.a - s.b);
        return std::abs(std::hypot(dx, dy) - mid) - half;
    }
    case ShapeKind::RoundedRect: {
        // Measures against a rectangle shrunk by the corner radius, then subtracts that radius to
        // round the corners. Inside the shrunk rectangle the first term is 0 and the larger,
        // negative q gives the depth. With c = 0 the corners stay square.
        const double qx = std::abs(dx) - (s.a - s.c);
        const double qy = std::abs(dy) - (s.b - s.c);
        return std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0) -
               s.c;
    }
    case ShapeKind::Star:
        return starDistance(s, x, y);
    case ShapeKind::Capsule:
        return segmentDistance(x, y, s.cx, s.cy, s.x2, s.y2) - s.a;
    }
    return INFINITY;
}

void drawShapes(std::span<const Shape> shapes, std::span<uint8_t> rgba, int32_t width,
                int32_t height) {
    // A buffer too small for the stated size is left untouched.
    if (rgba.size() < size_t(width) * size_t(height) * 4) {
        return;
    }
    for (const Shape& s : shapes) {
        double l = 0, t = 0, r = 0, b = 0;
        bounds(s, l, t, r, b);
        // Coverage ends half an edge width outside the outline; the extra pixel is margin. The
        // default edge of 2 gives a reach of 2.
        const double reach = 0.5 * s.edge + 1.0;
        const int32_t x0 = std::max(0, int32_t(std::floor(l - reach)));
        const int32_t y0 = std::max(0, int32_t(std::floor(t - reach)));
        const int32_t x1 = std::min(width - 1, int32_t(std::ceil(r + reach)));
        const int32_t y1 = std::min(height - 1, int32_t(std::ceil(b + reach)));
        const double shapeAlpha = s.alpha / 255.0;
        for (int32_t y = y0; y <= y1; ++y) {
            uint8_t* row = rgba.data() + size_t(y) * size_t(width) * 4;
            for (int32_t x = x0; x <= x1; ++x) {
                const double d = signedDistance(s, x, y);
                // With an edge of 2, distances -1, 0 and 1 give coverage 1, 0.5 and 0.
                const double cover = std::clamp(0.5 - d / s.edge, 0.0, 1.0);
                if (cover <= 0.0) {
                    continue;
                }
                uint8_t* p = row + size_t(x) * 4;
                const double sa = cover * shapeAlpha;
                // A full, opaque cover replaces the pixel, which is what the blend below would
                // yield.
                if (sa >= 1.0) {
                    p[0] = s.colour.r;
                    p[1] = s.colour.g;
                    p[2] = s.colour.b;
                    p[3] = 255;
                    continue;
                }
                // Straight-alpha "over" of the shape onto what the pixel holds.
                const double da = p[3] / 255.0;
                const double under = da * (1.0 - sa);
                // Dividing by the combined alpha keeps the colour straight. Red 200 at sa = 0.5
                // over opaque red 100 gives 150 with alpha 255; over a transparent pixel it stays
                // 200.
                const double oa = sa + under;
                p[0] = toByte((s.colour.r * sa + p[0] * under) / oa);
                p[1] = toByte((s.colour.g * sa + p[1] * under) / oa);
                p[2] = toByte((s.colour.b * sa + p[2] * under) / oa);
                p[3] = toByte(oa * 255.0);
            }
        }
    }
}

std::vector<Shape> referenceShapes(int32_t width, int32_t height) {
    // Laid out at 3840 x 2160 and scaled; sizes follow the smaller of the two scales so that
    // discs stay round at any aspect.
    const double w = width;
    const double h = height;
    const double s = std::min(w / 3840.0, h / 2160.0);
    auto px = [](double v) { return std::round(v); };
    // The floor of 1 keeps a radius from rounding to 0 at very small sizes.
    auto len = [&](double v) { return std::max(1.0, std::round(v * s)); };

    std::vector<Shape> shapes;
    Shape glass{.kind = ShapeKind::RoundedRect,
                .cx = px(0.35 * w),
                .cy = px(0.70 * h),
                .a = px(0.27 * w),
                .b = px(0.20 * h),
                .colour = {40, 120, 220},
                .alpha = 128};
    // List order is paint order, so the glass must come first to lie behind the shapes that
    // overlap it.
    shapes.push_back(glass);
    shapes.push_back({.kind = ShapeKind::Disc,
                      .cx = px(0.22 * w),
                      .cy = px(0.30 * h),
                      .a = len(300),
                      .colour = {220, 50, 40}});
    shapes.push_back({.kind = ShapeKind::RoundedRect,
                      .cx = px(0.51 * w),
                      .cy = px(0.27 * h),
                      .a = px(0.11 * w),
                      .b = px(0.15 * h),
                      .c = len(60),
                      .colour = {60, 180, 80}});
    shapes.push_back({.kind = ShapeKind::Ring,
                      .cx = px(0.80 * w),
                      .cy = px(0.30 * h),
                      .a = len(320),
                      .b = len(200),
                      .colour = {240, 200, 40}});
    shapes.push_back({.kind = ShapeKind::Star,
                      .cx = px(0.80 * w),
                      .cy = px(0.74 * h),
                      .a = len(300),
                      .b = len(130),
                      .colour = {150, 60, 200}});
    // At 3840 x 2160 this disc, centred at (1152, 1555) with radius 180, lies wholly on the glass,
    // so its soft edge blends over half-transparent pixels.
    shapes.push_back({.kind = ShapeKind::Disc,
                      .cx = px(0.30 * w),
                      .cy = px(0.72 * h),
                      .a = len(180),
                      .colour = {250, 140, 30}});
    return shapes;
}

void drawReferenceLayer(std::span<uint8_t> rgba, int32_t width, int32_t height) {
    // The clear never runs past the end of a short buffer.
    std::memset(rgba.data(), 0, std::min(rgba.size(), size_t(width) * size_t(height) * 4));
    const std::vector<Shape> shapes = referenceShapes(width, height);
    drawShapes(shapes, rgba, width, height);
}

RgbaImage makeReferenceLayer(int32_t width, int32_t height) {
    RgbaImage image = RgbaImage::blank(width, height);
    drawReferenceLayer(image.rgba, width, height);
    return image;
}

uint64_t checksum(std::span<const uint8_t> bytes) {
    uint64_t hash = 14695981039346656037ull;
    for (uint8_t byte : bytes) {
        // The xor comes before the multiply, and the product wraps modulo 2^64 by design. Byte
        // order therefore matters, and empty input returns the starting value.
        hash = (hash ^ byte) * 1099511628211ull;
    }
    return hash;
}

void rgbaToPixel8(std::span<const uint8_t> rgba, int32_t width, int32_t height, Pixel8* dest,
                  int64_t rowBytes) {
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* src = rgba.data() + size_t(y) * size_t(width) * 4;
        // Rows are stepped in bytes because rowBytes may exceed the pixels' own width; any padding
        // is left unwritten. Buffer sizes are not checked, so the caller must supply enough room.
        Pixel8* row = reinterpret_cast<Pixel8*>(reinterpret_cast<uint8_t*>(dest) + y * rowBytes);
        for (int32_t x = 0; x < width; ++x, src += 4) {
            row[x] = Pixel8{src[3], src[0], src[1], src[2]};
        }
    }
}

void pixel8ToRgba(const Pixel8* src, int64_t rowBytes, int32_t width, int32_t height,
                  std::span<uint8_t> rgba) {
    for (int32_t y = 0; y < height; ++y) {
        const Pixel8* row =
            reinterpret_cast<const Pixel8*>(reinterpret_cast<const uint8_t*>(src) + y * rowBytes);
        // The destination is tightly packed whatever the source stride, so row padding is dropped.
        uint8_t* dst = rgba.data() + size_t(y) * size_t(width) * 4;
        for (int32_t x = 0; x < width; ++x, dst += 4) {
            dst[0] = row[x].red;
            dst[1] = row[x].green;
            dst[2] = row[x].blue;
            dst[3] = row[x].alpha;
        }
    }
}

std::vector<Pixel8> toPixel8(const RgbaImage& image) {
    std::vector<Pixel8> pixels(size_t(image.width) * size_t(image.height));
    rgbaToPixel8(image.rgba, image.width, image.height, pixels.data(), int64_t(image.width) * 4);
    return pixels;
}

} // namespace obs::bench
