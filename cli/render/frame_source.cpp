#include "frame_source.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "../app.h"
#include "signals.h"
#include "tools/exit.h"

namespace obs::cli {
namespace {

namespace fs = std::filesystem;
using minihost::Kind;
using minihost::Status;

double secondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// A read that fails is a file problem, unless the colour space named is one the config lacks.
Status readFailure(const Status& s) {
    const Kind kind = tools::kindOf(s) == Kind::Usage ? Kind::Usage : Kind::File;
    return Status::error(s.code, s.message, kind);
}

minihost::Result<imageio::Layer> readQuietly(const std::string& path,
                                             const minihost::Limits& limits,
                                             const std::string& colorspace) {
    QuietStderr quiet;
    return imageio::readImage(path, limits, {.colorspace = colorspace, .cancel = &gInterrupt});
}

} // namespace

FrameSource::FrameSource(const RenderJob& job, const minihost::Limits& limits)
    : job_(job), opt_(job.options), limits_(limits) {
    if (job.inPattern) {
        inputsPresent_ = framesOnDisk(*job.inPattern);
    }
    if (job.outPattern && (opt_.skipExisting || opt_.noClobber)) {
        outputsPresent_ = framesOnDisk(*job.outPattern);
    }
    for (const Track& t : opt_.tracks) {
        if (t.keys.size() > 1) {
            firstKey_ = std::min(firstKey_, t.keys.front().frame);
            lastKey_ = std::max(lastKey_, t.keys.back().frame);
        }
    }
}

// In a dry run, how many frames from `ordinal` on print the same line: outputs there and kept
// (under --skip-existing each one read), or the values held (before the first key or after the
// last) and the input the same still, or absent all along, with no output there to keep; one
// line then says them all, so a range of a billion frames is answered at once.
uint64_t FrameSource::alike(uint64_t ordinal, bool& outputsRead) const {
    if (!opt_.dryRun) {
        return 1;
    }
    const FrameRange* part = nullptr;
    for (const FrameRange& r : job_.frames.parts) {
        const uint64_t n = uint64_t((r.last - r.first) / r.step + 1);
        if (ordinal < n) {
            part = &r;
            break;
        }
        ordinal -= n;
    }
    const int64_t f = part->first + int64_t(ordinal) * part->step;
    int64_t bound = part->last;
    if (keepsOutputs()) {
        if (!job_.outPattern) {
            return 1;
        }
        if (std::binary_search(outputsPresent_.begin(), outputsPresent_.end(), f)) {
            return keptRun(*part, f, outputsRead);
        }
        bound = std::min(bound, nextOnStep(outputsPresent_, *part, f) - 1);
    }
    if (f < firstKey_) {
        bound = std::min(bound, firstKey_ - 1);
    } else if (f <= lastKey_) {
        return 1;
    }
    if (job_.inPattern) {
        if (inputThere(f)) {
            return 1;
        }
        bound = std::min(bound, nextOnStep(inputsPresent_, *part, f) - 1);
    }
    return bound > f ? uint64_t((bound - f) / part->step) + 1 : 1;
}

bool FrameSource::keepsOutputs() const {
    return opt_.skipExisting || opt_.noClobber;
}

// The first of `present` after `f` that `part` renders, else INT64_MAX.
int64_t FrameSource::nextOnStep(const std::vector<int64_t>& present, const FrameRange& part,
                                int64_t f) {
    for (auto next = std::upper_bound(present.begin(), present.end(), f);
         next != present.end() && *next <= part.last; ++next) {
        if ((*next - part.first) % part.step == 0) {
            return *next;
        }
    }
    return INT64_MAX;
}

// The frames from `f` on whose outputs are there and kept: all of them under --no-clobber,
// those that read under --skip-existing (`outputsRead` then says they did). One when the first
// does not read: the frame then says so and renders.
uint64_t FrameSource::keptRun(const FrameRange& part, int64_t f, bool& outputsRead) const {
    const bool reads = !opt_.noClobber;
    uint64_t n = 0;
    for (int64_t g = f;; g += part.step) {
        if (!std::binary_search(outputsPresent_.begin(), outputsPresent_.end(), g) ||
            (reads && !readQuietly(job_.outputAt(g), limits_, {}).ok())) {
            break;
        }
        ++n;
        if (part.last - g < part.step) {
            break;
        }
    }
    outputsRead = reads && n > 0;
    return std::max<uint64_t>(n, 1);
}

bool FrameSource::outputThere(const FrameRef& f) const {
    if (!job_.outPattern) {
        std::error_code ec;
        return fs::exists(f.outPath, ec);
    }
    return std::binary_search(outputsPresent_.begin(), outputsPresent_.end(), f.frame);
}

bool FrameSource::inputThere(int64_t frame) const {
    return std::binary_search(inputsPresent_.begin(), inputsPresent_.end(), frame);
}

FrameRef FrameSource::frame(uint64_t ordinal) const {
    const int64_t f = job_.frames.at(ordinal);
    FrameRef ref{ordinal + 1, f, job_.inputAt(f), job_.outputAt(f)};
    ref.span = alike(ordinal, ref.outputsRead);
    ref.lastFrame = job_.frames.at(ordinal + ref.span - 1);
    ref.lastInPath = job_.inputAt(ref.lastFrame);
    ref.lastOutPath = job_.outputAt(ref.lastFrame);
    return ref;
}

Prepared FrameSource::prepare(const FrameRef& f) const {
    const auto began = std::chrono::steady_clock::now();
    Prepared p;
    if ((opt_.skipExisting || opt_.noClobber) && outputThere(f)) {
        // A frame cut short by a killed writer or a full disk is no finished frame; only
        // --no-clobber keeps whatever is there.
        if (opt_.noClobber || f.outputsRead || readQuietly(f.outPath, limits_, {}).ok()) {
            p.kind = Prepared::Kind::Exists;
            return p;
        }
        if (!opt_.quiet) {
            p.notes.push_back(
                {false, "note: " + f.outPath + " exists but does not read; rendered again"});
        }
    }
    const bool pattern = bool(job_.inPattern);
    if (pattern && !inputThere(f.frame)) {
        p.kind = Prepared::Kind::Missing;
    } else if (pattern) {
        p.layer = read(f.inPath);
    }
    p.seconds = secondsSince(began);
    return p;
}

minihost::Result<imageio::Layer> FrameSource::read(const std::string& path) const {
    auto layer = readQuietly(path, limits_, opt_.inputColorspace);
    if (!layer && imageio::errorKind(layer.status()) == imageio::ErrorKind::Unreadable &&
        fs::is_regular_file(path)) {
        if (auto why = unsupportedInput(path)) {
            return Status::error(layer.status().code, *why);
        }
    }
    return layer;
}

FrameLayer FrameSource::take(const FrameRef& f, Prepared& p) {
    FrameLayer out;
    if (p.kind == Prepared::Kind::Exists) {
        const std::string kept = opt_.noClobber ? "kept" : "skipped";
        out.line = f.span > 1 ? f.outPath + " to " + f.lastOutPath + " (" + std::to_string(f.span) +
                                    " frames): exist, " + kept
                              : f.outPath + ": exists, " + kept;
        return out;
    }
    if (p.kind == Prepared::Kind::Missing) {
        if (opt_.missing == Missing::Skip) {
            out.line = f.span > 1 ? f.outPath + " to " + f.lastOutPath + " (" +
                                        std::to_string(f.span) + " frames): inputs " + f.inPath +
                                        " to " + f.lastInPath + " are missing, skipped"
                                  : f.outPath + ": input " + f.inPath + " is missing, skipped";
            out.leftOut = true;
            return out;
        }
        if (opt_.missing == Missing::Hold) {
            return hold(f);
        }
        out.failed = Status::error(ErrInternalFault,
                                   "frame " + std::to_string(f.frame) +
                                       " of the input is missing: " + f.inPath + " does not exist",
                                   Kind::File);
        return out;
    }
    if (job_.inPattern || !still_) {
        auto layer = job_.inPattern ? std::move(*p.layer) : read(f.inPath);
        if (!layer) {
            out.failed = readFailure(layer.status());
            return out;
        }
        (job_.inPattern ? held_ : still_) =
            std::make_shared<const imageio::Layer>(std::move(*layer));
        if (job_.inPattern) {
            heldFrame_ = f.frame;
        }
    }
    out.layer = job_.inPattern ? held_ : still_;
    return out;
}

// The frame before, else the first later one that exists.
FrameLayer FrameSource::hold(const FrameRef& f) {
    FrameLayer out;
    for (uint64_t j = f.ordinal; !held_ && j < job_.count(); ++j) {
        const std::string path = job_.inputAt(job_.frames.at(j));
        if (inputThere(job_.frames.at(j))) {
            auto layer = read(path);
            if (!layer) {
                out.failed = Status::error(layer.status().code, layer.status().message, Kind::File);
                return out;
            }
            held_ = std::make_shared<const imageio::Layer>(std::move(*layer));
            heldFrame_ = job_.frames.at(j);
        }
    }
    if (!held_) {
        out.failed =
            Status::error(ErrInternalFault,
                          "frame " + std::to_string(f.frame) + " of the input is missing (" +
                              f.inPath + ") and no frame of the input exists to hold",
                          Kind::File);
        return out;
    }
    out.heldNote = " (input frame " + std::to_string(heldFrame_) + " held)";
    out.layer = held_;
    return out;
}

} // namespace obs::cli
