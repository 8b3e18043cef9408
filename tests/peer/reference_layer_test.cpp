/*
 * Checks a drawn test layer from whole image down to single formulas. The first cases treat the
 * drawing as a black box: its bytes must repeat, and chosen pixels must carry exact colours. The
 * later ones take its parts separately, namely the ramp at a disc's outline, the signed distance
 * to a shape, the order in which shapes are laid over each other, and the conversion to and from
 * Pixel8 rows. Colours are straight RGBA bytes throughout, and most comparisons are exact, so a
 * change in rounding shows up here as well as a change in layout.
 */
#include "examples/reference_layer.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace obs::bench {
namespace {

TEST(ReferenceLayer, SameBytesEveryTimeWhateverTheBufferHeld) {
    const RgbaImage first = makeReferenceLayer(384, 216);
    const RgbaImage second = makeReferenceLayer(384, 216);
    EXPECT_EQ(checksum(first.rgba), checksum(second.rgba));

    // The 0xab filling shows up if drawing skips a pixel or blends onto what the buffer already
    // held.
    std::vector<uint8_t> dirty(first.rgba.size(), 0xab);
    drawReferenceLayer(dirty, 384, 216);
    EXPECT_EQ(dirty, first.rgba);

    // Guards the checks above: a checksum that gave one value for any input would pass them too.
    EXPECT_NE(checksum(first.rgba), checksum(makeReferenceLayer(386, 216).rgba));
}

// Coordinates are pixels of the 3840 x 2160 layer below and do not scale with it.
struct Landmark {
    const char* what;
    int32_t x;
    int32_t y;
    uint8_t r, g, b, a;
};

// At the reference size, far enough from every outline that the soft edges do not reach.
TEST(ReferenceLayer, ShapesLieWhereTheRecipePutsThem) {
    const RgbaImage layer = makeReferenceLayer(3840, 2160);
    const Landmark cases[] = {
        {"top-left corner", 2, 2, 0, 0, 0, 0},
        {"between the shapes", 1700, 1000, 0, 0, 0, 0},
        {"red disc", 845, 648, 220, 50, 40, 255},
        {"green rounded rectangle", 1958, 583, 60, 180, 80, 255},
        {"yellow ring", 3072 + 260, 648, 240, 200, 40, 255},
        {"hole of the ring", 3072, 648, 0, 0, 0, 0},
        {"purple star", 3072, 1598, 150, 60, 200, 255},
        {"half-transparent rectangle", 1920, 1728, 40, 120, 220, 128},
        {"orange disc over the rectangle", 1152, 1555, 250, 140, 30, 255},
        {"right of the rectangle", 2400, 1728, 0, 0, 0, 0},
    };
    for (const Landmark& c : cases) {
        SCOPED_TRACE(c.what);
        const uint8_t* p = layer.pixel(c.x, c.y);
        EXPECT_EQ(p[0], c.r);
        EXPECT_EQ(p[1], c.g);
        EXPECT_EQ(p[2], c.b);
        EXPECT_EQ(p[3], c.a);
    }
}

// The edges ramp linearly over two pixels centred on the outline.
TEST(ReferenceLayer, EdgesRampOverTwoPixels) {
    const RgbaImage layer = makeReferenceLayer(960, 540);
    const Shape disc = referenceShapes(960, 540)[1];
    // The shape is picked by its place in the list, so a reordering must stop the test before a is
    // read as a radius.
    ASSERT_EQ(disc.kind, ShapeKind::Disc);
    // The casts drop fractions: the alphas below hold only while centre and radius are whole
    // numbers at 960 x 540.
    const int32_t cx = int32_t(disc.cx);
    const int32_t cy = int32_t(disc.cy);
    const int32_t r = int32_t(disc.a);
    const struct {
        // Offset from the outline, positive outwards. Coverage is 0.5 - dx / 2 held to 0..1, so on
        // the outline 255 * 0.5 = 127.5 rounds to 128.
        int32_t dx;
        uint8_t alpha;
    } cases[] = {{-2, 255}, {-1, 255}, {0, 128}, {1, 0}, {2, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dx);
        // Along both axes, on both sides.
        EXPECT_EQ(layer.pixel(cx + r + c.dx, cy)[3], c.alpha);
        EXPECT_EQ(layer.pixel(cx - r - c.dx, cy)[3], c.alpha);
        EXPECT_EQ(layer.pixel(cx, cy + r + c.dx)[3], c.alpha);
        EXPECT_EQ(layer.pixel(cx, cy - r - c.dx)[3], c.alpha);
    }
    // A half-covered edge pixel keeps the shape's colour: straight alpha, not premultiplied.
    const uint8_t* edge = layer.pixel(cx + r, cy);
    // Premultiplied, red would be about 110 here (220 * 128 / 255).
    EXPECT_EQ(edge[0], 220);
    EXPECT_EQ(edge[1], 50);
    EXPECT_EQ(edge[2], 40);
}

// Distances are negative inside a shape and positive outside. The ring with radii 10 and 6 has its
// middle line at 8 and half a width of 2, so its centre gives 8 - 2 = 6. The rounded corner is
// measured from (8, 3), the centre of its arc: (10, 5) lies sqrt(8) away, less the radius 2.
TEST(ReferenceLayer, SignedDistances) {
    const struct {
        const char* what;
        Shape shape;
        double x, y, distance;
    } cases[] = {
        {"disc inside", {.kind = ShapeKind::Disc, .a = 10}, 4, 0, -6},
        {"disc outside", {.kind = ShapeKind::Disc, .a = 10}, 0, 13, 3},
        {"ring body", {.kind = ShapeKind::Ring, .a = 10, .b = 6}, 8, 0, -2},
        {"ring hole", {.kind = ShapeKind::Ring, .a = 10, .b = 6}, 0, 0, 6},
        {"ring outside", {.kind = ShapeKind::Ring, .a = 10, .b = 6}, 0, -12, 2},
        {"rectangle centre", {.kind = ShapeKind::RoundedRect, .a = 10, .b = 5, .c = 2}, 0, 0, -5},
        {"rectangle side", {.kind = ShapeKind::RoundedRect, .a = 10, .b = 5, .c = 2}, 12, 0, 2},
        {"rounded corner",
         {.kind = ShapeKind::RoundedRect, .a = 10, .b = 5, .c = 2},
         10,
         5,
         std::sqrt(8.0) - 2},
        {"star centre: the inner corners are nearest",
         {.kind = ShapeKind::Star, .a = 10, .b = 4},
         0,
         0,
         -4},
        {"beyond the top point", {.kind = ShapeKind::Star, .a = 10, .b = 4}, 0, -13, 3},
        {"capsule side", {.kind = ShapeKind::Capsule, .a = 2, .x2 = 10}, 5, 3, 1},
        {"capsule end", {.kind = ShapeKind::Capsule, .a = 2, .x2 = 10}, 13, 0, 1},
        {"moved centre", {.kind = ShapeKind::Disc, .cx = 100, .cy = 50, .a = 10}, 100, 45, -5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_NEAR(signedDistance(c.shape, c.x, c.y), c.distance, 1e-9);
    }
}

// Straight-alpha "over": a half-transparent shape over an opaque one mixes their colours; over
// nothing it keeps its own colour at its own alpha; an opaque shape covers whatever lies below.
TEST(ReferenceLayer, ShapesAreLaidOverOneAnother) {
    // Along row 8 red covers x 2 to 14, half blue 8 to 24 and green 19 to 23. The sampled columns
    // stay at least two pixels from these outlines, clear of the soft edges.
    const Shape red{
        .kind = ShapeKind::RoundedRect, .cx = 8, .cy = 8, .a = 6, .b = 6, .colour = {255, 0, 0}};
    const Shape halfBlue{.kind = ShapeKind::RoundedRect,
                         .cx = 16,
                         .cy = 8,
                         .a = 8,
                         .b = 6,
                         .colour = {0, 0, 255},
                         .alpha = 128};
    const Shape green{.kind = ShapeKind::Disc, .cx = 21, .cy = 8, .a = 2, .colour = {0, 255, 0}};
    RgbaImage image = RgbaImage::blank(32, 16);
    // Array order is painting order: green must come last to cover the blue.
    const Shape shapes[] = {red, halfBlue, green};
    drawShapes(shapes, image.rgba, image.width, image.height);

    // At x = 12 blue gives 255 * 128 / 255 = 128 and red keeps the remaining 127, while alpha adds
    // up to 255.
    const struct {
        const char* what;
        int32_t x;
        uint8_t r, g, b, a;
    } cases[] = {
        {"red alone", 5, 255, 0, 0, 255},
        {"half blue over red", 12, 127, 0, 128, 255},
        {"half blue over nothing", 16, 0, 0, 255, 128},
        {"green over half blue", 21, 0, 255, 0, 255},
        {"nothing", 28, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const uint8_t* p = image.pixel(c.x, 8);
        EXPECT_EQ(p[0], c.r);
        EXPECT_EQ(p[1], c.g);
        EXPECT_EQ(p[2], c.b);
        EXPECT_EQ(p[3], c.a);
    }
}

TEST(ReferenceLayer, Pixel8RowsAreAlphaFirstAndKeepTheirStride) {
    const RgbaImage layer = makeReferenceLayer(50, 30);
    // The stride is in bytes, but the vector below counts pixels: 64 to a row, of which the layer
    // fills 50.
    const int64_t rowBytes = 64 * 4; // padded rows
    std::vector<Pixel8> rows(size_t(64) * 30, Pixel8{1, 2, 3, 4});
    rgbaToPixel8(layer.rgba, layer.width, layer.height, rows.data(), rowBytes);

    const uint8_t* src = layer.pixel(11, 9);
    // Index 9 * 64 + 11 = 587; a writer that ignored the stride would put this pixel at 9 * 50 +
    // 11 = 461.
    const Pixel8& p = rows[size_t(9) * 64 + 11];
    EXPECT_EQ(p.alpha, src[3]);
    EXPECT_EQ(p.red, src[0]);
    EXPECT_EQ(p.green, src[1]);
    EXPECT_EQ(p.blue, src[2]);
    // The row padding is not written.
    EXPECT_EQ(rows[size_t(9) * 64 + 55].alpha, 1);

    std::vector<uint8_t> back(layer.rgba.size(), 0);
    pixel8ToRgba(rows.data(), rowBytes, layer.width, layer.height, back);
    EXPECT_EQ(back, layer.rgba);

    // Packed rows have no padding, so reading them back takes a stride of width * 4, here 200
    // bytes.
    const std::vector<Pixel8> packed = toPixel8(layer);
    std::vector<uint8_t> fromPacked(layer.rgba.size(), 0);
    pixel8ToRgba(packed.data(), int64_t(layer.width) * 4, layer.width, layer.height, fromPacked);
    EXPECT_EQ(fromPacked, layer.rgba);
}

} // namespace
} // namespace obs::bench
