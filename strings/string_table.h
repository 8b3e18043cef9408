// The effect's localized string table and the fetch of one text.
#pragma once

#include "abi/interface.h"

// StringIds of the table: each equals the entry's position and the digits of its key.
enum : StringId {
    StrAboutFormat = 0,
    StrShadowColorName = 1,
    StrOpacityName = 2,
    StrLightSourceName = 3,
    StrProjectionDistanceName = 4,
    StrSoftnessName = 5,
    StrRenderName = 6,
    StrRenderChoices = 7,
    StrColorInfluenceName = 8,
    StrShadowOnlyName = 9,
    StrShadowOnlyLabel = 10,
    StrResizeLayerName = 11,
    StrResizeLayerLabel = 12,
    StrSuiteAcquireFailed = 13,
    StrUnused = 14,
    StrColorInfluenceUnused = 15,
    StrSuiteReleaseFailed = 16,
    StrCount = 17,
};

// The table with its terminating entry, and the descriptor handed to registerStrings. Both live
// at one address for as long as the library is loaded and are never written by the effect.
extern StringTableEntry LocalizedStringTable[StrCount + 1];
extern StringTableDescriptor LocalizedStringDescriptor;

// The text of `id` from the string service, through the token kept in GlobalData; null when
// there is no GlobalData (no successful GlobalSetup) or the service has no text.
const char* FetchString(const EffectInput* in, StringId id);
