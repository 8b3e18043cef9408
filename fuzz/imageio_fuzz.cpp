// Arbitrary bytes as an image file: decoded with the limits checked first, then rendered.
#include <cstdint>
#include <span>

#include "fuzz/fuzz_host.h"
#include "imageio/imageio.h"
#include "obscurandelle/param_index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    obs::minihost::Limits limits = fuzzhost::smallLimits();
    limits.maxSide = 256;
    auto layer = obs::imageio::decodeImage(std::span<const uint8_t>(data, size), limits);
    if (!layer) {
        return 0;
    }
    const obs::minihost::Image& img = layer->image;
    if (img.empty() || img.width() > limits.maxSide || img.height() > limits.maxSide) {
        std::abort(); // a decoded layer beyond the limits it was given
    }
    if (int64_t(img.width()) * img.height() > 64 * 64) {
        return 0; // rendering large layers only slows the search down
    }
    obs::minihost::Instance& inst = fuzzhost::instance();
    inst.params().resetToDefaults();
    inst.params().setSlider(ParamSoftness, 4.0);
    obs::minihost::RenderRequest r;
    r.layer = &img;
    inst.render(r);
    fuzzhost::abortOnMisconduct(inst, "render of a decoded layer");
    return 0;
}
