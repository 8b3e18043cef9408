// Opt-in checking: call records, service times and hooks around iterate.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "minihost/conduct.h"

namespace obs::minihost {

// One argument of a recorded call: null, an integer, a real or a text. Images are texts naming
// their role ("output", "layer", "world#3", "unknown"), rectangles texts "{l,t,r,b}".
struct CallArg {
    std::string name;
    std::variant<std::monostate, int64_t, double, std::string> value;
};

struct CallRecord {
    Service service = Service::Count;
    uint32_t command = kNoCommand; // the FilterMain command it ran in
    std::vector<CallArg> args;
    int64_t result = 0; // the code returned (null results: 0 for null, 1 for a value)
    const CallArg* arg(std::string_view name) const;
};

// Wall time of one service call, from entry to return, for the services that answer with a code
// (all but newHandle, getString, copyString and subpixelSample; a sample's time is part of the
// iterate that calls it).
struct ServiceTime {
    Service service = Service::Count;
    uint64_t nanoseconds = 0;
};

// Called around each iterate on its command thread; a later measurement hooks in here.
struct IterateHooks {
    std::function<void()> onBegin{};
    std::function<void()> onEnd{};
};

} // namespace obs::minihost
