/*
 * Routes a host command to its handler: FilterMain uses the command value as an index into
 * kHandlers, checks the records that command needs, and returns the handler's result unchanged.
 * The small Do functions adapt effect functions with shorter parameter lists to the one shape the
 * table holds.
 */
#include "effect/geometry.h"
#include "effect/params.h"
#include "effect/render.h"
#include "host/dispatch.h"

namespace {

int32_t DoNothing(EffectInput*, EffectOutput*, ParamRecord*[], LayerImage*) {
    return ErrNone;
}

int32_t DoParamsSetup(EffectInput* in, EffectOutput* out, ParamRecord*[], LayerImage*) {
    return ParamsSetup(in, out);
}

int32_t DoFrameSetup(EffectInput* in, EffectOutput* out, ParamRecord* params[], LayerImage*) {
    return FrameSetup(in, out, params);
}

// Serves commands 13 and 14 alike; the effect function is not told which one arrived.
int32_t DoUpdateUi(EffectInput* in, EffectOutput* out, ParamRecord* params[], LayerImage*) {
    return UpdateColorInfluenceUi(in, out, params);
}

// Indexed by the command value; commands without a handler do nothing.
constexpr CommandHandler kHandlers[15] = {
    HandleAbout,         // 0  About
    HandleGlobalSetup,   // 1  GlobalSetup
    DoNothing,           // 2
    HandleGlobalSetdown, // 3  GlobalSetdown
    DoParamsSetup,       // 4  ParamsSetup
    DoNothing,           // 5
    DoNothing,           // 6
    DoNothing,           // 7
    DoNothing,           // 8
    DoNothing,           // 9
    DoFrameSetup,        // 10 FrameSetup
    Render,              // 11 Render
    DoNothing,           // 12
    DoUpdateUi,          // 13 UserChangedParam
    DoUpdateUi,          // 14 UpdateParamsUi
};

// The commands that read parameter values need every record of the array.
bool ReadsParams(uint32_t cmd) {
    // ParamsSetup is not listed because its adapter ignores the array, so a null one is accepted
    // there.
    return cmd == static_cast<uint32_t>(HostCommand::FrameSetup) ||
           cmd == static_cast<uint32_t>(HostCommand::Render) ||
           cmd == static_cast<uint32_t>(HostCommand::UserChangedParam) ||
           cmd == static_cast<uint32_t>(HostCommand::UpdateParamsUi);
}

bool HasAllParams(ParamRecord* params[]) {
    if (params == nullptr) {
        return false;
    }
    // The array must have at least ParamCount entries; a shorter one cannot be detected here.
    for (int32_t i = 0; i < ParamCount; ++i) {
        if (params[i] == nullptr) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int32_t FilterMain(HostCommand cmd, EffectInput* in, EffectOutput* out,
                              ParamRecord* params[], LayerImage* output) {
    const uint32_t index = static_cast<uint32_t>(cmd);
    // The range test must come first, as it guards the table read. Unhandled commands leave before
    // the record checks: command 12 with null records gives ErrNone, while command 11 with a null
    // output gives ErrBadCallbackParam.
    if (index > 14 || kHandlers[index] == DoNothing) {
        return ErrNone;
    }
    // A host never sends these without its records; refusing beats dereferencing null.
    if (in == nullptr || out == nullptr || in->utilities == nullptr ||
        (ReadsParams(index) && !HasAllParams(params)) ||
        (index == static_cast<uint32_t>(HostCommand::Render) && output == nullptr)) {
        return ErrBadCallbackParam;
    }
    // Handlers rely on the checks above and use in, out and in->utilities without testing them.
    return kHandlers[index](in, out, params, output);
}
