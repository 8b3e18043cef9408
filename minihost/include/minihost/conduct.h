// The services by name, and what the host finds about the effect's conduct: slips (a service
// called outside its commands or thread), leaks (something held too long) and what is held now.
#pragma once

#include <cstdint>
#include <string>

#include "abi/service_rules.h"

namespace obs::minihost {

// The services, numbered as the interface numbers them.
using Service = ::ServiceId;
const char* serviceName(Service s); // "addParam", "fill", ...

// No command: a service called while no FilterMain call of this instance runs on the thread.
inline constexpr uint32_t kNoCommand = 0xFFFFFFFFu;

// A service called outside the commands (or the thread) that may call it.
struct Slip {
    Service service = Service::Count;
    uint32_t command = kNoCommand;
    std::string what;
};

// Something still held when it should not be.
struct Leak {
    enum class Kind { Handle, World, StringTable, Suite } kind = Kind::Handle;
    uint32_t command = kNoCommand; // the command after which it was found
    std::string what;
};

struct Held {
    int64_t handles = 0;
    int64_t worlds = 0;
    int64_t stringTables = 0;
    int64_t suites = 0;
    uint64_t bytes = 0; // of live handles and worlds
};

} // namespace obs::minihost
