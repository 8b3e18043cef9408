// The suite broker and the one suite it hands out, the parameter-UI utilities.
#include <cstring>

#include "state.h"

namespace obs::minihost::detail {

namespace {

// Lends the effect a parameter-UI suite and tracks who holds it. acquireSuite matches the name and
// version, appends a hold to the instance's list and returns a shared constant table; releaseSuite
// removes one matching hold. The table's single function, updateParamUi, passes the uiFlags of a
// definition to the instance's parameter store. The holds and the store are both changed under the
// instance's mutex.
int32_t updateParamUi(void* effectRef, int32_t index, const ParamRecord* def) {
    CallContext* ctx = fromRef(effectRef);
    return serve(
        ctx, Service::UpdateParamUi,
        [&]() -> int32_t {
            if (def == nullptr) {
                return ErrBadCallbackParam;
            }
            std::lock_guard lock(ctx->st->mu);
            return ctx->st->store.updateUi(index, def->uiFlags).code;
        },
        [&] {
            return std::vector<CallArg>{intArg("index", index),
                                        intArg("uiFlags", def ? int64_t(def->uiFlags) : -1)};
        });
}

// One constant table serves each acquire, so its address stays valid after a release.
const ParamUtilsSuite kParamUtils{&updateParamUi};

} // namespace

int32_t acquireSuite(const char* name, int32_t version, const void** suite) {
    CallContext* ctx = callHere();
    return serve(
        ctx, Service::AcquireSuite,
        [&]() -> int32_t {
            if (suite == nullptr) {
                return ErrBadCallbackParam;
            }
            *suite = nullptr;
            if (name == nullptr || std::strcmp(name, kParamUtilsSuiteName) != 0 ||
                version != kParamUtilsSuiteVersion) {
                return ErrBadCallbackParam;
            }
            std::lock_guard lock(ctx->st->mu);
            // Repeated acquires add separate holds, each needing its own release. The hold is
            // stored before the pointer is handed out, so a throwing push_back leaves the effect
            // with null.
            ctx->st->suites.push_back(SuiteHold{name, version, ctx->callId});
            *suite = &kParamUtils;
            return ErrNone;
        },
        [&] {
            return std::vector<CallArg>{nullableText("name", name), intArg("version", version)};
        });
}

int32_t releaseSuite(const char* name, int32_t version) {
    CallContext* ctx = callHere();
    return serve(
        ctx, Service::ReleaseSuite,
        [&]() -> int32_t {
            if (name == nullptr) {
                return ErrBadCallbackParam;
            }
            std::lock_guard lock(ctx->st->mu);
            auto& held = ctx->st->suites;
            // Searches from the back, so the newest matching hold goes first.
            for (auto it = held.rbegin(); it != held.rend(); ++it) {
                if (it->name == name && it->version == version) {
                    // A reverse iterator's base lies one past its element, hence the extra step:
                    // for the last of 3 holds, base is position 3 and next(it).base() is position
                    // 2.
                    held.erase(std::next(it).base());
                    return ErrNone;
                }
            }
            return ErrBadCallbackParam;
        },
        [&] {
            return std::vector<CallArg>{nullableText("name", name), intArg("version", version)};
        });
}

} // namespace obs::minihost::detail
