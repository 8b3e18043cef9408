// Arbitrary bytes as an image file: decoded with the limits checked first, then rendered.
// PNG inputs are decoded a second time with their chunk checksums made right.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include <zlib.h>

#include "fuzz/fuzz_host.h"
#include "imageio/imageio.h"
#include "obscurandelle/param_index.h"

namespace {

// The PNG reader refuses a chunk whose checksum is wrong, and almost every mutation makes one
// wrong: the same bytes with each whole chunk's checksum made right reach the decoder itself.
// Empty when the bytes are no PNG or nothing changes.
std::vector<uint8_t> withPngChecksums(std::span<const uint8_t> in) {
    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (in.size() < 8 || std::memcmp(in.data(), signature, 8) != 0) {
        return {};
    }
    std::vector<uint8_t> out(in.begin(), in.end());
    bool changed = false;
    for (size_t at = 8; at + 12 <= out.size();) {
        const size_t length = size_t(out[at]) << 24 | size_t(out[at + 1]) << 16 |
                              size_t(out[at + 2]) << 8 | out[at + 3];
        if (length > out.size() - at - 12) {
            break;
        }
        const uint32_t crc = uint32_t(::crc32(0, &out[at + 4], uInt(length + 4)));
        uint8_t* stored = &out[at + 8 + length];
        for (int k = 0; k < 4; ++k) {
            const uint8_t b = uint8_t(crc >> (24 - 8 * k));
            changed |= stored[k] != b;
            stored[k] = b;
        }
        at += 12 + length;
    }
    return changed ? out : std::vector<uint8_t>{};
}

void decodeAndRender(std::span<const uint8_t> bytes) {
    obs::minihost::Limits limits = fuzzhost::smallLimits();
    limits.maxSide = 256;
    auto layer = obs::imageio::decodeImage(bytes, limits);
    if (!layer) {
        return;
    }
    const obs::minihost::Image& img = layer->image;
    if (img.empty() || img.width() > limits.maxSide || img.height() > limits.maxSide) {
        std::abort(); // a decoded layer beyond the limits it was given
    }
    if (int64_t(img.width()) * img.height() > 64 * 64) {
        return; // rendering large layers only slows the search down
    }
    obs::minihost::Instance& inst = fuzzhost::instance();
    inst.params().resetToDefaults();
    inst.params().setSlider(ParamSoftness, 4.0);
    obs::minihost::RenderRequest r;
    r.layer = &img;
    inst.render(r);
    fuzzhost::abortOnMisconduct(inst, "render of a decoded layer");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    decodeAndRender(bytes);
    if (const std::vector<uint8_t> fixed = withPngChecksums(bytes); !fixed.empty()) {
        decodeAndRender(fixed);
    }
    return 0;
}
