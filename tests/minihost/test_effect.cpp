// The test effect as a loadable library; TEST_EFFECT_VARIANT builds the faulty variants the
// loader must refuse.
#include "test_effect_core.h"

// Exports the entry points of one test library, with the variant fixed at compile time.
// PluginDataEntryFunction describes the effect through the host's callback, and FilterMain, the
// name given in that description, forwards each command to the shared core. A faulty variant
// changes one part of the registration and leaves the core alone.
#define EXPORT extern "C" __attribute__((visibility("default")))

#ifndef TEST_EFFECT_VARIANT
#define TEST_EFFECT_VARIANT 0
#endif

// The preprocessor can't see enumerators, so the #if below tests the literal 1; NoRegistration
// must keep that value.
enum {
    Good = 0,
    NoRegistration,
    Silent,
    WrongKind,
    Refuses,
    NoEntry,
    TwoEffects,
    WrongVersion,
    Many
};

#if TEST_EFFECT_VARIANT != 1 // NoRegistration
EXPORT int32_t PluginDataEntryFunction(void* ref, RegisterEffectFn reg) {
    switch (TEST_EFFECT_VARIANT) {
    case Silent:
        return 0;
    case WrongKind:
        return test_effect::announce(ref, reg, 0x65465858); // 'eFXX'
    case Refuses:
        return 7;
    case WrongVersion:
        return test_effect::announce(ref, reg, EffectKindEffect, "FilterMain",
                                     InterfaceVersionMajor + 1);
    case NoEntry:
        return test_effect::announce(ref, reg, EffectKindEffect, "MissingMain");
    case TwoEffects: {
        const int32_t rc = test_effect::announce(ref, reg);
        // The second effect is registered only after the first returned 0, and both share
        // FilterMain.
        return rc != 0 ? rc
                       : reg(ref, "$$$/Test/Second=Second", "TEST Second",
                             "$$$/Test/Category=Testing", "FilterMain", EffectKindEffect,
                             InterfaceVersionMajor, InterfaceVersionMinor, 0);
    }
    default:
        return test_effect::announce(ref, reg);
    }
}
#endif

EXPORT int32_t FilterMain(HostCommand cmd, EffectInput* in, EffectOutput* out,
                          ParamRecord* params[], LayerImage* output) {
    return test_effect::filterMain(cmd, in, out, params, output);
}
