// A render request and its result, and the layer at a render's scale.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "abi/interface.h"
#include "minihost/conduct.h"
#include "minihost/image.h"
#include "minihost/limits.h"
#include "minihost/status.h"

namespace obs::minihost {

struct Progress {
    enum class Phase { Blur, Iterate } phase = Phase::Iterate;
    int64_t done = 0;  // BlurStage units for Blur, progressBase..progressFinal for Iterate
    int64_t total = 0; // BlurStage total, or progressFinal
};

struct RenderScale {
    Rational x{1, 1};
    Rational y{1, 1};
};

// The layer as a render at `scale` sees it: each side round(side * m / n), at least 1 pixel,
// resampled by area averaging; at full scale a copy. Scales outside (0, 1] are refused.
Result<Image> scaleLayer(const Image& layer, RenderScale scale, const Limits& limits = {});
// A layer's side at the scale `r`, as the host scales it: rounded to nearest, at least 1.
int32_t scaledSide(int32_t side, Rational r);

struct RenderRequest {
    const Image* layer = nullptr; // the layer at full scale
    RenderScale scale{};          // each axis num/den in (0, 1]
    int threads = 0;              // 0: the instance's pool; else a pool of that many threads
    const std::atomic<bool>* interrupt = nullptr;    // true: iterate and blur answer ErrInterrupted
    std::function<void(const Progress&)> progress{}; // on the thread that called render()
    int32_t quality = 0;
    int32_t field = 0;
    // Only this part of the output, in pixels of the render's scale with the layer's top-left
    // corner at 0,0 (the output's own place is known only once the effect sized it): the effect
    // runs as for the whole output, and the services it draws with make only this part, each of
    // its pixels exactly as in the whole render. Unset: the whole output.
    std::optional<Rect> area{};
    // Keep RenderResult::shadow: the output as it stood when the layer was first laid on it.
    bool keepShadow = false;
};

struct RenderResult {
    Status status{}; // the effect's code and message, or the host's refusal
    Image output{};
    int32_t originX = 0; // the layer's top-left corner in the output
    int32_t originY = 0;
    // With RenderRequest::area: `output` is the part of the whole output at `area` (within it,
    // perhaps empty); the whole output is fullWidth x fullHeight. Else the whole output.
    Rect area{};
    int32_t fullWidth = 0;
    int32_t fullHeight = 0;
    std::vector<Leak> leaks{}; // what FrameSetup or Render left behind (reclaimed by the host)
    // With RenderRequest::keepShadow (whole outputs only): the output just before the layer first
    // went onto it (by transferRect or copy), the shadow alone; none when the layer never did
    // (Shadow Only), so `output` is the shadow.
    std::optional<Image> shadow{};
};

} // namespace obs::minihost
