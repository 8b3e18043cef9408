#include "cli/canvas.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

#include "imageio/imageio.h"
#include "tools/tool_args.h"

namespace obs::cli {
namespace {

using minihost::Status;

Status usage(std::string message) {
    return Status::error(ErrBadCallbackParam, std::move(message));
}

} // namespace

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

namespace {

// More frames than this looked at for one canvas is refused: at a microsecond or more each, the
// search would run for hours before the first frame renders.
constexpr uint64_t kMaxFramesLookedAt = 10'000'000;

// A stretch of frames over which no value changes (`varying` false), or over which some
// keyframed value moves between two keys and each frame has its own.
struct Piece {
    int64_t from = 0, to = 0; // inclusive
    bool varying = false;
};

// Whether some track takes a different value at each frame strictly between the neighbouring
// key frames a and b (no track has a key between them). Popups and checkboxes hold their
// earlier key; values outside a track's keys hold its end.
bool variesBetween(const std::vector<Track>& tracks, int64_t a, int64_t b) {
    for (const Track& t : tracks) {
        if (t.keys.size() < 2 || a >= t.keys.back().frame || b <= t.keys.front().frame) {
            continue;
        }
        size_t j = 0;
        while (t.keys[j + 1].frame < b) {
            ++j;
        }
        const ValueSpec& va = t.keys[j].value;
        const bool held = std::holds_alternative<int32_t>(va) || std::holds_alternative<bool>(va);
        if (!held && !(va == t.keys[j + 1].value)) {
            return true;
        }
    }
    return false;
}

// The frame axis cut at every key of every keyframed track: each key frame alone, and the
// stretches between and beyond them.
std::vector<Piece> pieces(const std::vector<Track>& tracks) {
    std::vector<int64_t> keys;
    for (const Track& t : tracks) {
        if (t.keys.size() > 1) {
            for (const Keyframe& k : t.keys) {
                keys.push_back(k.frame);
            }
        }
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::vector<Piece> out;
    int64_t from = INT64_MIN;
    for (size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] > from) {
            out.push_back(
                {from, keys[i] - 1, i > 0 && variesBetween(tracks, keys[i - 1], keys[i])});
        }
        out.push_back({keys[i], keys[i], false});
        from = keys[i] + 1;
    }
    out.push_back({from, INT64_MAX, false});
    return out;
}

// The frames of `range` within `piece`: the first of them and how many.
std::pair<int64_t, uint64_t> framesWithin(const FrameRange& range, const Piece& piece) {
    const int64_t lo = std::max(piece.from, range.first);
    const int64_t hi = std::min(piece.to, range.last);
    if (lo > hi) {
        return {0, 0};
    }
    const int64_t first =
        range.first + (lo - range.first + range.step - 1) / range.step * range.step;
    if (first > hi) {
        return {0, 0};
    }
    return {first, uint64_t((hi - first) / range.step) + 1};
}

// The union of the frames' outputs, each geometry found once: FrameSetup depends on the values
// and the layer's size alone, so a frame whose values and size were seen already adds nothing.
class CanvasSearch {
public:
    CanvasSearch(minihost::Instance& inst, const RenderOptions& options, CanvasChoice::Kind kind)
        : inst_(inst), options_(options), kind_(kind), pattern_(FramePattern::parse(options.input)),
          limits_(inst.options().limits) {
        if (pattern_ && options_.missing != Missing::Fail) {
            present_ = framesOnDisk(*pattern_);
        }
    }

    Result<std::optional<Canvas>> run(const FrameSet& frames) {
        // The layer's canvas takes its size alone: one piece, whatever the values do.
        const std::vector<Piece> cut = kind_ == CanvasChoice::Kind::Layer
                                           ? std::vector<Piece>{{INT64_MIN, INT64_MAX, false}}
                                           : pieces(options_.tracks);
        uint64_t work = 0;
        for (const FrameRange& r : frames.parts) {
            for (const Piece& p : cut) {
                const uint64_t n = framesWithin(r, p).second;
                work += pattern_ || p.varying ? n : std::min<uint64_t>(n, 1);
            }
        }
        if (work > kMaxFramesLookedAt) {
            return usage("the canvas of frames " + frames.text() + " takes each of " +
                         std::to_string(work) + " frames' geometry (" +
                         (pattern_ ? "one input file each" : "keyframed values between keys") +
                         "), more than the " + std::to_string(kMaxFramesLookedAt) +
                         " looked at for one canvas; give it with --canvas WxH+X+Y");
        }
        total_ = work;
        lastReport_ = std::chrono::steady_clock::now();
        for (const FrameRange& r : frames.parts) {
            for (size_t i = 0; i < cut.size(); ++i) {
                const auto [first, n] = framesWithin(r, cut[i]);
                const uint64_t looked = pattern_ || cut[i].varying ? n : std::min<uint64_t>(n, 1);
                for (uint64_t k = 0; k < looked; ++k) {
                    const int64_t frame = first + int64_t(k) * r.step;
                    const std::optional<int64_t> input = inputFrame(frame, r);
                    if (!input) {
                        continue; // left out under --missing skip
                    }
                    if (auto s = look(frame, *input, cut[i].varying ? -1 : int64_t(i)); !s.ok()) {
                        return s;
                    }
                }
            }
        }
        return canvas_;
    }

private:
    // The input frame whose layer `frame` renders: itself, or under --missing the frame held
    // (the one before it in `range`, else the first after), or none when it is left out.
    std::optional<int64_t> inputFrame(int64_t frame, const FrameRange& range) const {
        if (!pattern_ || options_.missing == Missing::Fail ||
            std::binary_search(present_.begin(), present_.end(), frame)) {
            return frame;
        }
        if (options_.missing == Missing::Skip) {
            return std::nullopt;
        }
        const auto inRange = [&](int64_t f) {
            return f >= range.first && f <= range.last && (f - range.first) % range.step == 0;
        };
        auto after = std::upper_bound(present_.begin(), present_.end(), frame);
        for (auto before = after; before != present_.begin();) {
            if (inRange(*--before)) {
                return *before;
            }
        }
        for (; after != present_.end(); ++after) {
            if (inRange(*after)) {
                return *after;
            }
        }
        return frame; // none to hold: the read names the frame
    }

