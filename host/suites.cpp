/*
 * Wraps the broker's acquire and release calls so that both report failure alike: a display flag,
 * a message in returnMessage and ErrBadCallbackParam.
 */
#include "host/dispatch.h"

int32_t AcquireSuiteOrReport(EffectInput* in, EffectOutput* out, const char* suiteName,
                             int32_t suiteVersion, const char* message, const void** suiteOut) {
    if (in->suiteBroker != nullptr) {
        // Success is a table handed back; the call's own code says nothing more.
        in->suiteBroker->acquireSuite(suiteName, suiteVersion, suiteOut);
        // The caller must pass *suiteOut in as null, or a stale pointer left by a failed call
        // would count as success.
        if (*suiteOut != nullptr) {
            return ErrNone;
        }
    }
    out->outFlags |= OutFlagDisplayErrorMessage;
    FormatReturnMessage(in->utilities, out->returnMessage,
                        message != nullptr ? message : "Not able to acquire VexoFX Suite.");
    return ErrBadCallbackParam;
}

int32_t ReleaseSuiteOrReport(EffectInput* in, EffectOutput* out, const char* suiteName,
                             int32_t suiteVersion, const char* message) {
    // Having a broker is the only condition for success; the outcome of releaseSuite is not
    // examined.
    if (in->suiteBroker != nullptr) {
        in->suiteBroker->releaseSuite(suiteName, suiteVersion);
        return ErrNone;
    }
    out->outFlags |= OutFlagDisplayErrorMessage;
    FormatReturnMessage(in->utilities, out->returnMessage,
                        message != nullptr ? message : "Not able to release VexoFX Suite.");
    return ErrBadCallbackParam;
}
