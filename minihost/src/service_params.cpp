// addParam: the definitions of ParamsSetup, collected into the call's store.
#include "state.h"

namespace obs::minihost::detail {

int32_t addParam(void* effectRef, int32_t index, const ParamRecord* def) {
    CallContext* ctx = fromRef(effectRef);
    return serve(
        ctx, Service::AddParam,
        [&]() -> int32_t {
            if (def == nullptr || index != ParamIndexAppend || ctx->collecting == nullptr) {
                return ErrBadCallbackParam;
            }
            return ctx->collecting->append(*def).code;
        },
        [&] {
            return std::vector<CallArg>{intArg("index", index), intArg("id", def ? def->id : 0),
                                        intArg("type", def ? def->paramType : -1)};
        });
}

} // namespace obs::minihost::detail
