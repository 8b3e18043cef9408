// Draws the sample layer that the README's main command renders: a title card of block
// lettering on a half-transparent banner, with soft edges and a few half-transparent accents,
// all from geometry (no font files). Writes an 8-bit RGBA PNG with straight alpha.
//
//   make_sample_layer [out.png]      (default: sample-layer.png)
#include <cstdio>
#include <string>
#include <vector>

#include <OpenImageIO/imageio.h>

#include "examples/reference_layer.h"

using obs::bench::Colour;
using obs::bench::RgbaImage;
using obs::bench::Shape;
using obs::bench::ShapeKind;

namespace {

constexpr int32_t kWidth = 960;
constexpr int32_t kHeight = 540;

// The letters stand in a box from `top` to `bottom`; strokes are capsules of half thickness
// `half`, so each stroke's centre line runs `half` inside the letter's box.
struct Lettering {
    double top = 160;
    double bottom = 300;
    double half = 13;
    Colour colour{250, 245, 235};
    double edge = 3;
    std::vector<Shape>* shapes = nullptr;

    void stroke(double x0, double y0, double x1, double y1) const {
        shapes->push_back({.kind = ShapeKind::Capsule,
                           .cx = x0,
                           .cy = y0,
                           .a = half,
                           .x2 = x1,
                           .y2 = y1,
                           .colour = colour,
                           .edge = edge});
    }
    double t() const { return top + half; }
    double b() const { return bottom - half; }

    // Each letter starts at `x` and returns its width.
    double m(double x) const {
        const double w = 110;
        stroke(x + half, b(), x + half, t());
        stroke(x + half, t(), x + w / 2, top + 0.62 * (bottom - top));
        stroke(x + w / 2, top + 0.62 * (bottom - top), x + w - half, t());
        stroke(x + w - half, t(), x + w - half, b());
        return w;
    }
    double o(double x) const {
        const double r = 0.5 * (bottom - top);
        shapes->push_back({.kind = ShapeKind::Ring,
                           .cx = x + r,
                           .cy = top + r,
                           .a = r,
                           .b = r - 2 * half,
                           .colour = colour,
                           .edge = edge});
        return 2 * r;
    }
    double tee(double x) const {
        const double w = 100;
        stroke(x + half, t(), x + w - half, t());
        stroke(x + w / 2, t(), x + w / 2, b());
        return w;
    }
    double i(double x) const {
        stroke(x + half, t(), x + half, b());
        return 2 * half;
    }
    double n(double x) const {
        const double w = 100;
        stroke(x + half, b(), x + half, t());
        stroke(x + half, t(), x + w - half, b());
        stroke(x + w - half, b(), x + w - half, t());
        return w;
    }
};

std::vector<Shape> sampleShapes() {
    std::vector<Shape> shapes;
    // Half-transparent accents behind everything, with wide soft edges.
    shapes.push_back({.kind = ShapeKind::Disc,
                      .cx = 160,
                      .cy = 130,
                      .a = 95,
                      .colour = {80, 200, 255},
                      .alpha = 110,
                      .edge = 8});
    shapes.push_back({.kind = ShapeKind::RoundedRect,
                      .cx = 480,
                      .cy = 232,
                      .a = 420,
                      .b = 118,
                      .c = 40,
                      .colour = {30, 40, 90},
                      .alpha = 150,
                      .edge = 6});

    Lettering title;
    title.shapes = &shapes;
    const double gap = 26;
    double x = 106;
    x += title.m(x) + gap;
    x += title.o(x) + gap;
    x += title.tee(x) + gap;
    x += title.i(x) + gap;
    x += title.o(x) + gap;
    title.n(x);

    // An opaque underline and three half-transparent dots under it.
    shapes.push_back({.kind = ShapeKind::RoundedRect,
                      .cx = 480,
                      .cy = 392,
                      .a = 220,
                      .b = 14,
                      .c = 14,
                      .colour = {255, 170, 40},
                      .edge = 3});
    for (int k = 0; k < 3; ++k) {
        shapes.push_back({.kind = ShapeKind::Disc,
                          .cx = 440.0 + 40 * k,
                          .cy = 450,
                          .a = 12,
                          .colour = {255, 170, 40},
                          .alpha = uint8_t(90 + 60 * k),
                          .edge = 3});
    }
    shapes.push_back({.kind = ShapeKind::Star,
                      .cx = 830,
                      .cy = 420,
                      .a = 60,
                      .b = 26,
                      .colour = {255, 110, 150},
                      .edge = 3});
    return shapes;
}

bool writePng(const std::string& path, const RgbaImage& image) {
    auto out = OIIO::ImageOutput::create(path);
    if (!out) {
        std::fprintf(stderr, "make_sample_layer: %s\n", OIIO::geterror().c_str());
        return false;
    }
    OIIO::ImageSpec spec(image.width, image.height, 4, OIIO::TypeDesc::UINT8);
    // The pixels hold straight colour: the writer must not divide by alpha.
    spec.attribute("oiio:UnassociatedAlpha", 1);
    if (!out->open(path, spec) || !out->write_image(OIIO::TypeDesc::UINT8, image.rgba.data()) ||
        !out->close()) {
        std::fprintf(stderr, "make_sample_layer: %s\n", out->geterror().c_str());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    const std::string path = argc > 1 ? argv[1] : "sample-layer.png";
    RgbaImage image = RgbaImage::blank(kWidth, kHeight);
    const std::vector<Shape> shapes = sampleShapes();
    obs::bench::drawShapes(shapes, image.rgba, image.width, image.height);
    if (!writePng(path, image)) {
        return 1;
    }
    std::printf("%s: %dx%d\n", path.c_str(), kWidth, kHeight);
    return 0;
}
