// The service tables handed to every call.
#include "state.h"

namespace obs::minihost::detail {

namespace {

// Constant, so after relocation they sit in read-only memory: an effect that writes into the
// host's tables faults at once instead of corrupting every later call.
const HostUtilities kUtilities{
    sizeof(HostUtilities), &newHandle,      &disposeHandle, &formatString,
    &copyString,           &fill,           &copy,          &newWorld,
    &disposeWorld,         &subpixelSample, &iterate,       &transferRect,
    &getCallbackAddr,
};

const SuiteBroker kBroker{sizeof(SuiteBroker), &acquireSuite, &releaseSuite};

} // namespace

HostInteraction interactionTable() {
    return HostInteraction{sizeof(HostInteraction), &addParam, &registerStrings, &getString,
                           &releaseStrings};
}

// EffectInput holds non-const pointers, but the effect only reads through them.
HostUtilities* utilitiesTable() {
    return const_cast<HostUtilities*>(&kUtilities);
}
SuiteBroker* brokerTable() {
    return const_cast<SuiteBroker*>(&kBroker);
}

} // namespace obs::minihost::detail
