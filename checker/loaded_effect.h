// An effect loaded for one check: its library, one instance and the layer it renders, with
// commands run through the host's raw entry and the conduct problems the host noticed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "minihost/host.h"

namespace obs::checker::detail {

// The layer the checks render: a soft-edged disc of varying colour, so that the shadow has
// opaque, semi-transparent and empty parts.
minihost::Image makeLayer(int32_t width, int32_t height);

struct LoadedEffect {
    minihost::LibraryPtr library;
    minihost::InstancePtr instance;
    minihost::Image layer;
};

// Loads the library and creates one instance (not yet set up). Empty on success, else why not.
std::string loadEffect(const std::string& path, LoadedEffect& fx,
                       minihost::InstanceOptions options = {}, int32_t layerWidth = 23,
                       int32_t layerHeight = 17);

// GlobalSetup and ParamsSetup of a loaded effect. Empty on success, else why not.
std::string setUp(LoadedEffect& fx);

// loadEffect, then setUp.
std::string startEffect(const std::string& path, LoadedEffect& fx,
                        minihost::InstanceOptions options = {});

// One command through the raw entry, with what the effect left in its output record.
struct Run {
    int32_t code = 0;
    uint32_t outFlags = 0;
    std::string message;
    minihost::Image output; // Render only
};

// Runs `command`. For Render: FrameSetup first (its size and origin), an output of that size,
// then Render with that origin. `tweak` may change the records just before the call, and
// `beforeCall` runs right before it (after FrameSetup), e.g. to set faults.
Run runCommand(minihost::Instance& inst, HostCommand command, const minihost::Image* layer,
               const std::function<void(minihost::CallRecords&)>& tweak = {},
               const std::function<void()>& beforeCall = {});

// Leaks and slips found so far, as one text (empty when there are none); clears both lists.
std::string conductProblems(minihost::Instance& inst);

} // namespace obs::checker::detail
