/*
 * Handles the about, setup and teardown commands of the effect. Setup registers the string table
 * and keeps the resulting token in a small host-allocated block, whose handle it publishes as the
 * global data; teardown reads the token back from that block, releases the strings and disposes of
 * the block.
 */
#include "host/dispatch.h"
#include "strings/string_table.h"

namespace {

// Packed as major (bits 19 and up), minor (15..18), bug fix (11..14), stage (9..10, 3 a release).
static_assert(OBS_VERSION_MINOR < 16 && OBS_VERSION_PATCH < 16, "4 bits hold each");
// The fields do not overlap, so the ORs act as a sum: 1.2.3 would give 524288 + 65536 + 6144 +
// 1536 = 597504.
constexpr uint32_t kEffectVersion =
    uint32_t(OBS_VERSION_MAJOR) << 19 | OBS_VERSION_MINOR << 15 | OBS_VERSION_PATCH << 11 | 3 << 9;
constexpr uint64_t kGlobalDataBytes = 8; // one pointer-sized word: the string token

void*& GlobalWord(Handle handle) {
    return *static_cast<void**>(*handle);
}

} // namespace

int32_t HandleAbout(EffectInput* in, EffectOutput* out, ParamRecord*[], LayerImage*) {
    const char* format = FetchString(in, StrAboutFormat);
    // Without a format the message is left untouched and the command still succeeds.
    if (format != nullptr) {
        FormatReturnMessage2(in->utilities, out->returnMessage, format, long(OBS_VERSION_MAJOR),
                             long(OBS_VERSION_MINOR));
    }
    return ErrNone;
}

int32_t HandleGlobalSetup(EffectInput* in, EffectOutput* out, ParamRecord*[], LayerImage*) {
    void* token = &LocalizedStringDescriptor;
    int32_t err = in->interaction.registerStrings(&token, StringServiceMagic);
    Handle handle = nullptr;
    if (err == ErrNone) {
        handle = in->utilities->newHandle(kGlobalDataBytes);
        if (handle != nullptr && *handle == nullptr) {
            in->utilities->disposeHandle(handle); // a handle without its block is no use
            handle = nullptr;
        }
        if (handle == nullptr) {
            err = ErrOutOfMemory;
        } else {
            GlobalWord(handle) = nullptr;
        }
    }
    if (err == ErrNone) {
        GlobalWord(handle) = token;
        out->globalData = handle;
        in->globalData = handle;
        out->outFlags |= OutFlagExpandsBuffer;
        out->outFlags2 |= OutFlag2ThreadedRender;
        out->version = kEffectVersion;
        return ErrNone;
    }
    // The handle is null on every path that gets here, so only the strings may need giving back.
    if (token != nullptr) {
        in->interaction.releaseStrings(&token);
    }
    out->outFlags |= OutFlagDisplayErrorMessage;
    in->utilities->copyString(out->returnMessage, "Obscurandelle could not be initialized.");
    return err;
}

int32_t HandleGlobalSetdown(EffectInput* in, EffectOutput* out, ParamRecord*[], LayerImage*) {
    // Without a successful GlobalSetup there is nothing to give back.
    if (in->globalData != nullptr && *in->globalData != nullptr) {
        // The token lives inside the block, so it must be read before the handle is disposed of.
        void* token = GlobalWord(in->globalData);
        in->interaction.releaseStrings(&token);
        if (out->globalData != nullptr && *out->globalData != nullptr) {
            // Setup stores one handle in both records, so this write has to come before
            // disposeHandle.
            GlobalWord(out->globalData) = nullptr;
        }
        in->utilities->disposeHandle(in->globalData);
    }
    out->globalData = nullptr;
    in->globalData = nullptr;
    return ErrNone;
}
