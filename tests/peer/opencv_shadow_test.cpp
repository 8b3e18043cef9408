#include "bench/peer/opencv_shadow.h"

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace obs::bench {
namespace {

// A transparent layer with hard-edged blocks: pixels [x0, x1) x [y0, y1).
struct Block {
    int32_t x0, y0, x1, y1;
    uint8_t r, g, b, a;
};

RgbaImage layerWith(int32_t w, int32_t h, std::initializer_list<Block> blocks) {
    RgbaImage image = RgbaImage::blank(w, h);
    for (const Block& k : blocks) {
        for (int32_t y = k.y0; y < k.y1; ++y) {
            for (int32_t x = k.x0; x < k.x1; ++x) {
                uint8_t* p = image.pixel(x, y);
                p[0] = k.r;
                p[1] = k.g;
                p[2] = k.b;
                p[3] = k.a;
            }
        }
    }
    return image;
}

struct GeometryCase {
    const char* what;
    double lightX, lightY, projection, softness;
    bool resize;
    int32_t outW, outH, originX, originY;
};

// A 10 x 10 opaque square casts a shadow enlarged by 1 / (1 - t) about the light; its half-alpha
// outline lies where the square's outline projects, blurred or not.
TEST(PeerShadow, ShadowFallsWhereTheProjectionPutsIt) {
    const RgbaImage layer = layerWith(64, 64, {{20, 28, 30, 38, 255, 255, 255, 255}});
    const GeometryCase cases[] = {
        {"light left of the square, half way", 10, 32, 50, 0, true, 240, 200, 60, 50},
        {"the same, blurred", 10, 32, 50, 6, true, 240, 200, 60, 50},
        {"light above right", 50, 10, 50, 6, true, 240, 200, 60, 50},
        {"light inside the square", 25, 32, 30, 4, true, 240, 200, 60, 50},
        {"no projection", 10, 32, 0, 6, true, 240, 200, 60, 50},
        {"layer-sized output", 10, 32, 30, 6, false, 64, 64, 0, 0},
    };
    for (const GeometryCase& c : cases) {
        SCOPED_TRACE(c.what);
        PeerShadowParams p{.lightX = c.lightX,
                           .lightY = c.lightY,
                           .projectionDistance = c.projection,
                           .softness = c.softness,
                           .opacity = 0.5,
                           .shadowOnly = true,
                           .resizeLayer = c.resize,
                           .outputWidth = c.outW,
                           .outputHeight = c.outH,
                           .originX = c.originX,
                           .originY = c.originY};
        RgbaImage out;
        ASSERT_TRUE(renderPeerShadow(layer, p, out));
        ASSERT_EQ(out.width, c.outW);
        ASSERT_EQ(out.height, c.outH);

        // The square's outline runs half a pixel outside its outer pixel centres.
        const double k = 1.0 / (1.0 - c.projection / 100.0);
        auto projectX = [&](double x) { return (x - c.lightX) * k + c.lightX + c.originX; };
        auto projectY = [&](double y) { return (y - c.lightY) * k + c.lightY + c.originY; };
        const double left = projectX(19.5), right = projectX(29.5);
        const double top = projectY(27.5), bottom = projectY(37.5);
        const int32_t cx = int32_t(std::lround(0.5 * (left + right)));
        const int32_t cy = int32_t(std::lround(0.5 * (top + bottom)));
        EXPECT_NEAR(right - left, 10.0 * k, 1e-9);

        auto alpha = [&](int32_t x, int32_t y) {
            const bool inside = x >= 0 && x < out.width && y >= 0 && y < out.height;
            return inside ? double(out.pixel(x, y)[3]) : 0.0;
        };
        if (alpha(cx, cy) != 127) {
            ADD_FAILURE() << "centre alpha " << alpha(cx, cy) << ", not 255 at opacity 0.5";
            continue;
        }
        // From the centre outwards to where alpha falls below half of it, in a direction
        // (dx, dy); the result is the position of the crossing along that axis.
        const double half = 0.5 * alpha(cx, cy);
        auto edge = [&](int32_t dx, int32_t dy) {
            int32_t x = cx, y = cy;
            while (alpha(x + dx, y + dy) >= half) {
                x += dx;
                y += dy;
            }
            const double inner = alpha(x, y), outer = alpha(x + dx, y + dy);
            const double along = (half - inner) / (outer - inner);
            return dx != 0 ? x + dx * along : y + dy * along;
        };
        EXPECT_NEAR(edge(-1, 0), left, 0.5);
        EXPECT_NEAR(edge(1, 0), right, 0.5);
        EXPECT_NEAR(edge(0, -1), top, 0.5);
        EXPECT_NEAR(edge(0, 1), bottom, 0.5);

        // Nothing beyond the blur's reach around the projected square.
        const double reach = (c.softness > 0 ? std::floor(c.softness / 2) + 1 : 0) * k + 1.5;
        for (int32_t yy = 0; yy < out.height; ++yy) {
            for (int32_t xx = 0; xx < out.width; ++xx) {
                if (out.pixel(xx, yy)[3] != 0) {
                    ASSERT_TRUE(xx > left - reach && xx < right + reach && yy > top - reach &&
                                yy < bottom + reach)
                        << "shadow at " << xx << ", " << yy;
                }
            }
        }
    }
}

// The blur is a Gaussian of sigma = radius / 3 = softness / 6: next to a straight opaque edge the
// alpha follows 255 * Phi(-d / sigma) at distance d outside the edge, and its mirror inside.
TEST(PeerShadow, BlurSpreadsAnEdgeBySigmaOfAThirdOfTheRadius) {
    const RgbaImage layer = layerWith(80, 40, {{40, 0, 80, 40, 255, 255, 255, 255}});
    for (double softness : {6.0, 12.0, 20.0}) {
        SCOPED_TRACE(testing::Message() << "softness " << softness);
        const PeerShadowParams p{.softness = softness,
                                 .opacity = 1.0,
                                 .shadowOnly = true,
                                 .outputWidth = 80,
                                 .outputHeight = 40};
        RgbaImage out;
        ASSERT_TRUE(renderPeerShadow(layer, p, out));
        const double sigma = softness / 6.0;
        for (int32_t n = 0; n < 4; ++n) {
            const double d = n + 0.5; // pixel 39 - n lies d outside the edge at 39.5
            const double outside = 255.0 * 0.5 * std::erfc(d / sigma / std::sqrt(2.0));
            SCOPED_TRACE(testing::Message() << d << " pixels from the edge");
            EXPECT_NEAR(out.pixel(39 - n, 20)[3], outside, 4.0);
            EXPECT_NEAR(out.pixel(40 + n, 20)[3], 255.0 - outside, 4.0);
        }
    }
}

struct PixelCase {
    const char* what;
    int32_t x, y; // in the output
    uint8_t r, g, b, a;
};

void expectPixels(const RgbaImage& out, std::initializer_list<PixelCase> cases, int colourSlack) {
    for (const PixelCase& c : cases) {
        SCOPED_TRACE(c.what);
        const uint8_t* p = out.pixel(c.x, c.y);
        EXPECT_NEAR(p[0], c.r, colourSlack);
        EXPECT_NEAR(p[1], c.g, colourSlack);
        EXPECT_NEAR(p[2], c.b, colourSlack);
        EXPECT_EQ(p[3], c.a);
    }
}

// Without projection or blur each shadow pixel comes from the layer pixel straight above it, so
// the finishing arithmetic shows exactly. Output origin (5, 4).
PeerShadowParams straightDown(bool glass, bool shadowOnly) {
    return PeerShadowParams{.opacity = 0.5,
                            .glassEdge = glass,
                            .colorInfluence = 1.0,
                            .shadowOnly = shadowOnly,
                            .resizeLayer = true,
                            .outputWidth = 40,
                            .outputHeight = 20,
                            .originX = 5,
                            .originY = 4};
}

const RgbaImage& threeBlocks() {
    static const RgbaImage layer = layerWith(30, 10,
                                             {{0, 0, 10, 10, 200, 100, 0, 255},
                                              {10, 0, 20, 10, 10, 250, 30, 200},
                                              {20, 0, 30, 10, 200, 100, 0, 127}});
    return layer;
}

TEST(PeerShadow, RegularShadowTakesTheShadowColour) {
    PeerShadowParams p = straightDown(false, true);
    p.shadowColour = {20, 40, 60};
    RgbaImage out;
    ASSERT_TRUE(renderPeerShadow(threeBlocks(), p, out));
    expectPixels(out,
                 {{"under the opaque block", 10, 8, 20, 40, 60, 127},
                  {"under alpha 200", 20, 8, 20, 40, 60, 100},
                  {"under alpha 127", 30, 8, 20, 40, 60, 63},
                  {"beside the layer", 37, 8, 0, 0, 0, 0}},
                 0);
}

// Color Influence 100 %, black shadow: opaque parts cast the shadow colour, alpha 200 mixes,
// alpha 127 and below casts the layer's own colour. Premultiplied 8-bit colour may move a
// channel by one.
TEST(PeerShadow, GlassEdgeMixesInTheLayersColour) {
    RgbaImage out;
    ASSERT_TRUE(renderPeerShadow(threeBlocks(), straightDown(true, true), out));
    expectPixels(out,
                 {{"under the opaque block", 10, 8, 0, 0, 0, 127},
                  {"under alpha 200", 20, 8, 6, 169, 20, 100},
                  {"under alpha 127", 30, 8, 200, 100, 0, 63},
                  {"beside the layer", 37, 8, 0, 0, 0, 0}},
                 1);

    // No colour influence is the Regular shadow.
    PeerShadowParams none = straightDown(true, true);
    none.colorInfluence = 0;
    RgbaImage regular;
    ASSERT_TRUE(renderPeerShadow(threeBlocks(), none, out));
    ASSERT_TRUE(renderPeerShadow(threeBlocks(), straightDown(false, true), regular));
    EXPECT_EQ(out.rgba, regular.rgba);
}

// The layer laid over its own black shadow at the origin: opaque pixels unchanged, a
// half-transparent one over alpha 50 gives alpha 100 + 50 * 155 / 255 = 130.4 and red
// 200 * 100 / 130.4 = 153.4; the shadow below the layer shows beneath it.
TEST(PeerShadow, LayerIsLaidOverTheShadowAtTheOrigin) {
    const RgbaImage layer =
        layerWith(20, 10, {{0, 0, 10, 10, 200, 100, 0, 255}, {10, 0, 20, 10, 200, 100, 0, 100}});
    PeerShadowParams p = straightDown(false, false);
    p.projectionDistance = 0;
    RgbaImage out;
    ASSERT_TRUE(renderPeerShadow(layer, p, out));
    expectPixels(out,
                 {{"opaque", 9, 8, 200, 100, 0, 255},
                  {"half-transparent over its shadow", 19, 8, 153, 77, 0, 130},
                  {"outside the layer", 30, 8, 0, 0, 0, 0},
                  {"above the layer", 9, 2, 0, 0, 0, 0}},
                 0);
}

TEST(PeerShadow, ZeroOpacityLeavesTheLayerOrNothing) {
    const RgbaImage layer = makeReferenceLayer(96, 54);
    PeerShadowParams p{.lightX = 30,
                       .lightY = 20,
                       .projectionDistance = 30,
                       .softness = 10,
                       .opacity = 0,
                       .outputWidth = 96,
                       .outputHeight = 54};
    RgbaImage out;
    ASSERT_TRUE(renderPeerShadow(layer, p, out));
    EXPECT_EQ(out.rgba, layer.rgba);

    p.shadowOnly = true;
    ASSERT_TRUE(renderPeerShadow(layer, p, out));
    EXPECT_EQ(out.rgba, std::vector<uint8_t>(out.rgba.size(), 0));
}

// Scaled-down reference workload: every output pixel is written afresh, and OpenCV's threads
// change no byte.
TEST(PeerShadow, SameBytesAtOneThreadAndAllAndOverAnOldOutput) {
    const RgbaImage layer = makeReferenceLayer(384, 216);
    for (bool glass : {false, true}) {
        SCOPED_TRACE(glass ? "Glass Edge" : "Regular");
        const PeerShadowParams p{.lightX = 96,
                                 .lightY = 54,
                                 .projectionDistance = 30,
                                 .softness = 20,
                                 .opacity = 0.5,
                                 .glassEdge = glass,
                                 .colorInfluence = 1.0,
                                 .resizeLayer = true,
                                 .outputWidth = 580,
                                 .outputHeight = 335,
                                 .originX = 59,
                                 .originY = 39};
        setPeerThreads(0);
        RgbaImage all;
        ASSERT_TRUE(renderPeerShadow(layer, p, all));
        setPeerThreads(1);
        RgbaImage one = RgbaImage::blank(p.outputWidth, p.outputHeight);
        std::fill(one.rgba.begin(), one.rgba.end(), uint8_t(0xcd));
        ASSERT_TRUE(renderPeerShadow(layer, p, one));
        setPeerThreads(0);
        EXPECT_EQ(one.rgba, all.rgba);
    }
}

// A kept scratch holds the last call's images; whatever it holds (another mode, softness or
// size), a call through it gives the bytes of a call with none.
TEST(PeerShadow, AKeptScratchChangesNoByte) {
    const RgbaImage layer = makeReferenceLayer(128, 72);
    struct Step {
        bool glass;
        double softness;
        int32_t outputWidth;
    };
    const Step steps[] = {{false, 20, 194}, {true, 20, 194}, {false, 20, 194},
                          {false, 0, 194},  {true, 8, 200},  {true, 20, 194}};
    PeerScratch scratch;
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.glass ? "Glass Edge" : "Regular") + ", softness " +
                     std::to_string(step.softness));
        const PeerShadowParams p{.lightX = 32,
                                 .lightY = 18,
                                 .projectionDistance = 30,
                                 .softness = step.softness,
                                 .opacity = 0.5,
                                 .glassEdge = step.glass,
                                 .colorInfluence = 1.0,
                                 .resizeLayer = true,
                                 .outputWidth = step.outputWidth,
                                 .outputHeight = 110,
                                 .originX = 20,
                                 .originY = 13};
        RgbaImage fresh, kept;
        ASSERT_TRUE(renderPeerShadow(layer, p, fresh));
        ASSERT_TRUE(renderPeerShadow(layer, p, kept, nullptr, &scratch));
        EXPECT_EQ(kept.rgba, fresh.rgba);
    }
}

TEST(PeerShadow, RefusesEmptyInputs) {
    RgbaImage out = RgbaImage::blank(4, 4);
    const RgbaImage layer = makeReferenceLayer(8, 8);
    EXPECT_FALSE(
        renderPeerShadow(RgbaImage{}, PeerShadowParams{.outputWidth = 8, .outputHeight = 8}, out));
    EXPECT_FALSE(renderPeerShadow(layer, PeerShadowParams{}, out));
    EXPECT_EQ(out.width, 4);
}

} // namespace
} // namespace obs::bench
