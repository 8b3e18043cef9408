// The render driver: the layer at the render's scale, FrameSetup, the output, Render.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "minihost/imaging/imaging.h"
#include "state.h"

namespace obs::minihost {

using detail::commandStatus;

namespace {

// As commandStatus, unless the host refused to make the call, which `refusal` then explains.
Status callStatus(const char* command, int32_t code, const EffectOutput& out,
                  const std::string& refusal) {
    if (code != ErrNone && !refusal.empty()) {
        return Status::error(code, std::string(command) + " not called: " + refusal);
    }
    return commandStatus(command, code, out);
}

// The numerator is tested for being positive before the cast to unsigned, which would turn a
// negative one into a huge value. Scales above 1 are refused, so a layer is never enlarged.
bool validScale(Rational r) {
    return r.num >= 1 && r.den >= 1 && uint32_t(r.num) <= r.den;
}

// The sides come from scaledSide, so even a tiny layer keeps at least one pixel on each axis. The
// resampler writes through the record into made, which is then returned.
Result<Image> resampleLayer(imaging::ThreadPool& pool, const Image& layer, RenderScale scale,
                            const Limits& limits) {
    auto made = Image::create(scaledSide(layer.width(), scale.x),
                              scaledSide(layer.height(), scale.y), limits);
    if (!made) {
        return made.status();
    }
    LayerImage dst = made->record();
    const int32_t code = imaging::resample(dst, layer.record(), pool);
    if (code != ErrNone) {
        return Status::error(code, "resampling the layer failed");
    }
    return std::move(*made);
}

// Zeroes every byte of `image`, row padding included, on the pool: a recycled block is mapped
// already, so this runs at memory speed where fresh pages would fault one by one.
void clearAll(imaging::ThreadPool& pool, Image& image) {
    auto* bytes = reinterpret_cast<unsigned char*>(image.row(0));
    const int64_t total = image.rowBytes() * image.height();
    constexpr int64_t kChunk = int64_t(1) << 20;
    // The chunk count is rounded up and the last chunk is cut to what remains: 2.5 MiB gives three
    // chunks, the last of 512 KiB. Chunks do not overlap, so they can be cleared in any order.
    pool.run((total + kChunk - 1) / kChunk, [&](int64_t i) {
        const int64_t at = i * kChunk;
        std::memset(bytes + at, 0, size_t(std::min(kChunk, total - at)));
    });
}

// A render's area (layer pixels at its scale) as a rectangle of its output, within the output.
Rect areaInOutput(const Rect& area, int32_t w, int32_t h, int32_t originX, int32_t originY) {
    // The sums are made in 64 bits and clamped before narrowing, so an extreme area cannot
    // overflow. With an origin of 4, a left edge of -10 becomes -6 and is clamped to 0.
    auto at = [](int64_t v, int32_t side) { return int32_t(std::clamp<int64_t>(v, 0, side)); };
    Rect r{at(int64_t(area.left) + originX, w), at(int64_t(area.top) + originY, h),
           at(int64_t(area.right) + originX, w), at(int64_t(area.bottom) + originY, h)};
    // An area that misses the output, or is inverted, becomes a rectangle of zero width and
    // height. clearArea depends on this, because a negative width would turn into a huge byte
    // count.
    if (r.right <= r.left || r.bottom <= r.top) {
        r.right = r.left;
        r.bottom = r.top;
    }
    return r;
}

// Clears only the pixels inside r, one row per task. The rest of a recycled image keeps its old
// contents, which is acceptable because a successful area render returns only the cropped part.
void clearArea(imaging::ThreadPool& pool, Image& image, const Rect& r) {
    const size_t bytes = size_t(r.right - r.left) * sizeof(Pixel8);
    pool.run(r.bottom - r.top,
             [&](int64_t i) { std::memset(image.row(int32_t(r.top + i)) + r.left, 0, bytes); });
}

// The pixels of `r` of `image`, as an image of their own; empty when `r` is.
Result<Image> cropped(const Image& image, const Rect& r, const Limits& lim) {
    if (r.right <= r.left || r.bottom <= r.top) {
        return Image{};
    }
    // Old contents do no harm here, as the loop below overwrites every pixel of the new image. Row
    // padding is not copied and may hold anything.
    Image::Contents contents = Image::Contents::Leftover;
    auto part = Image::createUncleared(r.right - r.left, r.bottom - r.top, lim, contents);
    if (!part) {
        return part.status();
    }
    const size_t bytes = size_t(r.right - r.left) * sizeof(Pixel8);
    for (int32_t y = r.top; y < r.bottom; ++y) {
        std::memcpy(part->row(y - r.top), image.row(y) + r.left, bytes);
    }
    return std::move(*part);
}

struct Prepared {
    Status status;
    Image scaled; // empty at full scale
    const Image* layer = nullptr;
};

// Refuses bad input in order of cost, so that nothing is resampled for a request that cannot run.
// The outcome is in status; the other members matter only when it is ok.
Prepared prepareLayer(Instance::State& st, const Image* layer, RenderScale scale,
                      imaging::ThreadPool& pool) {
    Prepared p;
    if (layer == nullptr || layer->empty()) {
        p.status = Status::error(ErrBadCallbackParam, "no layer to render");
        return p;
    }
    if (!validScale(scale.x) || !validScale(scale.y)) {
        p.status = Status::error(ErrBadCallbackParam,
                                 "a render scale must be m/n with 1 <= m <= n on each axis");
        return p;
    }
    {
        // The lock covers just the look at the shared setup state and is released before the
        // resampling, which may take long.
        std::lock_guard lock(st.mu);
        if (!st.setUp || st.store.empty()) {
            p.status = Status::error(ErrBadCallbackParam,
                                     "the effect is not set up (GlobalSetup and ParamsSetup)");
            return p;
        }
    }
    // The limit applies to the layer as supplied, even if the render's scale would bring it below
    // the limit.
    if (layer->width() > st.options.limits.maxSide || layer->height() > st.options.limits.maxSide) {
        p.status = Status::error(ErrBadCallbackParam, "the layer is over the host's side limit");
        return p;
    }
    p.layer = layer;
    // Compares the two terms on each axis, so 2/2 counts as full scale just as 1/1 does. The layer
    // is then used directly, without a resampled copy.
    const bool full = scale.x.num == int32_t(scale.x.den) && scale.y.num == int32_t(scale.y.den);
    if (!full) {
        auto made = resampleLayer(pool, *layer, scale, st.options.limits);
        if (!made) {
            p.status = made.status();
            return p;
        }
        p.scaled = std::move(*made);
        p.layer = &p.scaled;
    }
    return p;
}

// Each row of four-byte pixels is rounded up to a multiple of 64 bytes: 17 pixels need 68 bytes
// and take 128. The 64-bit parameters keep the product from overflowing for 32-bit sides.
int64_t alignedBytes(int64_t w, int64_t h) {
    return (w * 4 + 63) / 64 * 64 * h;
}

std::string sizeText(int64_t w, int64_t h) {
    return std::to_string(w) + "x" + std::to_string(h);
}

// The output the host grants is exactly the box FrameSetup asked for, even where that box does not
// meet the layer (Shadow Only with a far light casts the shadow beside the layer); the layer's
// position then lies outside the output. The box must fit the side limit and the memory budget
// scaled to the render's scale, so a reduced-scale render is granted exactly when the full-scale
// one would be; a runaway size is refused before anything is allocated.
Status grantFrame(RenderScale scale, const Limits& lim, int32_t w, int32_t h, int32_t originX,
                  int32_t originY) {
    // Comes first because the size and budget sums below assume positive sides.
    if (w <= 0 || h <= 0) {
        return Status::error(ErrBadCallbackParam,
                             "FrameSetup asks for an output of " + sizeText(w, h));
    }
    const double sx = double(scale.x.num) / double(scale.x.den);
    const double sy = double(scale.y.num) / double(scale.y.den);
    // Rounding up keeps a box that just fits at full scale from being refused for a fraction of a
    // pixel: a limit of 1000 at 1/3 becomes 334. The limit never falls below one pixel.
    const int64_t sideX = std::max<int64_t>(1, int64_t(std::ceil(lim.maxSide * sx)));
    const int64_t sideY = std::max<int64_t>(1, int64_t(std::ceil(lim.maxSide * sy)));
    const std::string asked = "the output FrameSetup asks for (" + sizeText(w, h) +
                              ", the layer at (" + std::to_string(originX) + ", " +
                              std::to_string(originY) + ")) is ";
    const char* change = "; make the output smaller: a Light Source nearer the layer, a shorter "
                         "Projection Distance or Resize Layer off";
    if (w > sideX || h > sideY) {
        const bool full = sideX == lim.maxSide && sideY == lim.maxSide;
        return Status::error(ErrBadCallbackParam,
                             asked + "over the limit of " + sizeText(sideX, sideY) +
                                 (full ? std::string()
                                       : " at this scale (" + std::to_string(lim.maxSide) +
                                             " a side at full scale)") +
                                 change);
    }
    // Budgeted as at full scale: a preview grants what the export would.
    const double fullBytes = double(alignedBytes(w, h)) / (sx * sy);
    // Dividing by both scales restores the full-scale size: at 1/2 on each axis the bytes count
    // four times. The comparison is made in floating point, so a very large estimate does not wrap
    // around.
    if (fullBytes > double(lim.memoryCap)) {
        return Status::error(ErrOutOfMemory,
                             asked + "about " + std::to_string(int64_t(fullBytes) >> 20) +
                                 " MiB at full scale, over the memory budget of " +
                                 std::to_string(lim.memoryCap >> 20) + " MiB" + change);
    }
    return Status::success();
}

// Builds the records for one call from the current parameters. full is the layer as supplied and
// sizes the parameters, while layer is the one at the render's scale that the effect will read. A
// null request leaves quality and field as prepareRecords set them.
CallRecords renderRecords(const Instance& inst, Instance::State& st, const Image& full,
                          const Image& layer, const RenderRequest* request, RenderScale scale) {
    CallRecords rec = inst.prepareRecords(&layer);
    {
        std::lock_guard lock(st.mu);
        // This replaces the whole parameter list, so the input layer's slot must be filled
        // afterwards; done earlier, it would be overwritten. Only the reading of the store needs
        // the lock.
        rec.params = st.store.records(full.width(), full.height(), scale.x, scale.y);
    }
    rec.params[ParamIndexInputLayer].u.layer.value = layer.record();
    rec.in.downsampleX = scale.x;
    rec.in.downsampleY = scale.y;
    if (request != nullptr) {
        rec.in.quality = request->quality;
        rec.in.field = request->field;
    }
    return rec;
}

} // namespace

uint64_t machineMemoryBudget() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long size = ::sysconf(_SC_PAGESIZE);
    // sysconf gives -1 when it cannot tell, which makes half zero and the result the 1 GiB
    // minimum. Otherwise 4 GiB of memory gives 2 GiB, and 32 GiB is held to 8.
    const uint64_t half = pages > 0 && size > 0 ? uint64_t(pages) * uint64_t(size) / 2 : 0;
    return std::clamp<uint64_t>(half, uint64_t(1) << 30, uint64_t(8) << 30);
}