    // `piece` names the values when they are the same over a whole piece, else -1; the layer
    // is the input of frame `input`.
    Status look(int64_t frame, int64_t input, int64_t piece) {
        report();
        if (pattern_ || !layer_) {
            auto size =
                imageio::readImageSize(pattern_ ? pattern_->at(input) : options_.input, limits_);
            if (!size) {
                return size.status();
            }
            if (!layer_ || layer_->width() != size->width || layer_->height() != size->height) {
                layer_.reset();
                auto made = minihost::Image::create(size->width, size->height, limits_);
                if (!made) {
                    return made.status();
                }
                layer_ = std::move(*made);
            }
        }
        const minihost::Image& image = *layer_;
        if (piece >= 0 && !seen_.insert({image.width(), image.height(), piece}).second) {
            return Status{};
        }
        Canvas here;
        if (kind_ == CanvasChoice::Kind::Layer) {
            here = Canvas{0, 0, minihost::scaledSide(image.width(), options_.scale.x),
                          minihost::scaledSide(image.height(), options_.scale.y)};
        } else {
            if (auto s = applyTracks(inst_, options_.tracks, frame, image.width(), image.height());
                !s.ok()) {
                return s;
            }
            const auto f = inst_.frameSetup(image, options_.scale);
            if (!f.status.ok()) {
                return Status::error(f.status.code, "frame setup failed at frame " +
                                                        std::to_string(frame) + ": " +
                                                        f.status.message);
            }
            here = Canvas{-f.originX, -f.originY, f.width, f.height};
        }
        canvas_ = canvas_ ? unite(*canvas_, here) : here;
        return Status{};
    }

    // A line every few seconds once the search has taken more than a moment.
    void report() {
        if ((++done_ & 4095) != 0 || options_.quiet) {
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now - lastReport_ < std::chrono::seconds(2)) {
            return;
        }
        lastReport_ = now;
        std::fprintf(stderr, "obscurandelle: finding the canvas: %llu of %llu frames looked at\n",
                     static_cast<unsigned long long>(done_),
                     static_cast<unsigned long long>(total_));
    }

    minihost::Instance& inst_;
    const RenderOptions& options_;
    CanvasChoice::Kind kind_;
    std::optional<FramePattern> pattern_;
    minihost::Limits limits_;
    std::optional<minihost::Image> layer_;
    std::optional<Canvas> canvas_;
    std::set<std::tuple<int32_t, int32_t, int64_t>> seen_;
    std::vector<int64_t> present_; // a pattern's input frames on disk, under --missing skip|hold
    uint64_t done_ = 0, total_ = 0;
    std::chrono::steady_clock::time_point lastReport_;
};

} // namespace

Canvas roundUp(const Canvas& canvas, int multiple) {
    const auto side = [&](int32_t v) {
        return int32_t((int64_t(v) + multiple - 1) / multiple * multiple);
    };
    return Canvas{canvas.x, canvas.y, side(canvas.width), side(canvas.height)};
}

Result<std::optional<Canvas>> sequenceCanvas(minihost::Instance& inst, const RenderOptions& options,
                                             const FrameSet& frames) {
    std::optional<CanvasChoice> choice = options.canvas;
    const bool keyframed = std::any_of(options.tracks.begin(), options.tracks.end(),
                                       [](const Track& t) { return t.keys.size() > 1; });
    if (!choice && ((frames.count() > 1 && keyframed) || options.canvasMultiple > 1)) {
        choice = CanvasChoice{}; // the union
    }
    if (!choice) {
        return std::optional<Canvas>();
    }
    auto found = choice->kind == CanvasChoice::Kind::Explicit
                     ? Result<std::optional<Canvas>>(std::optional<Canvas>(choice->explicitCanvas))
                     : CanvasSearch(inst, options, choice->kind).run(frames);
    if (found && *found && options.canvasMultiple > 1) {
        return std::optional<Canvas>(roundUp(**found, options.canvasMultiple));
    }
    return found;
}

} // namespace obs::cli
