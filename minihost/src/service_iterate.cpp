// iterate: the effect's pixel function over an area, on the call's pool.
#include "minihost/imaging/imaging.h"
#include "state.h"

namespace obs::minihost::detail {

// Validates the images and area, then hands imaging::iterate a job that runs fn in bands. A null
// src is allowed, and a null area means the whole destination.
int32_t iterate(EffectInput* in, int32_t progressBase, int32_t progressFinal, const LayerImage* src,
                const Rect* area, void* refcon, PixelFunction fn, LayerImage* dst) {
    // Without an input there is no effectRef, so the thread's current call is used and the refusal
    // is still served in a context.
    CallContext* ctx = in != nullptr ? fromRef(in->effectRef) : callHere();
    return serve(
        ctx, Service::Iterate,
        [&]() -> int32_t {
            if (in == nullptr || fn == nullptr) {
                return ErrBadCallbackParam;
            }
            const ImageEntry* d = resolve(ctx, dst, true, Service::Iterate);
            const ImageEntry* s =
                src != nullptr ? resolve(ctx, src, false, Service::Iterate) : nullptr;
            // A null src is fine, but one that was given and doesn't resolve is an error.
            if (d == nullptr || (src != nullptr && s == nullptr)) {
                return ErrBadCallbackParam;
            }
            // Equal sizes let the single area checked against the destination hold for the source
            // too.
            if (s != nullptr && (s->width != d->width || s->height != d->height)) {
                return ErrBadCallbackParam;
            }
            LayerImage dv = view(*d);
            LayerImage sv = s != nullptr ? view(*s) : LayerImage{};
            const Rect whole{0, 0, d->width, d->height};
            Rect a = area != nullptr ? *area : whole;
            if (!imaging::isInside(dv, a)) {
                return ErrBadCallbackParam;
            }
            // An empty clip succeeds without calling fn, unless the call has been interrupted.
            if (!clipToOutputArea(ctx, d, a)) {
                return interrupted(ctx) ? ErrInterrupted : ErrNone;
            }
            if (interrupted(ctx)) {
                return ErrInterrupted;
            }
            imaging::IterateJob job;
            // The job points at locals of this lambda, so imaging::iterate must be finished with
            // them before it returns.
            job.dst = &dv;
            job.src = s != nullptr ? &sv : nullptr;
            job.area = a;
            job.refcon = refcon;
            job.fn = fn;
            job.interrupt = ctx->interrupt;
            job.scope = ctx;
            // Runs on the band's thread. Setting pixelCall lets sampleMiss fill the band cache for
            // this call alone, and enterSampleBand empties that cache first. The previous call is
            // returned so that leaveBand can restore it when bands nest.
            job.enterBand = [](void* scope) -> void* {
                CallContext* previous = pixelCall();
                pixelCall() = static_cast<CallContext*>(scope);
                enterSampleBand();
                return previous;
            };
            job.leaveBand = [](void*, void* saved) {
                leaveSampleBand();
                pixelCall() = static_cast<CallContext*>(saved);
            };
            if (ctx->progress != nullptr && *ctx->progress) {
                const int64_t base = progressBase;
                // Widened before subtracting, as the difference of two int32_t values can
                // overflow.
                const int64_t span = int64_t(progressFinal) - progressBase;
                job.progress = [ctx, base, span, progressFinal](int64_t done, int64_t total) {
                    // Base 10 and final 50 with 1 of 4 done reports 10 + 40 * 1 / 4 = 20. A total
                    // of 0 reports the final value and avoids the division.
                    const int64_t at = total > 0 ? base + span * done / total : progressFinal;
                    reportProgress(ctx, Progress::Phase::Iterate, at, progressFinal);
                };
            }
            const IterateHooks& hooks = ctx->st->options.iterateHooks;
            if (hooks.onBegin) {
                hooks.onBegin();
            }
            int32_t code;
            // Caught here so that onEnd still follows onBegin when the iteration throws.
            try {
                code = imaging::iterate(job, *ctx->pool);
            } catch (...) {
                code = ErrInternalFault;
            }
            if (hooks.onEnd) {
                hooks.onEnd();
            }
            return code;
        },
        [&] {
            return std::vector<CallArg>{
                intArg("progressBase", progressBase), intArg("progressFinal", progressFinal),
                imageArg("src", ctx, src), rectArg("area", area), imageArg("dst", ctx, dst)};
        });
}

} // namespace obs::minihost::detail
