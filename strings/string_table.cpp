/*
 * Holds the effect's default texts in a table ended by a null entry, with a descriptor that names
 * and counts it. FetchString does not read this table: it asks the host's string service for an
 * id, using the token kept in GlobalData.
 */
#include "strings/string_table.h"

#define OBS_KEY "$$$/Vexo/Obscurandelle/LStr/"

namespace {

constexpr char kTableName[] = "ZELM_Obscurandelle";
// The name has 18 characters, and 17 texts plus the terminating entry also make 18. Adding a text
// breaks this assertion until the name or the rule changes with it.
static_assert(sizeof(kTableName) - 1 == StrCount + 1, "the count doubles as the name's length");

// Key, "=", default text. The two "%ld" of the about text are the table's only conversions.
constexpr const char* kTexts[StrCount] = {
    OBS_KEY "0000=Obscurandelle, v%ld.%ld#{cr}#{cr}Copyright #{copy} {{*CopyYear*}} Obscurandelle "
            "developers.#{cr}#{cr}Casts a projected shadow.",
    OBS_KEY "0001=Shadow Color",
    OBS_KEY "0002=Opacity",
    OBS_KEY "0003=Light Source",
    OBS_KEY "0004=Projection Distance",
    OBS_KEY "0005=Softness",
    OBS_KEY "0006=Render",
    OBS_KEY "0007=Regular|Glass Edge",
    OBS_KEY "0008=Color Influence",
    OBS_KEY "0009= ",
    OBS_KEY "0010=Shadow Only",
    OBS_KEY "0011= ",
    OBS_KEY "0012=Resize Layer",
    OBS_KEY "0013=Failed to acquire suite.",
    OBS_KEY "0014=Currently not used",
    OBS_KEY "0015=Color Influence",
    OBS_KEY "0016=Failed to release suite.",
};

} // namespace

// Entries follow the StringId order, and constinit guarantees that they are filled before any
// dynamic initialization runs.
constinit StringTableEntry LocalizedStringTable[StrCount + 1] = {
    {kTexts[0], {0, 0, 0}},  {kTexts[1], {0, 0, 0}},  {kTexts[2], {0, 0, 0}},
    {kTexts[3], {0, 0, 0}},  {kTexts[4], {0, 0, 0}},  {kTexts[5], {0, 0, 0}},
    {kTexts[6], {0, 0, 0}},  {kTexts[7], {0, 0, 0}},  {kTexts[8], {0, 0, 0}},
    {kTexts[9], {0, 0, 0}},  {kTexts[10], {0, 0, 0}}, {kTexts[11], {0, 0, 0}},
    {kTexts[12], {0, 0, 0}}, {kTexts[13], {0, 0, 0}}, {kTexts[14], {0, 0, 0}},
    {kTexts[15], {0, 0, 0}}, {kTexts[16], {0, 0, 0}}, {nullptr, {-1, -1, 0}},
};

constinit StringTableDescriptor LocalizedStringDescriptor = {
    kTableName,
    StrCount + 1,
    LocalizedStringTable,
    0,
};

const char* FetchString(const EffectInput* in, StringId id) {
    if (in->globalData == nullptr || *in->globalData == nullptr) {
        return nullptr;
    }
    // The token is read from the very start of the GlobalData block, so it must remain the first
    // thing stored there.
    void* token = *static_cast<void**>(*in->globalData);
    return in->interaction.getString(token, id, 0, 0);
}
