// Limits the host enforces on what the effect (and the caller) may ask for.
#pragma once

#include <cstdint>

namespace obs::minihost {

// Half of the machine's memory, at least 1 GiB and at most 8 GiB.
uint64_t machineMemoryBudget();

struct Limits {
    int32_t maxSide = 32768; // pixels, per side of a layer and of an output at full scale
    // Pixels a work image (newWorld) may have beyond maxSide a side: room for a layer of maxSide
    // with a margin all round, such as the one a blur spreads into.
    int32_t workMargin = 2048;
    uint64_t memoryCap = machineMemoryBudget();  // bytes of live images and handles per instance
    uint64_t maxHandleBytes = uint64_t(1) << 30; // one newHandle request
};

} // namespace obs::minihost