// Works without an instance, on a pool made for this one call. Unlike prepareLayer it has no
// shortcut for full scale, so the caller gets a new image even then.
Result<Image> scaleLayer(const Image& layer, RenderScale scale, const Limits& limits) {
    if (layer.empty() || !validScale(scale.x) || !validScale(scale.y)) {
        return Status::error(ErrBadCallbackParam, "no layer, or a scale outside (0, 1]");
    }
    imaging::ThreadPool pool(1);
    return resampleLayer(pool, layer, scale, limits);
}

Instance::Frame Instance::frameSetup(const Image& layer, RenderScale scale) {
    Frame f;
    State& st = *state_;
    std::shared_ptr<imaging::ThreadPool> held = st.poolFor(0, f.status);
    imaging::ThreadPool& pool = *held;
    Prepared p = prepareLayer(st, &layer, scale, pool);
    if (!p.status.ok()) {
        f.status = p.status;
        return f;
    }
    // Only the setup call is made, so this tells the size and origin of the output without
    // allocating it.
    CallRecords rec = renderRecords(*this, st, layer, *p.layer, nullptr, scale);
    std::string refusal;
    const int32_t code = st.invoke(uint32_t(HostCommand::FrameSetup), rec, p.layer, nullptr,
                                   nullptr, &pool, nullptr, nullptr, &refusal);
    f.status = callStatus("FrameSetup", code, rec.out, refusal);
    // The geometry is copied before grantFrame judges it, so a refused frame still reports the
    // size that was asked for. Only status says whether it may be used.
    f.width = rec.out.width;
    f.height = rec.out.height;
    f.originX = rec.out.originX;
    f.originY = rec.out.originY;
    if (f.status.ok()) {
        f.status = grantFrame(scale, st.options.limits, f.width, f.height, f.originX, f.originY);
    }
    return f;
}

