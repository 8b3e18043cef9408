// The string service: registerStrings, getString, releaseStrings.
#include <cstring>

#include "state.h"

namespace obs::minihost::detail {

namespace {

// Turns an effect's table of key and text entries into a host-owned copy, translated where the
// locale has the key, and serves its texts by index. registerStrings validates and copies the
// descriptor found in the slot, then replaces it with a token. getString looks up that token and
// an id, and releaseStrings erases the table. The tables sit in the instance's strings map, which
// is accessed under the instance's mutex.
constexpr uintptr_t kMaxStringEntries = 65536;
// Bounds the search for a terminator, which is itself counted, so the longest accepted text has
// 65535 characters.
constexpr size_t kMaxStringText = 65536;

} // namespace

// The slot works both ways: it brings the descriptor in and carries the token out, so the
// descriptor pointer has to be read before the slot is cleared.
int32_t registerStrings(void** slot, int32_t magic) {
    CallContext* ctx = callHere();
    const int32_t code = serve(
        ctx, Service::RegisterStrings,
        [&]() -> int32_t {
            if (slot == nullptr) {
                return ErrBadCallbackParam;
            }
            const auto* desc = static_cast<const StringTableDescriptor*>(*slot);
            *slot = nullptr; // from here a failure leaves null in the slot
            // A count of at least 1 keeps count - 1 below from wrapping. The terminating entry is
            // counted, so 65536 entries hold at most 65535 texts.
            if (desc == nullptr || magic != StringServiceMagic || desc->tableName == nullptr ||
                desc->entries == nullptr || desc->count < 1 || desc->count > kMaxStringEntries) {
                return ErrBadCallbackParam;
            }
            StringTable table;
            if (std::memchr(desc->tableName, 0, kMaxStringText) == nullptr) {
                return ErrBadCallbackParam;
            }
            table.name = desc->tableName;
            if (desc->entries[desc->count - 1].text != nullptr) {
                return ErrBadCallbackParam; // the last entry must terminate the table
            }
            const Locale* locale = ctx->st->options.locale.get();
            // Stops before the terminator: a count of 3 copies entries 0 and 1, and those
            // positions become the ids getString accepts. A null text earlier in the table is
            // refused.
            for (uintptr_t i = 0; i + 1 < desc->count; ++i) {
                const char* text = desc->entries[i].text;
                if (text == nullptr || std::memchr(text, 0, kMaxStringText) == nullptr) {
                    return ErrBadCallbackParam;
                }
                auto kv = splitKeyText(text);
                if (!kv) {
                    return ErrBadCallbackParam;
                }
                const std::string* tr = locale ? locale->find(kv->first) : nullptr;
                // The three vectors grow together, so one index gives a text, its key and whether
                // it was translated. Without a locale or a match the effect's own text is used.
                table.texts.push_back(tr ? *tr : kv->second);
                table.keys.push_back(kv->first);
                table.translated.push_back(tr != nullptr);
            }
            table.callId = ctx->callId;
            std::lock_guard lock(ctx->st->mu);
            // Each token is 16 above the previous one. It is a lookup key and not an address, so
            // it must not be dereferenced.
            const uintptr_t token = ctx->st->nextStringToken += 0x10;
            ctx->st->strings.emplace(token, std::move(table));
            *slot = reinterpret_cast<void*>(token);
            return ErrNone;
        },
        [&] { return std::vector<CallArg>{intArg("magic", magic)}; });
    // Refused before the work ran (no call, wrong thread, injected fault) the slot still holds
    // the descriptor; a failure must leave null, which releaseStrings and the effect never read.
    if (code != ErrNone && slot != nullptr) {
        *slot = nullptr;
    }
    return code;
}

// Returns a pointer instead of a status code, so it does the conduct, fault and recording steps
// itself rather than through serve. Each refusal looks the same to the effect: null.
const char* getString(void* token, int32_t id, int32_t reserved0, int32_t reserved1) noexcept {
    return guarded<const char*>(nullptr, [&]() -> const char* {
        CallContext* ctx = callHere();
        if (ctx == nullptr) {
            return nullptr;
        }
        const char* text = nullptr;
        if (conduct(ctx, Service::GetString) && injected(ctx->st, Service::GetString) == 0 &&
            reserved0 == 0 && reserved1 == 0) {
            // Held for the lookup only; the block ends before the call is recorded.
            std::lock_guard lock(ctx->st->mu);
            auto it = ctx->st->strings.find(reinterpret_cast<uintptr_t>(token));
            if (it != ctx->st->strings.end() && id >= 0 && size_t(id) < it->second.texts.size()) {
                // Stable until the table is released: texts never change after registration.
                text = it->second.texts[size_t(id)].c_str();
            }
        }
        if (recording(ctx->st, Service::GetString)) {
            record(ctx->st, ctx, Service::GetString, {intArg("id", id), nullableText("text", text)},
                   text != nullptr);
        }
        return text;
    });
}

// Erasing the table ends the life of the texts getString returned from it. The slot keeps its
// token, and releasing that token again erases nothing and is refused.
int32_t releaseStrings(void** slot) {
    CallContext* ctx = callHere();
    return serve(
        ctx, Service::ReleaseStrings,
        [&]() -> int32_t {
            if (slot == nullptr) {
                return ErrBadCallbackParam;
            }
            std::lock_guard lock(ctx->st->mu);
            return ctx->st->strings.erase(reinterpret_cast<uintptr_t>(*slot)) == 1
                       ? ErrNone
                       : ErrBadCallbackParam;
        },
        [&] { return std::vector<CallArg>{pointerArg("slot", slot)}; });
}

} // namespace obs::minihost::detail
