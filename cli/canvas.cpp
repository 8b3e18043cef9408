/*
 * Works out the canvas that rendered frames are placed on, and copies outputs onto it. A canvas is
 * a rectangle in layer coordinates: its x and y say where its top left corner lies relative to the
 * layer's. sequenceCanvas parses the choice, then walks the frames, applying the tracks and asking
 * the effect for its frame geometry, and unites the results. placeOnCanvas uses the same
 * coordinates to position one output. Both rely on an output's origin being the layer's corner
 * counted in output pixels.
 */
#include "cli/canvas.h"

#include <algorithm>
#include <cstring>

#include "imageio/imageio.h"
#include "minihost/tool_args.h"

namespace obs::cli {
namespace {

using minihost::Status;

Status usage(std::string message) {
    return Status::error(ErrBadCallbackParam, std::move(message));
}

// The layer's side at the render's scale, as the host scales it.
int32_t scaledSide(int32_t side, Rational r) {
    // Adding half the denominator rounds to the nearest pixel: side 101 at 1/2 gives 51. The
    // result is at least 1, so a small layer never scales away to nothing.
    const int64_t v = (int64_t(side) * r.num + int64_t(r.den) / 2) / int64_t(r.den);
    return int32_t(std::max<int64_t>(1, v));
}

// "+N" or "-N" at the start of `s`; advances past it.
std::optional<int64_t> signedOffset(std::string_view& s) {
    if (s.empty() || (s[0] != '+' && s[0] != '-')) {
        return std::nullopt;
    }
    const bool negative = s[0] == '-';
    size_t i = 1;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        ++i;
    }
    auto v = minihost::parseInteger(s.substr(1, i - 1));
    // A sign with no digits leaves `i` at 1. `s` is advanced only on success.
    if (i == 1 || !v) {
        return std::nullopt;
    }
    s.remove_prefix(i);
    return negative ? -*v : *v;
}

} // namespace

Result<CanvasChoice> parseCanvas(std::string_view text) {
    if (text == "union") {
        return CanvasChoice{CanvasChoice::Kind::Union, {}};
    }
    if (text == "layer") {
        return CanvasChoice{CanvasChoice::Kind::Layer, {}};
    }
    const auto bad = [&] {
        return usage("--canvas: \"" + std::string(text) +
                     "\" is not a canvas; use union, layer or WxH+X+Y (such as 1920x1080-40+0)");
    };
    const size_t x = text.find('x');
    // The first sign has to follow the x, so a signed width is refused. In 1920x1080-40+0 the x is
    // at 4 and the sign at 9, which leaves "-40+0" for the offsets.
    const size_t sign = text.find_first_of("+-");
    if (x == text.npos || sign == text.npos || sign < x) {
        return bad();
    }
    auto w = minihost::parseInteger(text.substr(0, x));
    auto h = minihost::parseInteger(text.substr(x + 1, sign - x - 1));
    std::string_view rest = text.substr(sign);
    // The order matters: each call removes what it read, so the second one finds the Y offset.
    auto ox = signedOffset(rest);
    auto oy = signedOffset(rest);
    // Text left over after the second offset makes the whole canvas invalid.
    if (!w || !h || !ox || !oy || !rest.empty()) {
        return bad();
    }
    constexpr int64_t kMaxSide = 32768;
    // With this limit and kMaxSide, an offset plus a side still fits in int32_t.
    constexpr int64_t kMaxOffset = 1 << 30;
    if (*w < 1 || *h < 1 || *w > kMaxSide || *h > kMaxSide) {
        return usage("--canvas: each side is 1 to " + std::to_string(kMaxSide) + " pixels");
    }
    if (*ox < -kMaxOffset || *ox > kMaxOffset || *oy < -kMaxOffset || *oy > kMaxOffset) {
        return usage("--canvas: the offsets are too large");
    }
    return CanvasChoice{CanvasChoice::Kind::Explicit,
                        Canvas{int32_t(*ox), int32_t(*oy), int32_t(*w), int32_t(*h)}};
}

// Writes the form parseCanvas reads, such as 1920x1080-40+0. The value is widened before it is
// negated, because the lowest int32_t has no positive counterpart.
std::string formatCanvas(const Canvas& c) {
    const auto offset = [](int32_t v) {
        return (v < 0 ? "-" : "+") + std::to_string(v < 0 ? -int64_t(v) : v);
    };
    return std::to_string(c.width) + "x" + std::to_string(c.height) + offset(c.x) + offset(c.y);
}

// The smallest rectangle that covers both. A 40x30 canvas at (-10, 0) and another at (0, -5) give
// 50x35 at (-10, -5).
Canvas unite(const Canvas& a, const Canvas& b) {
    const int64_t left = std::min(a.x, b.x);
    const int64_t top = std::min(a.y, b.y);
    const int64_t right = std::max(int64_t(a.x) + a.width, int64_t(b.x) + b.width);
    const int64_t bottom = std::max(int64_t(a.y) + a.height, int64_t(b.y) + b.height);
    return Canvas{int32_t(left), int32_t(top), int32_t(right - left), int32_t(bottom - top)};
}

