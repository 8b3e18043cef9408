// addParam: the definitions of ParamsSetup, collected into the call's store.
#include "state.h"

namespace obs::minihost::detail {

namespace {

// Where a text the effect passes came from, when it is one the string service handed out: a
// wrong count of popup choices is most often a translation's doing, and the key finds it.
std::string textSource(Instance::State& st, const char* text) {
    std::lock_guard lock(st.mu);
    for (const auto& [token, table] : st.strings) {
        for (size_t i = 0; i < table.texts.size(); ++i) {
            if (table.texts[i].c_str() == text) {
                return std::string(table.translated[i] ? "the locale's text for "
                                                       : "the default text of ") +
                       table.keys[i];
            }
        }
    }
    return {};
}

} // namespace

int32_t addParam(void* effectRef, int32_t index, const ParamRecord* def) {
    CallContext* ctx = fromRef(effectRef);
    return serve(
        ctx, Service::AddParam,
        [&]() -> int32_t {
            if (def == nullptr || index != ParamIndexAppend || ctx->collecting == nullptr) {
                return ErrBadCallbackParam;
            }
            const Status s = ctx->collecting->append(*def);
            if (!s.ok()) {
                std::string why = "addParam refused parameter " + s.message;
                if (def->paramType == ParamTypePopup) {
                    if (const std::string from = textSource(*ctx->st, def->u.popup.choiceNames);
                        !from.empty()) {
                        why += " (the choice text is " + from + ")";
                    }
                }
                std::lock_guard lock(ctx->st->mu);
                if (ctx->st->paramRefusal.empty()) {
                    ctx->st->paramRefusal = std::move(why);
                }
            }
            return s.code;
        },
        [&] {
            return std::vector<CallArg>{intArg("index", index), intArg("id", def ? def->id : 0),
                                        intArg("type", def ? def->paramType : -1)};
        });
}

} // namespace obs::minihost::detail
