/*
 * Gathers a reader's linear float samples and their range, and turns linear pixels back into a
 * file's space or 8-bit sRGB. Workers call put with a range of their own and merge it through add,
 * which takes the mutex; the pixel writes take no lock, so two threads must not put the same
 * pixel. A reader calls into last, since it moves the linear image out.
 */
#include "deep_samples.h"

#include <cmath>

namespace obs::imageio::detail {

DeepSamples::DeepSamples(bool keep, Depth depth, int32_t width, int32_t height)
    : deep_(depth != Depth::Uint8) {
    if (keep && deep_) {
        linear_ = std::make_shared<LinearImage>(LinearImage::sized(width, height));
    }
}

void DeepSamples::put(int32_t x, int32_t y, const float file[3], float alpha, const float srgb[3],
                      const Colour& colour, SampleRange& range) {
    if (!deep_) {
        return;
    }
    // The range takes the file's values before any conversion or clamp, and takes them even when
    // no linear image is kept.
    for (int c = 0; c < 3; ++c) {
        range.add(file[c]);
    }
    range.add(alpha);
    if (!linear_) {
        return;
    }
    float* d = linear_->row(y) + size_t(x) * 4;
    for (int c = 0; c < 3; ++c) {
        // The config's own conversion reaches sRGB only; from there the curve is the standard one.
        d[c] = colour.from          ? convertSample(file[c], *colour.from, Curve::Linear)
               : colour.sceneLinear ? file[c]
                                    : convertSample(srgb[c], Curve::Srgb, Curve::Linear);
    }
    d[3] = std::clamp(alpha, 0.0f, 1.0f);
}

void DeepSamples::add(const SampleRange& part) {
    std::lock_guard<std::mutex> lock(mutex_);
    range_.add(part);
}

void DeepSamples::into(Layer& layer) {
    layer.linear = std::move(linear_);
    layer.range = range_;
}

void fromLinear(const Colour& colour, float rgb[3]) {
    // A known curve goes straight from linear; otherwise the samples become sRGB first, because
    // colour.apply starts from sRGB.
    if (colour.to) {
        for (int c = 0; c < 3; ++c) {
            rgb[c] = convertSample(rgb[c], Curve::Linear, *colour.to);
        }
        return;
    }
    if (colour.sceneLinear) {
        return;
    }
    for (int c = 0; c < 3; ++c) {
        rgb[c] = convertSample(rgb[c], Curve::Linear, Curve::Srgb);
    }
    colour.apply(rgb);
}

minihost::Result<minihost::Image> toWorking(const LinearImage& linear,
                                            const minihost::Limits& limits) {
    auto made = minihost::Image::create(linear.width, linear.height, limits);
    if (!made) {
        return made.status();
    }
    const auto byte = [](float v) {
        // NaN is replaced first because std::clamp would pass it on to lround; 0.5 gives 127.5 and
        // so 128.
        return uint8_t(std::lround(std::clamp(std::isnan(v) ? 0.0f : v, 0.0f, 1.0f) * 255.0f));
    };
    for (int32_t y = 0; y < linear.height; ++y) {
        const float* s = linear.row(y);
        Pixel8* d = made->row(y);
        for (int32_t x = 0; x < linear.width; ++x, s += 4) {
            d[x] = Pixel8{byte(s[3]), byte(convertSample(s[0], Curve::Linear, Curve::Srgb)),
                          byte(convertSample(s[1], Curve::Linear, Curve::Srgb)),
                          byte(convertSample(s[2], Curve::Linear, Curve::Srgb))};
        }
    }
    return made;
}

} // namespace obs::imageio::detail
