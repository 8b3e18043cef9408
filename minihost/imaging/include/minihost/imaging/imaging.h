// Pixel services of our host: pure functions over LayerImage records. Every function takes its
// arguments in one order: the destination, then what it draws from (source images, a colour, a
// job), then rectangles and positions, then options, and the pool last. Each checks its arguments
// and answers a bad call with ErrBadCallbackParam without touching memory; the fast paths sit
// behind those checks. Pixels are straight (not premultiplied) alpha, Pixel8 (alpha first in
// memory), rows `rowBytes` apart.
//
// Threads: every function may be called from any thread; the ones that take a ThreadPool split
// their work in pieces (row bands, column blocks) whose layout depends only on the image, never
// on the thread count, so the bytes written are identical at any thread count.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "abi/interface.h"
#include "minihost/imaging/thread_pool.h"

namespace obs::minihost::imaging {

// True when the record describes usable storage: sides above 0, data not null,
// rowBytes >= width * 4 and a multiple of 4.
inline bool isValid(const LayerImage& image) {
    return image.width > 0 && image.height > 0 && image.data != nullptr &&
           image.rowBytes >= int64_t(image.width) * 4 && image.rowBytes % 4 == 0;
}

// True when `rect` is non-empty-or-empty with left <= right, top <= bottom, and lies inside the
// image (0 <= left, right <= width, and likewise vertically).
inline bool isInside(const LayerImage& image, const Rect& rect) {
    return rect.left <= rect.right && rect.top <= rect.bottom && rect.left >= 0 && rect.top >= 0 &&
           rect.right <= image.width && rect.bottom <= image.height;
}

// Sets every pixel of `rect` (null: whole image) to `color` (null: all bytes 0). With a pool, a
// large area is written by several threads.
int32_t fill(LayerImage& dst, const Pixel8* color, const Rect* rect, ThreadPool* pool = nullptr);

// Copies `srcRect` of `src` (null: whole) into `dstRect` of `dst` (null: whole); the two
// rectangles must have one size. `src` and `dst` may not overlap in memory unless they are the
// same rectangle of the same image, or are rectangles of one image (one row stride), which are
// moved as if through a temporary. With a pool, a large area is copied by several threads.
int32_t copy(LayerImage& dst, const LayerImage& src, const Rect* dstRect, const Rect* srcRect,
             ThreadPool* pool = nullptr);

// The pixel at the 16.16 position (x, y), (0, 0) being the centre of the top-left pixel.
// A whole-number position gives that pixel exactly. Between pixels: bilinear weights, alpha
// interpolated directly and each colour channel weighted by alpha, so that transparent
// neighbours never darken or tint an edge; a result with alpha 0 has colour 0 (so a transparent
// pixel reads as all zero). Outside the image the pixels count as transparent black, so alpha
// fades to 0 over one pixel at the border. Exactly rounded (halves up). sample_inline.h holds the
// same sampler, inline and without the image check, for per-pixel callers.
int32_t sample(Pixel8& out, const LayerImage& src, Fixed x, Fixed y);

// Blurs `image` in place along one axis (flags: BlurFlagHorizontal or BlurFlagVertical, with a
// channel mask BlurChannelsAlpha or BlurChannelsAll). Gaussian-like with sigma about radius / 3,
// spreading no further than floor(radius) + 1 pixels, at a cost per pixel independent of the
// radius. With all channels the colour is blurred weighted by alpha, so the transparent margin
// around a layer does not darken its edge. Radius 0 leaves the image as it is. Returns
// ErrInterrupted when `interrupt` becomes true while it runs (the image is then partly blurred).
// Pixels beyond the image count as transparent. Any channel mask 1..15 is accepted (bit 1 alpha,
// 2 red, 4 green, 8 blue): colour is always averaged weighted by alpha, and alpha changes only
// when its bit is set. ErrBadCallbackParam: invalid image, not exactly one axis flag, other
// bits, an empty mask, a negative, non-finite or over-16384 radius.
// `interrupt` may be null.
int32_t blur(LayerImage& image, double radius, int32_t flags, const std::atomic<bool>* interrupt,
             ThreadPool& pool);

// Lays `srcRect` of `src` over `dst` with its top-left corner at (x, y) in `dst`, clipped to
// `dst` at any origin (negative included). TransferModeInFront is straight-alpha "over" at
// `mode.opacity` (255: full), correctly rounded: an opaque source pixel replaces the
// destination, a transparent one leaves it unchanged. `srcRect` must lie inside `src`, and the two
// images may not share storage.
int32_t transfer(LayerImage& dst, const LayerImage& src, const Rect& srcRect, int32_t x, int32_t y,
                 const CompositeMode& mode, ThreadPool& pool);

// One per-pixel iteration, as the host's iterate service runs it.
struct IterateJob {
    LayerImage* dst = nullptr;
    const LayerImage* src = nullptr; // may be null; otherwise the same size as dst, apart from it
    Rect area{};                     // inside dst
    void* refcon = nullptr;
    PixelFunction fn = nullptr;
    const std::atomic<bool>* interrupt = nullptr;                      // may be null
    std::function<void(int64_t rowsDone, int64_t rowsTotal)> progress; // may be empty
    // Run on each thread around every band it takes, so the host knows which threads are inside
    // pixel functions; `leave` gets back what `enter` returned. Either may be null.
    void* (*enterBand)(void* scope) = nullptr;
    void (*leaveBand)(void* scope, void* saved) = nullptr;
    void* scope = nullptr;
};

// Calls job.fn for every pixel of job.area (x, y in dst coordinates), in row bands of at least
// 4K pixels (a single row when wider) on the pool. Stops at the first nonzero result and returns
// it: the first in row order, at any thread count. Returns ErrInterrupted when job.interrupt
// becomes true (checked once per row; it wins over a failure). Progress (rows of the area) is
// reported on the calling thread only, ending with (total, total) on success. ErrBadCallbackParam,
// with no call made: no dst or fn, an invalid image, an area outside dst, a src of another size or
// sharing dst's storage.
int32_t iterate(const IterateJob& job, ThreadPool& pool);

// Resamples `src` into `dst` (any sizes) by area averaging, colours weighted by alpha, exactly
// rounded; used to render at a reduced scale. Equal sizes give an exact copy.
int32_t resample(LayerImage& dst, const LayerImage& src, ThreadPool& pool);

} // namespace obs::minihost::imaging
