// Whole-image services: fill, copy, newWorld, disposeWorld.
#include <algorithm>
#include <cstdint>

#include "minihost/imaging/imaging.h"
#include "state.h"

namespace obs::minihost::detail {

// Paints a rectangle of a host image, or the whole image when rect is null. The work is in the
// first lambda given to serve; the second describes the arguments for the record.
int32_t fill(void* effectRef, const Pixel8* color, const Rect* rect, LayerImage* image) {
    CallContext* ctx = fromRef(effectRef);
    return serve(
        ctx, Service::Fill,
        [&]() -> int32_t {
            if (interrupted(ctx)) {
                return ErrInterrupted;
            }
            const ImageEntry* e = resolve(ctx, image, true, Service::Fill);
            if (e == nullptr) {
                return ErrBadCallbackParam;
            }
            LayerImage v = view(*e);
            // Only the output image is confined to the output area; other images are filled as
            // asked.
            if (ctx->outputArea != nullptr && e->role == ImageRole::Output) {
                Rect r = rect != nullptr ? *rect : Rect{0, 0, e->width, e->height};
                // Tested before clipping, so a rectangle reaching outside the image is refused
                // even where its clipped part would have fitted.
                if (!imaging::isInside(v, r)) {
                    return ErrBadCallbackParam;
                }
                // The clip narrows r in place. When it leaves nothing to paint, the call still
                // succeeds.
                return clipToOutputArea(ctx, e, r) ? imaging::fill(v, color, &r, ctx->pool)
                                                   : ErrNone;
            }
            return imaging::fill(v, color, rect, ctx->pool);
        },
        [&] {
            std::vector<CallArg> a{rectArg("rect", rect), imageArg("image", ctx, image)};
            if (color != nullptr) {
                // Packed as 0xAARRGGBB: alpha 255, red 0, green 128, blue 64 gives 0xFF008040. The
                // 64-bit casts keep alpha << 24 out of the sign bit of an int.
                a.insert(a.begin(),
                         intArg("color", int64_t(color->alpha) << 24 | int64_t(color->red) << 16 |
                                             int64_t(color->green) << 8 | color->blue));
            } else {
                // A null colour is recorded as an empty value, so it can't be mistaken for
                // transparent black, which packs to 0.
                a.insert(a.begin(), CallArg{"color", std::monostate{}});
            }
            return a;
        });
}

int32_t copy(void* effectRef, const LayerImage* src, LayerImage* dst, const Rect* srcRect,
             const Rect* dstRect) {
    CallContext* ctx = fromRef(effectRef);
    return serve(
        ctx, Service::Copy,
        [&]() -> int32_t {
            if (interrupted(ctx)) {
                return ErrInterrupted;
            }
            // The source is resolved with false and the destination with true, the flag passed for
            // images that are about to be written.
            const ImageEntry* s = resolve(ctx, src, false, Service::Copy);
            const ImageEntry* d = resolve(ctx, dst, true, Service::Copy);
            if (s == nullptr || d == nullptr) {
                return ErrBadCallbackParam;
            }
            // Must come before the pixels move; any code other than ErrNone ends the copy with the
            // destination untouched.
            if (const int32_t kept = keepShadow(ctx, s, d); kept != ErrNone) {
                return kept;
            }
            const LayerImage sv = view(*s);
            LayerImage dv = view(*d);
            // The imaging function takes destination before source, the reverse of this service's
            // own order, for images and rectangles alike.
            return imaging::copy(dv, sv, dstRect, srcRect, ctx->pool);
        },
        [&] {
            return std::vector<CallArg>{imageArg("src", ctx, src), imageArg("dst", ctx, dst),
                                        rectArg("srcRect", srcRect), rectArg("dstRect", dstRect)};
        });
}

// Creates a work image owned by the instance. Memory is charged first, then the image is
// allocated, registered for a token and stored under that token; each refusal after the charge
// gives it back.
int32_t newWorld(void* effectRef, int32_t width, int32_t height, int32_t flags, LayerImage* world) {
    CallContext* ctx = fromRef(effectRef);
    return serve(
        ctx, Service::NewWorld,
        [&]() -> int32_t {
            Instance::State* st = ctx->st;
            const Limits& lim = st->options.limits;
            if (interrupted(ctx)) {
                return ErrInterrupted;
            }
            // Worlds may exceed the host's side limit by the work margin. The sum is 64-bit so it
            // can't overflow, and a negative margin counts as 0.
            const int64_t maxWorkSide = int64_t(lim.maxSide) + std::max(0, lim.workMargin);
            if (world == nullptr || flags != 0 || width <= 0 || height <= 0 ||
                width > maxWorkSide || height > maxWorkSide) {
                return ErrBadCallbackParam;
            }
            // Rows are charged at the next multiple of 64 bytes: width 100 needs 400, charged as
            // 448.
            const uint64_t rowBytes = (uint64_t(width) * 4 + 63) / 64 * 64;
            const uint64_t bytes = rowBytes * uint64_t(height);
            // Adding before comparing makes the reservation atomic. Two threads that each checked
            // first and added later could both pass and exceed the cap together.
            if (st->bytes.fetch_add(bytes) + bytes > lim.memoryCap) {
                st->bytes.fetch_sub(bytes);
                return ErrOutOfMemory;
            }
            // A world's pixels are not cleared, whatever they hold: the effect writes them.
            Image::Contents contents = Image::Contents::Leftover;
            // A copy of the limits with the wider side, since the instance's own maxSide would
            // refuse a world that uses the margin.
            Limits work = lim;
            work.maxSide = int32_t(std::min<int64_t>(maxWorkSide, INT32_MAX));
            auto made = Image::createUncleared(width, height, work, contents);
            if (!made) {
                st->bytes.fetch_sub(bytes);
                return ErrOutOfMemory;
            }
            WorldEntry w;
            w.image = std::move(*made);
            w.callId = ctx->callId;
            // Held to the end of the lambda, so the number, the token and the map entry appear
            // together to any other holder of the lock.
            std::lock_guard lock(st->mu);
            w.number = ++st->worldNumber;
            ImageEntry ie;
            ie.data = w.image.row(0);
            ie.rowBytes = w.image.rowBytes();
            ie.width = width;
            ie.height = height;
            ie.role = ImageRole::World;
            ie.number = w.number;
            ie.owner = st;
            ie.callId = ctx->callId;
            const uint64_t token = images().acquire(ie);
            // Token 0 means no slot was obtained; w is destroyed on return and its charge is given
            // back.
            if (token == 0) {
                st->bytes.fetch_sub(bytes);
                return ErrOutOfMemory;
            }
            *world = w.image.record();
            // The token travels in the record's hostRef, which is how disposeWorld finds the map
            // entry again.
            world->hostRef = tokenPointer(token);
            st->worlds.emplace(token, std::move(w));
            return ErrNone;
        },
        [&] {
            return std::vector<CallArg>{intArg("width", width), intArg("height", height),
                                        intArg("flags", flags)};
        });
}

int32_t disposeWorld(void* effectRef, LayerImage* world) {
    CallContext* ctx = fromRef(effectRef);
    std::vector<CallArg> recorded;
    if (ctx != nullptr && recording(ctx->st, Service::DisposeWorld)) {
        try {
            recorded.push_back(imageArg("world", ctx, world)); // before the record is cleared
        } catch (...) {
            // A failure while describing the argument costs only the recorded text; the disposal
            // itself goes ahead.
            recorded.clear();
        }
    }
    return serve(
        ctx, Service::DisposeWorld,
        [&]() -> int32_t {
            const ImageEntry* e = resolve(ctx, world, true, Service::DisposeWorld);
            // Only images made by newWorld may be disposed of; the effect's input and output
            // resolve too but are refused here.
            if (e == nullptr || e->role != ImageRole::World) {
                return ErrBadCallbackParam;
            }
            Instance::State* st = ctx->st;
            const uint64_t token = pointerToken(world->hostRef);
            // Declared outside the locked block, so the world moved into it is destroyed after the
            // lock is dropped.
            WorldEntry w;
            {
                std::lock_guard lock(st->mu);
                auto it = st->worlds.find(token);
                if (it == st->worlds.end()) {
                    return ErrBadCallbackParam;
                }
                w = std::move(it->second);
                st->worlds.erase(it);
                // Released under the same lock as the erase, so the token and the map entry go
                // together. This release also invalidates the per-thread sample cache, which
                // compares release counts.
                images().release(token);
            }
            // Must equal what newWorld charged, or the running total drifts from the memory in
            // use.
            st->bytes.fetch_sub(uint64_t(w.image.rowBytes()) * uint64_t(w.image.height()));
            *world = LayerImage{};
            return ErrNone;
        },
        [&] { return std::move(recorded); });
}

} // namespace obs::minihost::detail
