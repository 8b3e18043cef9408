// subpixelSample, called once per output pixel: a cached fast path in front of the full checks.
#include <cstddef>
#include <emmintrin.h>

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

// The last sample call on this thread, outside any band of iterate, that passed every check:
// the call, the record and its fields as they were then. While no slot has been released since
// (gReleases unchanged), the same call with the same record holding the same fields resolves to
// the same image, so the lookups of the call and the image are skipped; the argument checks are
// not.
struct SampleCache {
    const void* effectRef = nullptr;
    const LayerImage* record = nullptr;
    LayerImage image{}; // the record's fields, hostRef included
    const Instance::State* st = nullptr;
    uint64_t releases = ~uint64_t(0);
};

// The same inside a band of iterate, filled only by a call of the band's own Render. For the
// length of the band that call's images stay: they are released by disposeWorld, which is
// refused inside a pixel function and on every thread but the command's (which is running this
// band or waiting in iterate), and by the end of the call, which comes after iterate. So the
// band's cache needs no release check; it is emptied when a band begins and when it ends.
// Empty, it names a record no effect can pass whose fields are not the empty image's, so the
// common path needs no test for emptiness.
constexpr LayerImage kNoRecord{-1, -1, -1, nullptr, nullptr};
struct alignas(16) BandCache {
    LayerImage image{}; // first: compared with the record as two 16-byte blocks
    const void* effectRef = nullptr;
    const LayerImage* record = &kNoRecord;
    const std::atomic<bool>* counting = nullptr;
    uint32_t widthLess = 0, heightLess = 0; // image.width - 1, image.height - 1
    uint32_t depth = 0;                     // bands running on this thread
};
static_assert(sizeof(LayerImage) == 32);

// Initial-exec: minihost is linked into executables, and the per-pixel path must not pay a
// call to find its thread's block.
[[gnu::tls_model("initial-exec")]] constinit thread_local SampleCache tSample{};
[[gnu::tls_model("initial-exec")]] constinit thread_local BandCache tBand{};

[[gnu::always_inline]] inline bool sameRecord(const LayerImage& a, const LayerImage& b) {
    return a.data == b.data && a.hostRef == b.hostRef && a.rowBytes == b.rowBytes &&
           a.width == b.width && a.height == b.height;
}

// The params are plain (reserved fields zero) and name the band's record, whose 32 bytes are
// still those checked: three 16-byte compares. LayerImage has no padding (4 + 4 + 8 + 8 + 8) and
// SamplingParams holds the record pointer then the 16 reserved bytes.
[[gnu::always_inline]] inline bool bandHit(const BandCache& b, const SamplingParams* params) {
    static_assert(sizeof(SamplingParams) == 24 && offsetof(SamplingParams, reserved) == 8);
    const LayerImage* rec = params->sourceImage;
    if (rec != b.record) {
        return false;
    }
    const auto* pa = reinterpret_cast<const __m128i*>(rec);
    const auto* pb = reinterpret_cast<const __m128i*>(&b.image);
    const __m128i reserved =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(&params->reserved[0]));
    const __m128i eq = _mm_and_si128(
        _mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128(pa), _mm_load_si128(pb)),
                      _mm_cmpeq_epi8(_mm_loadu_si128(pa + 1), _mm_load_si128(pb + 1))),
        _mm_cmpeq_epi8(reserved, _mm_setzero_si128()));
    return _mm_movemask_epi8(eq) == 0xFFFF;
}

[[gnu::always_inline]] inline bool plainParams(const SamplingParams* params, const Pixel8* out) {
    return params != nullptr && out != nullptr &&
           (params->reserved[0] | params->reserved[1] | params->reserved[2] |
            params->reserved[3]) == 0;
}

// Everything the band's cache does not answer: the first sample of a band, a sample outside
// iterate, any call that is not plain.
[[gnu::noinline]] int32_t sampleMiss(void* effectRef, Fixed x, Fixed y,
                                     const SamplingParams* params, Pixel8* out) noexcept {
    const bool plain = plainParams(params, out);
    SampleCache& c = tSample;
    if (plain && tBand.depth == 0 && effectRef == c.effectRef && params->sourceImage == c.record &&
        c.record != nullptr && sameRecord(*c.record, c.image) &&
        gReleases.load(std::memory_order_acquire) == c.releases &&
        !c.st->counting.load(std::memory_order_relaxed)) {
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
        !st->counting.load(std::memory_order_relaxed)) {
        // Read once: the record is the effect's and may change under us. The entry matched this
        // copy field by field, so the image is one the host made, and the caches keep what was
        // checked (the entry's view, the hostRef that found it), never a second read.
        const LayerImage rec = *params->sourceImage;
        if (const ImageEntry* e = resolve(ctx, &rec, false)) {
            LayerImage checked = view(*e);
            checked.hostRef = rec.hostRef;
            if (tBand.depth == 0) {
                c = SampleCache{effectRef, params->sourceImage, checked, st, releases};
            } else if (pixelCall() == ctx) {
                tBand.image = checked;
                tBand.effectRef = effectRef;
                tBand.record = params->sourceImage;
                tBand.counting = &st->counting;
                tBand.widthLess = static_cast<uint32_t>(checked.width - 1);
                tBand.heightLess = static_cast<uint32_t>(checked.height - 1);
            }
            imaging::sampleUnchecked(*out, checked, x, y);
            return ErrNone;
        }
    }
    return sampleChecked(ctx, x, y, params, out);
}

} // namespace

void enterSampleBand() noexcept {
    tBand = BandCache{.depth = tBand.depth + 1};
}

void leaveSampleBand() noexcept {
    tBand = BandCache{.depth = tBand.depth - 1};
}

// Called once per output pixel, on every thread of iterate: the common case is a leaf of a few
// loads and compares before the sampler itself, everything else one jump away.
int32_t subpixelSample(void* effectRef, Fixed x, Fixed y, const SamplingParams* params,
                       Pixel8* out) noexcept {
    const BandCache& b = tBand;
    if (params != nullptr && out != nullptr && effectRef == b.effectRef && bandHit(b, params) &&
        !b.counting->load(std::memory_order_relaxed)) [[likely]] {
        return imaging::sampleTo(out, b.image, b.widthLess, b.heightLess, x, y);
    }
    return sampleMiss(effectRef, x, y, params, out);
}

} // namespace obs::minihost::detail
