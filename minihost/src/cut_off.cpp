/*
 * Tells whether an effect's output reaches its own border by comparing the outermost rows and
 * columns with the untouched layer, placed at the given origin. One differing pixel is enough; the
 * interior is not looked at.
 */
#include "minihost/cut_off.h"

#include <cstdlib>

namespace obs::minihost {

bool shadowCutOff(const Image& output, const Image* layer, int32_t originX, int32_t originY) {
    const int32_t w = output.width(), h = output.height();
    auto differs = [&](int32_t x, int32_t y) {
        const Pixel8 o = output.at(x, y);
        Pixel8 l{};
        // With originX 10, output column 10 is layer column 0, and column 9 lies outside the layer
        // and counts as transparent.
        const int32_t lx = x - originX, ly = y - originY;
        if (layer != nullptr && lx >= 0 && ly >= 0 && lx < layer->width() && ly < layer->height()) {
            l = layer->at(lx, ly);
        }
        // Rounding in the host's compositing moves a channel by at most a step or two.
        constexpr int kTolerance = 2;
        if (std::abs(int(o.alpha) - int(l.alpha)) > kTolerance) {
            return true;
        }
        // Colour under zero alpha is invisible, so it is ignored.
        return o.alpha != 0 && (std::abs(int(o.red) - int(l.red)) > kTolerance ||
                                std::abs(int(o.green) - int(l.green)) > kTolerance ||
                                std::abs(int(o.blue) - int(l.blue)) > kTolerance);
    };
    for (int32_t x = 0; x < w; ++x) {
        if (differs(x, 0) || differs(x, h - 1)) {
            return true;
        }
    }
    for (int32_t y = 0; y < h; ++y) {
        if (differs(0, y) || differs(w - 1, y)) {
            return true;
        }
    }
    return false;
}

} // namespace obs::minihost
