// transferRect: a source rectangle laid over the destination.
#include <algorithm>
#include <cstdint>

#include "minihost/imaging/imaging.h"
#include "state.h"

namespace obs::minihost::detail {

namespace {

// The part of `r` drawn at (x, y) that lands in the output's area, drawn there.
int32_t transferInArea(CallContext* ctx, const ImageEntry* d, LayerImage& dv, const LayerImage& sv,
                       Rect r, int32_t x, int32_t y, const CompositeMode& mode) {
    // The sums are 64-bit because x plus a width can pass the int32 range: x = 2147483600 with a
    // 100 wide rectangle ends at 2147483700, which is cut to 2147483647 instead of overflowing.
    const int64_t left = int64_t(x), top = int64_t(y);
    Rect placed{
        int32_t(std::clamp<int64_t>(left, INT32_MIN, INT32_MAX)),
        int32_t(std::clamp<int64_t>(top, INT32_MIN, INT32_MAX)),
        int32_t(std::clamp<int64_t>(left + (int64_t(r.right) - r.left), INT32_MIN, INT32_MAX)),
        int32_t(std::clamp<int64_t>(top + (int64_t(r.bottom) - r.top), INT32_MIN, INT32_MAX))};
    // Nothing left to draw counts as success, and no pixel is written.
    if (!clipToOutputArea(ctx, d, placed)) {
        return ErrNone;
    }
    // The source gives up the same margins the clip took from `placed`. With r.left = 0, x = -10
    // and placed.left clipped to 20, the source starts at 0 + (20 + 10) = 30.
    const Rect part{int32_t(r.left + (placed.left - left)), int32_t(r.top + (placed.top - top)),
                    int32_t(r.left + (placed.right - left)),
                    int32_t(r.top + (placed.bottom - top))};
    return imaging::transfer(dv, sv, part, placed.left, placed.top, mode, *ctx->pool);
}

} // namespace

// The work runs inside serve, which answers for a null ctx itself, so both lambdas can use ctx
// unchecked. `quality` and `field` do not affect the drawing; they are only recorded.
int32_t transferRect(void* effectRef, int32_t quality, int32_t modeFlags, int32_t field,
                     const Rect* srcRect, const LayerImage* src, const CompositeMode* mode,
                     const void* mask, int32_t x, int32_t y, LayerImage* dst) {
    CallContext* ctx = fromRef(effectRef);
    return serve(
        ctx, Service::TransferRect,
        [&]() -> int32_t {
            if (interrupted(ctx)) {
                return ErrInterrupted;
            }
            // The null test stands first because the later ones read through `mode`.
            if (mode == nullptr || mask != nullptr || modeFlags != TransferModeFlagsPlain ||
                mode->transferMode != TransferModeInFront || mode->reserved0 != 0 ||
                (mode->reserved1[0] | mode->reserved1[1] | mode->reserved1[2]) != 0 ||
                mode->reserved2 != 0) {
                return ErrBadCallbackParam;
            }
            const ImageEntry* s = resolve(ctx, src, false, Service::TransferRect);
            const ImageEntry* d = resolve(ctx, dst, true, Service::TransferRect);
            // Table entries are compared, not records, so two LayerImage records naming one image
            // are still refused.
            if (s == nullptr || d == nullptr || s == d) {
                return ErrBadCallbackParam;
            }
            // This comes after the checks and before any drawing, since the shadow copy must show
            // the output without this layer.
            if (const int32_t kept = keepShadow(ctx, s, d); kept != ErrNone) {
                return kept;
            }
            const LayerImage sv = view(*s);
            LayerImage dv = view(*d);
            const Rect r = srcRect != nullptr ? *srcRect : Rect{0, 0, s->width, s->height};
            // A rectangle that fails this test is refused, not cut to fit.
            if (!imaging::isInside(sv, r)) {
                return ErrBadCallbackParam;
            }
            if (ctx->outputArea != nullptr && d->role == ImageRole::Output) {
                return transferInArea(ctx, d, dv, sv, r, x, y, *mode);
            }
            return imaging::transfer(dv, sv, r, x, y, *mode, *ctx->pool);
        },
        [&] {
            // serve can ask for these after a refusal too, so `mode` may be null here and is then
            // recorded as -1.
            return std::vector<CallArg>{intArg("quality", quality),
                                        intArg("modeFlags", modeFlags),
                                        intArg("field", field),
                                        rectArg("srcRect", srcRect),
                                        imageArg("src", ctx, src),
                                        intArg("mode", mode ? mode->transferMode : -1),
                                        intArg("opacity", mode ? mode->opacity : -1),
                                        pointerArg("mask", mask),
                                        intArg("x", x),
                                        intArg("y", y),
                                        imageArg("dst", ctx, dst)};
        });
}

} // namespace obs::minihost::detail
