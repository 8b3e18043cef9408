// subpixelSample, called once per output pixel: a cached fast path in front of the full checks.
#include "minihost/imaging/sample_inline.h"
#include "state.h"

namespace obs::minihost::detail {

namespace {

// Everything about a sample call that is not the common case: a call outside Render, counting
// or recording on, a refused call. Kept out of line so the per-pixel path stays short.
[[gnu::noinline]] int32_t sampleChecked(CallContext* ctx, Fixed x, Fixed y,
                                        const SamplingParams* params, Pixel8* out) noexcept {
    return guarded<int32_t>(ErrInternalFault, [&]() -> int32_t {
        Instance::State* st = ctx->st;
        if (ctx->command != uint32_t(HostCommand::Render)) {
            addSlip(st, Service::SubpixelSample, ctx->command,
                    std::string("subpixelSample called during ") + commandName(ctx->command));
        }
        int32_t code;
        if (int32_t f = injected(st, Service::SubpixelSample)) {
            code = f;
        } else if (params == nullptr || out == nullptr ||
                   (params->reserved[0] | params->reserved[1] | params->reserved[2] |
                    params->reserved[3])) {
            code = ErrBadCallbackParam;
        } else if (const ImageEntry* e =
                       resolve(ctx, params->sourceImage, false, Service::SubpixelSample)) {
            imaging::sampleUnchecked(*out, view(*e), x, y);
            code = ErrNone;
        } else {
            code = ErrBadCallbackParam;
        }
        if (recording(st, Service::SubpixelSample)) {
            record(st, ctx, Service::SubpixelSample,
                   {intArg("x", x), intArg("y", y),
                    imageArg("image", ctx, params ? params->sourceImage : nullptr)},
                   code);
        }
        return code;
    });
}

// The last sample call on this thread that passed every check: the call, the record and its
// fields as they were then. While no slot has been released since (gReleases unchanged), the
// same call with the same record holding the same fields resolves to the same image, so the
// lookups of the call and the image are skipped; the argument checks are not.
struct SampleCache {
    const void* effectRef = nullptr;
    const LayerImage* record = nullptr;
    LayerImage image{}; // the record's fields, hostRef included
    const Instance::State* st = nullptr;
    uint64_t releases = ~uint64_t(0);
};
// Initial-exec: minihost is linked into executables, and the per-pixel path must not pay a
// call to find its thread's block.
[[gnu::tls_model("initial-exec")]] constinit thread_local SampleCache tSample{};

[[gnu::always_inline]] inline bool sameRecord(const LayerImage& a, const LayerImage& b) {
    return a.data == b.data && a.hostRef == b.hostRef && a.rowBytes == b.rowBytes &&
           a.width == b.width && a.height == b.height;
}

} // namespace

// Called once per output pixel, on every thread of iterate: the common case is a handful of
// loads and compares before the sampler itself.
[[gnu::flatten]] int32_t subpixelSample(void* effectRef, Fixed x, Fixed y,
                                        const SamplingParams* params, Pixel8* out) noexcept {
    const bool plain = params != nullptr && out != nullptr &&
                       (params->reserved[0] | params->reserved[1] | params->reserved[2] |
                        params->reserved[3]) == 0;
    SampleCache& c = tSample;
    if (plain && effectRef == c.effectRef && params->sourceImage == c.record &&
        c.record != nullptr && sameRecord(*c.record, c.image) &&
        gReleases.load(std::memory_order_acquire) == c.releases &&
        !c.st->counting.load(std::memory_order_relaxed)) [[likely]] {
        imaging::sampleUnchecked(*out, c.image, x, y);
        return ErrNone;
    }
    const uint64_t releases = gReleases.load(std::memory_order_acquire);
    CallContext* ctx = fromRef(effectRef);
    if (ctx == nullptr) {
        return ErrBadCallbackParam;
    }
    const Instance::State* st = ctx->st;
    if (plain && ctx->command == uint32_t(HostCommand::Render) && !st->sampleChecks &&
        !st->counting.load(std::memory_order_relaxed)) [[likely]] {
        // Read once: the record is the effect's and may change under us. The entry matched this
        // copy field by field, so the image is one the host made, and the cache keeps what was
        // checked (the entry's view, the hostRef that found it), never a second read.
        const LayerImage rec = *params->sourceImage;
        if (const ImageEntry* e = resolve(ctx, &rec, false)) [[likely]] {
            LayerImage checked = view(*e);
            checked.hostRef = rec.hostRef;
            c = SampleCache{effectRef, params->sourceImage, checked, st, releases};
            imaging::sampleUnchecked(*out, checked, x, y);
            return ErrNone;
        }
    }
    return sampleChecked(ctx, x, y, params, out);
}

} // namespace obs::minihost::detail
