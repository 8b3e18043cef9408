// Injected faults: a chosen service call fails with a chosen code.
#pragma once

#include <cstdint>

#include "abi/interface.h"
#include "minihost/conduct.h"

namespace obs::minihost {

// Make the nth call (counted from 1) of `service` fail with `code`; Service::Count means the
// nth call of any service, counted across services. A failing call touches nothing and answers
// `code` (null for newHandle and getString).
struct FaultPlan {
    Service service = Service::Count;
    uint64_t nth = 1;
    int32_t code = ErrOutOfMemory;
};

} // namespace obs::minihost
