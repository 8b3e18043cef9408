// Limits the host enforces on what the effect (and the caller) may ask for.
#pragma once

#include <cstdint>

namespace obs::minihost {

struct Limits {
    int32_t maxSide = 32768;                     // pixels, per side of any image
    uint64_t memoryCap = uint64_t(8) << 30;      // bytes of live images and handles per instance
    uint64_t maxHandleBytes = uint64_t(1) << 30; // one newHandle request
};

} // namespace obs::minihost
