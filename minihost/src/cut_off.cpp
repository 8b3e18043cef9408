/*
 * Finds the sides of an output image where something was drawn right up to the border. Each border
 * pixel is compared with the layer pixel at the same place, and a side counts as soon as one of
 * its pixels differs. The sides travel as a set of bits, which can be reduced to yes or no or put
 * into words.
 */
#include "minihost/cut_off.h"

#include <cstdlib>
#include <utility>
#include <vector>

namespace obs::minihost {

uint8_t cutOffEdges(const Image& output, const Image* layer, int32_t originX, int32_t originY) {
    const int32_t w = output.width(), h = output.height();
    auto differs = [&](int32_t x, int32_t y) {
        const Pixel8 o = output.at(x, y);
        Pixel8 l{};
        // With originX 10, output column 10 is layer column 0; columns 0 to 9 lie outside the
        // layer and are compared with Pixel8{}.
        const int32_t lx = x - originX, ly = y - originY;
        if (layer != nullptr && lx >= 0 && ly >= 0 && lx < layer->width() && ly < layer->height()) {
            l = layer->at(lx, ly);
        }
        // Rounding in the host's compositing moves a channel by at most a step or two.
        constexpr int kTolerance = 2;
        if (std::abs(int(o.alpha) - int(l.alpha)) > kTolerance) {
            return true;
        }
        // Colour under zero alpha is invisible, so it does not count as a difference.
        return o.alpha != 0 && (std::abs(int(o.red) - int(l.red)) > kTolerance ||
                                std::abs(int(o.green) - int(l.green)) > kTolerance ||
                                std::abs(int(o.blue) - int(l.blue)) > kTolerance);
    };
    uint8_t edges = 0;
    for (int32_t x = 0; x < w; ++x) {
        edges |= differs(x, 0) ? CutTop : 0;
        edges |= differs(x, h - 1) ? CutBottom : 0;
    }
    for (int32_t y = 0; y < h; ++y) {
        edges |= differs(0, y) ? CutLeft : 0;
        edges |= differs(w - 1, y) ? CutRight : 0;
    }
    return edges;
}

bool shadowCutOff(const Image& output, const Image* layer, int32_t originX, int32_t originY) {
    return cutOffEdges(output, layer, originX, originY) != 0;
}

std::string cutEdgeNames(uint8_t edges) {
    std::vector<const char*> names;
    for (const auto& [bit, name] : {std::pair{CutTop, "top"}, std::pair{CutBottom, "bottom"},
                                    std::pair{CutLeft, "left"}, std::pair{CutRight, "right"}}) {
        if ((edges & bit) != 0) {
            names.push_back(name);
        }
    }
    std::string text = "the ";
    for (size_t i = 0; i < names.size(); ++i) {
        // Three names give "top, bottom and left".
        text += i == 0 ? "" : i + 1 == names.size() ? " and " : ", ";
        text += names[i];
    }
    return text + (names.size() > 1 ? " edges" : " edge");
}

} // namespace obs::minihost
