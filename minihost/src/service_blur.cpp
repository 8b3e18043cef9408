// The blur callback and getCallbackAddr, which hands it out.
#include <cmath>
#include <string>

#include "minihost/imaging/imaging.h"
#include "state.h"

namespace obs::minihost::detail {

// Blurs the image in place along one axis; blurring both ways takes two calls. stage places each
// call within the whole: {0,1,2} and then {1,2,2} report 0, 1, 1 and 2 of 2.
int32_t fastBlur(EffectInput* in, EffectOutput* out, double radius, const BlurStage* stage,
                 int32_t flags, LayerImage* image) {
    // serve needs a context even when in is null, so callHere supplies one and the check inside
    // then refuses the call.
    CallContext* ctx = in != nullptr ? fromRef(in->effectRef) : callHere();
    return serve(
        ctx, Service::FastBlur,
        [&]() -> int32_t {
            if (in == nullptr || out == nullptr || !std::isfinite(radius) || radius < 0 ||
                radius > double(ctx->st->options.limits.maxSide)) {
                return ErrBadCallbackParam;
            }
            // Bits that are not axis bits stay in channels, so an unknown flag fails the
            // comparison below. Setting both axes, or neither, is refused as well.
            const int32_t channels = flags & ~(BlurFlagHorizontal | BlurFlagVertical);
            const int32_t axis = flags & (BlurFlagHorizontal | BlurFlagVertical);
            if ((channels != BlurChannelsAlpha && channels != BlurChannelsAll) ||
                (axis != BlurFlagHorizontal && axis != BlurFlagVertical)) {
                return ErrBadCallbackParam;
            }
            const ImageEntry* e = resolve(ctx, image, true, Service::FastBlur);
            if (e == nullptr) {
                return ErrBadCallbackParam;
            }
            // Tested after the arguments, so a bad call is reported as such even when the render
            // has been interrupted.
            if (interrupted(ctx)) {
                return ErrInterrupted;
            }
            if (stage != nullptr) {
                reportProgress(ctx, Progress::Phase::Blur, stage->start, stage->total);
            }
            LayerImage v = view(*e);
            const int32_t code = imaging::blur(v, radius, flags, ctx->interrupt, *ctx->pool);
            // The end is reported only on success; an interrupted or failed blur leaves the
            // progress at its start.
            if (stage != nullptr && code == ErrNone) {
                reportProgress(ctx, Progress::Phase::Blur, stage->end, stage->total);
            }
            return code;
        },
        [&] {
            std::vector<CallArg> a{realArg("radius", radius), intArg("flags", flags),
                                   imageArg("image", ctx, image)};
            if (stage != nullptr) {
                a.push_back(textArg("stage", "{" + std::to_string(stage->start) + "," +
                                                 std::to_string(stage->end) + "," +
                                                 std::to_string(stage->total) + "}"));
            }
            return a;
        });
}

// Hands out fastBlur and refuses every other id. quality is listed among the arguments but does
// not affect the answer, and on failure *fn is not written. The pointer has a generic function
// type, so the caller must cast it back to fastBlur's signature before calling it.
int32_t getCallbackAddr(void* effectRef, int32_t quality, int32_t modeFlags, int32_t callbackId,
                        HostCallbackFn* fn) {
    CallContext* ctx = fromRef(effectRef);
    return serve(
        ctx, Service::GetCallbackAddr,
        [&]() -> int32_t {
            if (fn == nullptr || callbackId != CallbackIdFastBlur ||
                modeFlags != TransferModeFlagsPlain) {
                return ErrBadCallbackParam;
            }
            *fn = reinterpret_cast<HostCallbackFn>(&fastBlur);
            return ErrNone;
        },
        [&] {
            return std::vector<CallArg>{intArg("quality", quality), intArg("modeFlags", modeFlags),
                                        intArg("callbackId", callbackId)};
        });
}

} // namespace obs::minihost::detail
