// The two functions an effect library exports, with C linkage and by these names.
#pragma once

#include <stdint.h>

#include "abi/params.h"
#include "abi/records.h"
#include "abi/services.h"

#if defined(OBSCURANDELLE_BUILDING_EFFECT)
#define EFFECT_EXPORT __attribute__((visibility("default")))
#else
#define EFFECT_EXPORT
#endif

// The host's registration callback: announces one effect. The texts are valid only during the
// call; the host copies what it keeps. Returns 0 when the host accepts the effect.
//   registrationRef  the host's own pointer, handed back unchanged
//   nameKey          display name, key-with-default text
//   matchName        identifying name, plain text
//   categoryKey      category, key-with-default text
//   entryPointName   exported name of the command entry
//   kind             four-character kind code, first character in the most significant byte
//   versionMajor, versionMinor   interface version the effect was built for (13, 28)
//   reservedInfo     0
typedef int32_t (*RegisterEffectFn)(void* registrationRef, const char* nameKey,
                                    const char* matchName, const char* categoryKey,
                                    const char* entryPointName, int32_t kind, int32_t versionMajor,
                                    int32_t versionMinor, int32_t reservedInfo);

// Kind code "eFKT": an effect.
enum : int32_t { EffectKindEffect = 0x65464B54 };

// The interface version an effect announces in registerEffect. A host refuses another major
// version; a newer minor version only adds at the ends of tables.
enum : int32_t {
    InterfaceVersionMajor = 13,
    InterfaceVersionMinor = 28,
};

typedef int32_t (*PluginDataEntryFn)(void* registrationRef, RegisterEffectFn registerEffect);

// `params` holds paramCount entries (as ParamsSetup reported it): the input layer, then the
// effect's parameters.
typedef int32_t (*FilterMainFn)(HostCommand cmd, EffectInput* in, EffectOutput* out,
                                ParamRecord* params[], LayerImage* output);

extern "C" {
EFFECT_EXPORT int32_t PluginDataEntryFunction(void* registrationRef,
                                              RegisterEffectFn registerEffect);
EFFECT_EXPORT int32_t FilterMain(HostCommand cmd, EffectInput* in, EffectOutput* out,
                                 ParamRecord* params[], LayerImage* output);
}
