#include "frame_source.h"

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
    : job_(job), opt_(job.options), limits_(limits) {}

FrameRef FrameSource::frame(uint64_t ordinal) const {
    const int64_t f = job_.frames.at(ordinal);
    return FrameRef{ordinal + 1, f, job_.inputAt(f), job_.outputAt(f)};
}

Prepared FrameSource::prepare(const FrameRef& f) const {
    const auto began = std::chrono::steady_clock::now();
    Prepared p;
    std::error_code ec;
    if ((opt_.skipExisting || opt_.noClobber) && fs::exists(f.outPath, ec)) {
        // A frame cut short by a killed writer or a full disk is no finished frame; only
        // --no-clobber keeps whatever is there.
        if (opt_.noClobber || readQuietly(f.outPath, limits_, {}).ok()) {
            p.kind = Prepared::Kind::Exists;
            return p;
        }
        if (!opt_.quiet) {
            p.notes.push_back(
                {false, "note: " + f.outPath + " exists but does not read; rendered again"});
        }
    }
    const bool pattern = bool(job_.inPattern);
    if (pattern && !fs::exists(f.inPath, ec)) {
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
        out.line = f.outPath + ": exists, " + (opt_.noClobber ? "kept" : "skipped");
        return out;
    }
    if (p.kind == Prepared::Kind::Missing) {
        if (opt_.missing == Missing::Skip) {
            out.line = f.outPath + ": input " + f.inPath + " is missing, skipped";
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
    std::error_code ec;
    for (uint64_t j = f.ordinal; !held_ && j < job_.count(); ++j) {
        const std::string path = job_.inputAt(job_.frames.at(j));
        if (fs::exists(path, ec)) {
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
