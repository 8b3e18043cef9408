// The render pipeline: clear, optional blurred copy of the layer, per-pixel shadow, and the
// layer composited in front.
#pragma once

#include "abi/interface.h"

// Handler of Render. Returns ErrNone, or the code of the first drawing step that failed; every
// image it creates is given back on every path.
int32_t Render(EffectInput* in, EffectOutput* out, ParamRecord* params[], LayerImage* output);

// Progress marks of the two blur passes.
inline constexpr BlurStage kHorizontalBlurStage = {33, 45, 99};
inline constexpr BlurStage kVerticalBlurStage = {45, 66, 99};
