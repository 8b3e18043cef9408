/*
 * Compares streamPass output byte by byte with values worked out directly from the layer and the
 * origin, at one and at four threads, and checks that spans shorter than the geometry needs are
 * refused. The geometry alone says how the flat buffers are read: four bytes a pixel, rows packed
 * without padding.
 */
#include "bench/peer/bandwidth.h"

#include <vector>

#include <gtest/gtest.h>

namespace obs::bench {
namespace {

// The pass must leave exactly the layer at the origin and zeros elsewhere, clipped at any
// origin, at one thread and at several.
TEST(StreamPass, LeavesTheLayerAtTheOriginAndZerosElsewhere) {
    // With a 16 x 9 layer in a 50 x 36 output, origin (-4, -3) leaves 12 x 6 pixels visible and
    // (40, 30) leaves 10 x 6.
    const struct {
        const char* what;
        int32_t originX, originY;
    } cases[] = {
        {"inside", 7, 5},
        {"at the corner", 0, 0},
        {"cut at top left", -4, -3},
        {"cut at bottom right", 40, 30},
        {"wholly outside", 60, 10},
    };
    const int32_t lw = 16, lh = 9, ow = 50, oh = 36;
    std::vector<uint8_t> layer(size_t(lw) * lh * 4);
    for (size_t i = 0; i < layer.size(); ++i) {
        // Values run from 1 to 251, so no layer byte can pass for the zeros around it.
        layer[i] = uint8_t(1 + i % 251);
    }
    for (const auto& c : cases) {
        for (int threads : {1, 4}) {
            SCOPED_TRACE(testing::Message() << c.what << ", " << threads << " threads");
            const StreamGeometry g{lw, lh, ow, oh, c.originX, c.originY};
            // A nonzero fill exposes any zero the pass fails to write.
            std::vector<uint8_t> out(size_t(ow) * oh * 4, 0xee);
            ASSERT_TRUE(streamPass(layer, out, g, threads));
            for (int32_t y = 0; y < oh; ++y) {
                for (int32_t x = 0; x < ow; ++x) {
                    const int32_t lx = x - c.originX, ly = y - c.originY;
                    const bool inLayer = lx >= 0 && lx < lw && ly >= 0 && ly < lh;
                    for (int ch = 0; ch < 4; ++ch) {
                        const uint8_t want =
                            inLayer ? layer[(size_t(ly) * lw + lx) * 4 + ch] : uint8_t(0);
                        ASSERT_EQ(out[(size_t(y) * ow + x) * 4 + ch], want)
                            << "at " << x << ", " << y;
                    }
                }
            }
        }
    }
}

TEST(StreamPass, RefusesBuffersTooSmall) {
    const StreamGeometry g{4, 4, 8, 8, 0, 0};
    std::vector<uint8_t> layer(4 * 4 * 4), out(8 * 8 * 4);
    EXPECT_FALSE(streamPass(std::span(layer).first(10), out, g, 1));
    EXPECT_FALSE(streamPass(layer, std::span(out).first(8 * 8 * 4 - 1), g, 1));
    // The layer's 64 bytes and the output's 256 count once each: 320.
    EXPECT_DOUBLE_EQ(streamBytes(g), 4 * 4 * 4 + 8 * 8 * 4);
}

} // namespace
} // namespace obs::bench
