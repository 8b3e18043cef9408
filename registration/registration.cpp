/*
 * Announces the library's one effect to the host. The host calls the exported entry point with a
 * callback; the code fills a descriptor on the stack, passes its texts and version numbers to that
 * callback and returns the callback's result.
 */
#include <string.h>

#include "abi/interface.h"

namespace {

constexpr size_t kTextBytes = 96;

// One effect as announced to the host; it owns its texts.
struct EffectDescriptor {
    char nameKey[kTextBytes];
    char matchName[kTextBytes];
    char categoryKey[kTextBytes];
    char entryPointName[kTextBytes];
    int32_t reservedInfo;
};

// N counts the terminating null, so "FilterMain" copies 11 bytes and a text that is too long fails
// to compile. Bytes after the null are not written.
template <size_t N> void SetText(char (&dest)[kTextBytes], const char (&text)[N]) {
    static_assert(N <= kTextBytes, "descriptor texts are fixed and fit their fields");
    memcpy(dest, text, N);
}

void DescribeObscurandelle(EffectDescriptor& d) {
    SetText(d.nameKey, "$$$/Vexo/Effect/Name/Obscurandelle=Obscurandelle");
    SetText(d.matchName, "ZELM Obscurandelle");
    SetText(d.categoryKey, "$$$/Vantor/FiltersAndEffects/Category/Perspective=Perspective");
    SetText(d.entryPointName, "FilterMain");
    d.reservedInfo = 0;
}

} // namespace

extern "C" int32_t PluginDataEntryFunction(void* registrationRef, RegisterEffectFn registerEffect) {
    if (registerEffect == nullptr) {
        return ErrBadCallbackParam;
    }
    // The list lives on this call's frame and is gone when it returns.
    EffectDescriptor list[1];
    DescribeObscurandelle(list[0]);

    int32_t result = 0;
    for (const EffectDescriptor& d : list) {
        // The first nonzero result ends the announcements and goes back to the host unchanged.
        if (result != 0) {
            break;
        }
        result = registerEffect(registrationRef, d.nameKey, d.matchName, d.categoryKey,
                                d.entryPointName, EffectKindEffect, InterfaceVersionMajor,
                                InterfaceVersionMinor, d.reservedInfo);
    }
    return result;
}