RenderResult Instance::render(const RenderRequest& request) {
    RenderResult res;
    State& st = *state_;
    // The shared pointer keeps the pool alive until this render returns. poolFor is given the
    // result's status to fill in, and a null pool ends the render with it.
    std::shared_ptr<imaging::ThreadPool> held = st.poolFor(request.threads, res.status);
    if (!held) {
        return res;
    }
    imaging::ThreadPool& pool = *held;
    Prepared p = prepareLayer(st, request.layer, request.scale, pool);
    if (!p.status.ok()) {
        res.status = p.status;
        return res;
    }
    const std::function<void(const Progress&)>* progress =
        request.progress ? &request.progress : nullptr;

    CallRecords rec = renderRecords(*this, st, *request.layer, *p.layer, &request, request.scale);
    std::string refusal;
    // FrameSetup must run before any output exists, because its answer gives the output's size and
    // the layer's origin. An error here returns with nothing charged to the memory count.
    int32_t code = st.invoke(uint32_t(HostCommand::FrameSetup), rec, p.layer, nullptr,
                             request.interrupt, &pool, progress, &res.leaks, &refusal);
    if (code != ErrNone) {
        res.status = callStatus("FrameSetup", code, rec.out, refusal);
        return res;
    }
    int32_t w = rec.out.width, h = rec.out.height;
    res.originX = rec.out.originX;
    res.originY = rec.out.originY;
    const Limits& lim = st.options.limits;
    res.status = grantFrame(request.scale, lim, w, h, res.originX, res.originY);
    if (!res.status.ok()) {
        return res;
    }
    // A kept shadow is a copy of the output, counted from the start: a copy refused in the middle
    // of the effect's own transfer would fail a call the effect made rightly.
    const bool keeps = request.keepShadow && !request.area;
    // Uses the row rounding of alignedBytes, doubled for a kept shadow: 100x50 takes 448 bytes a
    // row, 22400 in all, or 44800 with the shadow. This is the real size at the render's scale,
    // unlike the full-scale estimate in grantFrame.
    const uint64_t outBytes = (uint64_t(w) * 4 + 63) / 64 * 64 * uint64_t(h) * (keeps ? 2 : 1);
    // The bytes are added before the test, so two renders at once cannot both claim the same
    // remaining room. fetch_add returns the earlier total, hence the second addition. From here on
    // each return must give the charge back.
    if (st.bytes.fetch_add(outBytes) + outBytes > lim.memoryCap) {
        st.bytes.fetch_sub(outBytes);
        res.status = Status::error(ErrOutOfMemory,
                                   "an output of " + std::to_string(w) + "x" + std::to_string(h) +
                                       (keeps ? " and the shadow kept beside it are" : " is") +
                                       " over the host's memory cap");
        return res;
    }
    // createUncleared reports through this variable whether the block is already zero, which
    // decides below if a full clear can be skipped.
    Image::Contents contents = Image::Contents::Leftover;
    auto made = Image::createUncleared(w, h, lim, contents);
    if (!made) {
        st.bytes.fetch_sub(outBytes);
        res.status = made.status();
        return res;
    }
    Image output = std::move(*made);
    res.fullWidth = w;
    res.fullHeight = h;
    res.area = request.area ? areaInOutput(*request.area, w, h, res.originX, res.originY)
                            : Rect{0, 0, w, h};
    // The output must be zero wherever pixels will be returned. With an area, clearing just that
    // rectangle saves touching the rest; without one, a block already known to be zeroed needs no
    // work.
    if (request.area) {
        clearArea(pool, output, res.area);
    } else if (contents != Image::Contents::Zeroed) {
        clearAll(pool, output);
    }

    // Render gets new records, not those FrameSetup filled in, so the origin it answered has to be
    // carried over by hand.
    CallRecords rr = renderRecords(*this, st, *request.layer, *p.layer, &request, request.scale);
    rr.in.outputOriginX = res.originX;
    rr.in.outputOriginY = res.originY;
    rr.output = output.record();
    rr.outputArea = request.area ? &res.area : nullptr;
    Image shadow;
    // Points at a local image that stays empty unless the call fills it, which is how the end of
    // this method tells whether there is a shadow to hand over.
    rr.shadow = keeps ? &shadow : nullptr;
    code = st.invoke(uint32_t(HostCommand::Render), rr, p.layer, &output, request.interrupt, &pool,
                     progress, &res.leaks, &refusal);
    // Released as soon as the call returns and before its status is examined, so success and
    // failure both give back exactly what was charged.
    st.bytes.fetch_sub(outBytes);
    res.status = callStatus("Render", code, rr.out, refusal);
    // Only the area's pixels are returned; fullWidth, fullHeight and area tell where they belong
    // in the whole output. An area that missed the output gives an empty image and still succeeds.
    if (request.area && res.status.ok()) {
        auto part = cropped(output, res.area, lim);
        if (!part) {
            res.status = part.status();
            return res;
        }
        res.output = std::move(*part);
        return res;
    }
    // A failed Render reaches this line too, so callers must go by status and not by whether
    // output holds pixels.
    res.output = std::move(output);
    if (!shadow.empty()) {
        res.shadow = std::move(shadow);
    }
    return res;
}

// Adding half the denominator rounds to the nearest pixel, halves upwards: 101 at 1/2 gives 51.
// One pixel at 1/4 would give 0 and is raised to 1. The product is taken in 64 bits because side
// times numerator can exceed 32.
int32_t scaledSide(int32_t side, Rational r) {
    const int64_t v = (int64_t(side) * r.num + int64_t(r.den) / 2) / int64_t(r.den);
    return int32_t(std::max<int64_t>(1, v));
}

} // namespace obs::minihost
