// The keyframed values a frame renders with, as -v and the dry run show them: only those that
// differ from the frame before, so a long sequence reads as the list of its changes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/options.h"
#include "minihost/host.h"

namespace obs::cli {

class ShownValues {
public:
    // " with --opacity 42% --render glass-edge": each keyframed value of `tracks` at `frame`
    // (the layer `width` x `height` at full resolution) whose text differs from the one the
    // previous call showed; all of them on the first call; empty when none changed. Called in
    // frame order.
    std::string changes(const std::vector<Track>& tracks, const minihost::ParamStore& params,
                        int64_t frame, int32_t width, int32_t height);

private:
    std::vector<std::string> shown_; // by track, "" before the first frame
};

} // namespace obs::cli
