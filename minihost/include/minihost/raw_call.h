// The records of one raw FilterMain call, as the caller may change them before the call.
#pragma once

#include <cstdint>
#include <vector>

#include "abi/interface.h"

namespace obs::minihost {

// Records for the raw entry. prepareRecords() fills them as the host would; the caller may
// change anything before rawCall().
class Image;

struct CallRecords {
    EffectInput in{};
    EffectOutput out{};
    std::vector<ParamRecord> params{}; // the input layer, then one per defined parameter
    std::vector<bool> nullParam{};     // as long as params; true: that entry is passed as null
    LayerImage output{};
    bool passParams = true; // false: FilterMain gets a null params array
    bool passOutput = true; // false: FilterMain gets a null output
    // Render: only this part of the output is made; fill, iterate and transferRect on the output
    // leave the rest as it is. Null: all of it.
    const Rect* outputArea = nullptr;
    // Render: where the output is copied as it stands just before the layer is first laid on it
    // (transferRect or copy from the layer onto the output), the shadow alone. Null: not kept.
    Image* shadow = nullptr;
};

// Placed in in.effectRef by prepareRecords; rawCall replaces it with the call's own reference.
inline void* const kAutoEffectRef = reinterpret_cast<void*>(uintptr_t(1));

} // namespace obs::minihost
