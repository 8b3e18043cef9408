// When and where each host service may be called, as one table a host reads: the commands and
// threads that the comments of services.h give each service. A test reads those comments and
// checks them against this table, so the two cannot drift.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "abi/records.h"

// The services, one per function a host hands out, in the order of kServiceRules.
enum class ServiceId : int32_t {
    AddParam,
    RegisterStrings,
    GetString,
    ReleaseStrings,
    NewHandle,
    DisposeHandle,
    FormatString,
    CopyString,
    Fill,
    Copy,
    NewWorld,
    DisposeWorld,
    SubpixelSample,
    Iterate,
    TransferRect,
    GetCallbackAddr,
    AcquireSuite,
    ReleaseSuite,
    UpdateParamUi,
    FastBlur,
    Count,
};

// "Command thread": the thread of the FilterMain call, outside any PixelFunction. "Any thread":
// also the threads on which iterate runs a PixelFunction.
enum class ServiceThreads : uint8_t {
    CommandThread,
    Any,
};

// A set of commands: bit (1 << command) for each HostCommand.
constexpr uint32_t commandBit(HostCommand c) {
    return uint32_t(1) << uint32_t(c);
}
inline constexpr uint32_t kAllCommands = 0xFFFFFFFFu;

struct ServiceRule {
    const char* name;     // as reports name it
    const char* declared; // the member or typedef of services.h that declares it
    uint32_t commands;
    ServiceThreads threads;
};

namespace service_rules {
inline constexpr uint32_t kUi =
    commandBit(HostCommand::UserChangedParam) | commandBit(HostCommand::UpdateParamsUi);
inline constexpr uint32_t kRender = commandBit(HostCommand::Render);
inline constexpr ServiceThreads kCommand = ServiceThreads::CommandThread;
inline constexpr ServiceThreads kAny = ServiceThreads::Any;
} // namespace service_rules

// Indexed by ServiceId.
inline constexpr ServiceRule kServiceRules[] = {
    {"addParam", "addParam", commandBit(HostCommand::ParamsSetup), service_rules::kCommand},
    {"registerStrings", "registerStrings", commandBit(HostCommand::GlobalSetup),
     service_rules::kCommand},
    {"getString", "getString",
     commandBit(HostCommand::About) | commandBit(HostCommand::GlobalSetup) |
         commandBit(HostCommand::ParamsSetup) | service_rules::kUi,
     service_rules::kCommand},
    {"releaseStrings", "releaseStrings",
     commandBit(HostCommand::GlobalSetup) | commandBit(HostCommand::GlobalSetdown),
     service_rules::kCommand},
    {"newHandle", "newHandle", kAllCommands, service_rules::kCommand},
    {"disposeHandle", "disposeHandle", kAllCommands, service_rules::kCommand},
    {"formatString", "formatString", kAllCommands, service_rules::kAny},
    {"copyString", "copyString", kAllCommands, service_rules::kAny},
    {"fill", "fill", service_rules::kRender, service_rules::kCommand},
    {"copy", "copy", service_rules::kRender, service_rules::kCommand},
    {"newWorld", "newWorld", service_rules::kRender, service_rules::kCommand},
    {"disposeWorld", "disposeWorld", service_rules::kRender, service_rules::kCommand},
    {"subpixelSample", "subpixelSample", service_rules::kRender, service_rules::kAny},
    {"iterate", "iterate", service_rules::kRender, service_rules::kCommand},
    {"transferRect", "transferRect", service_rules::kRender, service_rules::kCommand},
    {"getCallbackAddr", "getCallbackAddr", service_rules::kRender, service_rules::kCommand},
    {"acquireSuite", "acquireSuite", service_rules::kUi, service_rules::kCommand},
    {"releaseSuite", "releaseSuite", service_rules::kUi, service_rules::kCommand},
    {"updateParamUi", "updateParamUi", service_rules::kUi, service_rules::kCommand},
    {"fastBlur", "HostFastBlur", service_rules::kRender, service_rules::kCommand},
};
static_assert(sizeof(kServiceRules) / sizeof(kServiceRules[0]) == size_t(ServiceId::Count),
              "one rule for every service");

constexpr const ServiceRule& serviceRule(ServiceId s) {
    return kServiceRules[size_t(s)];
}