// Returns an empty image when the canvas cannot be created. Output pixels outside the canvas are
// cut off, and canvas pixels the output does not reach stay as created.
minihost::Image placeOnCanvas(const minihost::Image& output, int32_t originX, int32_t originY,
                              const Canvas& canvas) {
    auto made = minihost::Image::create(canvas.width, canvas.height, {});
    minihost::Image placed = made ? std::move(*made) : minihost::Image();
    if (placed.empty()) {
        return placed;
    }
    // Output pixel i is layer pixel i - originX, which is canvas pixel i - originX - canvas.x.
    const int64_t dx = -int64_t(originX) - canvas.x;
    const int64_t dy = -int64_t(originY) - canvas.y;
    // The bounds are in output pixels. With originX 10 and canvas.x -4, dx is -6; an output 60
    // wide on a canvas 48 wide then copies pixels 6 to 53 to canvas pixels 0 to 47.
    const int64_t x0 = std::max<int64_t>(0, -dx);
    const int64_t x1 = std::min<int64_t>(output.width(), int64_t(canvas.width) - dx);
    const int64_t y0 = std::max<int64_t>(0, -dy);
    const int64_t y1 = std::min<int64_t>(output.height(), int64_t(canvas.height) - dy);
    // A negative width would turn into a huge size_t in the memcpy. Rows need no such test, as the
    // loop simply does not run.
    if (x0 >= x1) {
        return placed;
    }
    for (int64_t y = y0; y < y1; ++y) {
        std::memcpy(placed.row(int32_t(y + dy)) + (x0 + dx), output.row(int32_t(y)) + x0,
                    size_t(x1 - x0) * sizeof(Pixel8));
    }
    return placed;
}

// Sets popups and checkboxes before all other parameters, keeping the given order within each
// group. It stops at the first refused value, and the tracks set before it stay applied.
Status applyTracks(minihost::Instance& inst, const std::vector<Track>& tracks, int64_t frame,
                   int32_t layerWidth, int32_t layerHeight) {
    std::vector<const Track*> order;
    for (const auto& t : tracks) {
        order.push_back(&t);
    }
    auto rank = [&](const Track* t) {
        // An index the instance does not know ranks with the second group, and setParam decides
        // what becomes of it.
        auto info = inst.params().find(t->index);
        return info && (info->type == ParamTypePopup || info->type == ParamTypeCheckbox) ? 0 : 1;
    };
    std::stable_sort(order.begin(), order.end(),
                     [&](const Track* a, const Track* b) { return rank(a) < rank(b); });
    for (const Track* t : order) {
        const auto value = evaluate(*t, frame, layerWidth, layerHeight);
        if (auto s = inst.setParam(t->index, value); !s.ok()) {
            return usage("--" + t->option + ": " + s.message);
        }
    }
    return Status{};
}

// An empty optional means that no common canvas applies. In the union case the instance is left
// with the last frame's parameter values, so a caller has to apply the tracks again for the frame
// it renders.
Result<std::optional<Canvas>> sequenceCanvas(minihost::Instance& inst, const RenderOptions& options,
                                             const FrameSet& frames) {
    std::optional<CanvasChoice> choice;
    if (options.canvas) {
        auto parsed = parseCanvas(*options.canvas);
        if (!parsed) {
            return parsed.status();
        }
        choice = *parsed;
    } else if (frames.count() > 1 &&
               std::any_of(options.tracks.begin(), options.tracks.end(),
                           [](const Track& t) { return t.keys.size() > 1; })) {
        choice = CanvasChoice{}; // the union
    }
    if (!choice) {
        return std::optional<Canvas>();
    }
    // Returns before any input is opened, as neither the layer nor the effect has a say in it.
    if (choice->kind == CanvasChoice::Kind::Explicit) {
        return std::optional<Canvas>(choice->explicitCanvas);
    }
    const auto inPattern = FramePattern::parse(options.input);
    const minihost::Limits limits = inst.options().limits;
    // The geometry takes a layer's size, not its pixels: each frame's header is read, and the
    // effect is shown a clear layer of that size (one, while the size stays).
    std::optional<minihost::Image> layer;
    std::optional<Canvas> canvas;
    for (uint64_t k = 0; k < frames.count(); ++k) {
        const int64_t frame = frames.at(k);
        // A single input is measured once; a pattern is measured for every frame, as sizes may
        // differ.
        if (inPattern || !layer) {
            auto size =
                imageio::readImageSize(inPattern ? inPattern->at(frame) : options.input, limits);
            if (!size) {
                return size.status();
            }
            if (!layer || layer->width() != size->width || layer->height() != size->height) {
                // Frees the old layer first, so that two of them are never held at once.
                layer.reset();
                auto made = minihost::Image::create(size->width, size->height, limits);
                if (!made) {
                    return made.status();
                }
                layer = std::move(*made);
            }
        }
        const minihost::Image& image = *layer;
        Canvas here;
        if (choice->kind == CanvasChoice::Kind::Layer) {
            here = Canvas{0, 0, scaledSide(image.width(), options.scale.x),
                          scaledSide(image.height(), options.scale.y)};
        } else {
            if (auto s = applyTracks(inst, options.tracks, frame, image.width(), image.height());
                !s.ok()) {
                return s;
            }
            const auto f = inst.frameSetup(image, options.scale);
            if (!f.status.ok()) {
                return Status::error(f.status.code, "frame setup failed at frame " +
                                                        std::to_string(frame) + ": " +
                                                        f.status.message);
            }
            // Layer pixel 0 sits at output pixel originX, so the output starts at -originX: an
            // origin of 10 puts its left edge at -10.
            here = Canvas{-f.originX, -f.originY, f.width, f.height};
        }
        // The first frame stands alone. Uniting it with a zero canvas would pull the point (0, 0)
        // into the result.
        canvas = canvas ? unite(*canvas, here) : here;
        // The union cannot stop here, since the tracks may change the geometry from frame to frame
        // even with a single input.
        if (!inPattern && choice->kind == CanvasChoice::Kind::Layer) {
            break; // one layer, one frame
        }
    }
    return canvas;
}

} // namespace obs::cli
