#include "stages.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <unistd.h>

#include "../app.h"
#include "signals.h"

namespace obs::cli {
namespace {

double secondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// What a frame in flight holds: the input, and the output twice (as rendered and placed on the
// canvas); with the layer in its own precision also its linear pixels (at full scale and at the
// render's), the shadow alone and the composite in linear float.
uint64_t bytesAFrame(const imageio::Layer& input, int32_t width, int32_t height,
                     const std::optional<Canvas>& canvas, bool ownPrecision) {
    const uint64_t rendered = uint64_t(width) * uint64_t(height);
    const uint64_t written = canvas ? uint64_t(canvas->width) * uint64_t(canvas->height) : rendered;
    const uint64_t layer = uint64_t(input.image.width()) * uint64_t(input.image.height());
    const uint64_t eight = layer * 4 + (rendered + written) * 4;
    if (!ownPrecision) {
        return eight;
    }
    constexpr uint64_t kLinear = 4 * sizeof(float);
    return eight + 2 * layer * kLinear + rendered * 4 + written * kLinear;
}

// Half of what is free: the render's work images and the rest of the machine need the other
// half; never beyond the cap on a render's own images.
uint64_t inFlightBudget(const minihost::Limits& limits) {
    return std::min(availableMemory() / 2, limits.memoryCap);
}

// A job whose every frame was left out under --missing skip did nothing: a failure, naming them.
int noInputFrame(const RenderJob& job) {
    const bool one = job.count() == 1;
    const std::string first = job.inputAt(job.frames.at(0));
    const std::string last = job.inputAt(job.frames.at(job.count() - 1));
    return fail(ExitFile, "no frame of the input exists (" + first + (one ? "" : " to " + last) +
                              ", frame" + (one ? " " : "s ") + job.frames.text() +
                              "); nothing was written");
}

std::string errorText(const char* what, int64_t frame, const minihost::Status& status) {
    return std::string(what) + " failed at frame " + std::to_string(frame) + ": " + status.message +
           " (code " + std::to_string(status.code) + ")";
}

} // namespace

RenderStages::RenderStages(const RenderJob& job, minihost::Instance& inst, int threads)
    : job_(job), opt_(job.options), inst_(inst), limits_(inst.options().limits),
      source_(job, limits_),
      output_(job.options, job.canvas,
              threads > 0 ? std::min(threads, usableCores()) : usableCores()),
      bar_(::isatty(2) == 1 && !opt_.quiet && !opt_.dryRun, job.count()),
      cores_(threads > 0 ? std::min(threads, usableCores()) : usableCores()),
      inFlight_(opt_.framesInFlight == 1 ? 1 : 2) {}

void RenderStages::line(Slot& s, const std::string& text) const {
    if (!opt_.quiet) {
        s.messages.push_back({true, text});
    }
}

// Notes and warnings; --quiet prints errors only.
void RenderStages::note(Slot& s, const std::string& text) const {
    if (!opt_.quiet) {
        s.messages.push_back({false, text});
    }
}

// Sets the frame's Stop from a failure; a failure the interrupt caused (a read cut short) is
// the interrupt, not a file problem. False when `status` is no failure.
bool RenderStages::failed(Slot& s, const minihost::Status& status) const {
    if (status.ok()) {
        return false;
    }
    s.stop =
        gInterrupt.load() ? Stop{ExitOk, "", true} : Stop{tools::exitCode(status), status.message};
    return true;
}

// Everything up to the render and the render itself, in frame order on this thread; the
// encode it returns goes to a worker.
WriteJob RenderStages::render(Slot& s, Prepared p) {
    const auto began = std::chrono::steady_clock::now();
    if (gInterrupt.load()) {
        s.stop = Stop{ExitOk, "", true};
        return {};
    }
    s.seconds = p.seconds;
    s.messages = std::move(p.notes);
    FrameLayer taken = source_.take(s.ref, p);
    if (failed(s, taken.failed)) {
        return {};
    }
    leftOut_ += taken.leftOut ? s.ref.span : 0;
    if (!taken.layer) {
        line(s, taken.line);
        return {};
    }
    s.heldNote = taken.heldNote;
    const std::shared_ptr<const imageio::Layer> source = taken.layer;
    const minihost::Image& image = source->image;
    if (!setValues(s, image)) {
        return {};
    }
    s.resized = resizeLayerOn();
    if (opt_.dryRun) {
        return dryRun(s, *source);
    }
    bar_.frame(s.ref.ordinal, s.ref.frame);
    minihost::RenderRequest request;
    request.layer = &image;
    request.scale = opt_.scale;
    request.interrupt = &gInterrupt;
    request.keepShadow = ownPrecision(*source) && source->linear != nullptr;
    request.progress = [this](const minihost::Progress& pr) { bar_.update(pr); };
    auto result = std::make_shared<minihost::RenderResult>(inst_.render(request));
    if (result->status.code == ErrInterrupted || gInterrupt.load()) {
        s.stop = Stop{ExitOk, s.ref.outPath + " not written", true};
        return {};
    }
    if (!result->status.ok()) {
        s.stop = gInterrupt.load()
                     ? Stop{ExitOk, "", true}
                     : Stop{ExitRender, errorText("render", s.ref.frame, result->status)};
        return {};
    }
    sizeFrames(s, *source, result->output.width(), result->output.height());
    s.source = source;
    s.layerShown = !shadowOnlyOn();
    s.seconds += secondsSince(began);
    return [this, outPath = s.ref.outPath, source, result, shown = !shadowOnlyOn()] {
        return output_.write(outPath, std::move(*result), *source, shown);
    };
}

// Whether the frame's values grow the output to the effect's box, which then should hold the
// shadow.
bool RenderStages::resizeLayerOn() const {
    return checkboxOn("Resize Layer");
}

bool RenderStages::shadowOnlyOn() const {
    return checkboxOn("Shadow Only");
}

bool RenderStages::checkboxOn(std::string_view label) const {
    const auto info = inst_.params().find(label);
    return info && inst_.params().checkbox(info->index).value_or(false);
}

// The frame's parameter values on the instance; false when one is refused.
bool RenderStages::setValues(Slot& s, const minihost::Image& image) {
    if (failed(s, applyTracks(inst_, opt_.tracks, s.ref.frame, image.width(), image.height()))) {
        return false;
    }
    if (opt_.verbose || opt_.dryRun) {
        s.values =
            shown_.changes(opt_.tracks, inst_.params(), s.ref.frame, image.width(), image.height());
    }
    if (!warned_) {
        warned_ = true;
        for (const Track& t : opt_.tracks) {
            auto info = inst_.params().find(t.index);
            if (info && (info->uiFlags & UiFlagDisabled) && !opt_.quiet) {
                note(s, "warning: --" + t.option +
                            " is disabled by the effect with these settings and has no effect");
            }
        }
    }
    return true;
}

// Whether the frame's output is the layer in its own precision over the effect's shadow: an
// input deeper than 8 bits whose linear pixels were kept (a dry run reads none, and counts
// them all the same).
bool RenderStages::ownPrecision(const imageio::Layer& source) const {
    return opt_.precision == Precision::Layer && source.depth != imageio::Depth::Uint8 &&
           (source.linear != nullptr || opt_.dryRun);
}

// Once the first frame shows its size: as many in flight as the machine holds.
void RenderStages::sizeFrames(Slot& s, const imageio::Layer& source, int32_t width,
                              int32_t height) {
    if (sized_ || job_.count() == 1) {
        return;
    }
    sized_ = true;
    const InFlight f =
        framesInFlight(bytesAFrame(source, width, height, output_.canvas(), ownPrecision(source)),
                       cores_, inFlightBudget(limits_), opt_.framesInFlight);
    inFlight_ = size_t(f.frames);
    if (opt_.verbose || (f.capped && !opt_.quiet)) {
        note(s, std::string(opt_.verbose ? "" : "note: ") + std::to_string(inFlight_) +
                    " frames in flight (" + f.why + ")");
    }
}

WriteJob RenderStages::dryRun(Slot& s, const imageio::Layer& source) {
    const auto setup = inst_.frameSetup(source.image, opt_.scale);
    if (!setup.status.ok()) {
        s.stop = gInterrupt.load()
                     ? Stop{ExitOk, "", true}
                     : Stop{ExitRender, errorText("frame setup", s.ref.frame, setup.status)};
        return {};
    }
    sizeFrames(s, source, setup.width, setup.height);
    const bool run = s.ref.span > 1;
    const std::string from = run && s.ref.lastInPath != s.ref.inPath
                                 ? s.ref.inPath + " to " + s.ref.lastInPath
                                 : s.ref.inPath;
    line(s, s.ref.outPath +
                (run ? " to " + s.ref.lastOutPath + " (" + std::to_string(s.ref.span) + " frames)"
                     : std::string()) +
                ": " + std::to_string(setup.width) + "x" + std::to_string(setup.height) +
                ", layer at (" + std::to_string(setup.originX) + ", " +
                std::to_string(setup.originY) + ") from " + from + s.heldNote + s.values +
                " (dry run: not written)");
    return {};
}

// The frame at the front, once its write is done: its messages, in the order a frame made alone
// prints them.
void RenderStages::retire(Slot& s, std::optional<Written> written) {
    if (written) {
        retireWritten(s, std::move(*written));
    }
    bar_.clear();
    print(s.messages);
    bar_.done(++finished_);
}

void RenderStages::retireWritten(Slot& s, Written w) {
    s.seconds += w.seconds;
    if (w.cutOff != 0) {
        CutOff& cut = s.resized ? cutResized_ : cut_;
        cut.frames.push_back(s.ref.frame);
        cut.edges |= w.cutOff;
    }
    countClipped(s, w);
    if (!inputSaid_ && s.source->converted) {
        inputSaid_ = true;
        note(s, inputNote(*s.source));
    }
    sayChannels(s);
    const auto kind = imageio::errorKind(w.status);
    if (w.status.ok()) {
        if (!outputSaid_ && w.report.converted) {
            outputSaid_ = true;
            note(s, outputNote(w.report));
        }
        for (const auto& n : w.report.notes) {
            note(s, "warning: " + n);
        }
        line(s, frameLine(s, w));
    } else if (kind == imageio::ErrorKind::Cancelled) {
        s.stop = Stop{ExitOk, s.ref.outPath + " not written", true};
    } else if (kind == imageio::ErrorKind::Exists) {
        line(s, s.ref.outPath + ": exists, kept");
    } else {
        // A write that fails is a file problem, unless the colour space named is one the config
        // lacks.
        const bool named = tools::kindOf(w.status) == minihost::Kind::Usage;
        s.stop = Stop{named ? ExitUsage : ExitFile, w.status.message, false, true};
    }
}

// The samples the effect's 8 bits clip or quantise, counted once for each input read.
void RenderStages::countClipped(const Slot& s, const Written& w) {
    const imageio::Layer& in = *s.source;
    if (in.depth == imageio::Depth::Uint8 || !w.status.ok() || counted_ == s.source.get()) {
        return;
    }
    counted_ = s.source.get();
    // The effect's 8 bits make the output where the layer is not composited in its own
    // precision and the output holds it.
    const bool quantised = !w.ownPrecision && s.layerShown;
    if (in.range.outside == 0 && !quantised) {
        return;
    }
    clipped_.range.add(in.range);
    const uint64_t samples = uint64_t(in.image.width()) * uint64_t(in.image.height()) * 4;
    clipped_.quantised += quantised ? samples : 0;
    clipped_.asked = opt_.precision == Precision::Effect;
    clipped_.frames.push_back(s.ref.frame);
}

void RenderStages::sayChannels(Slot& s) {
    if (!opaqueSaid_ && s.source->opaque) {
        opaqueSaid_ = true;
        note(s, alphaNote(s.ref.inPath));
    }
    if (!leftOutSaid_ && !s.source->leftOut.empty()) {
        leftOutSaid_ = true;
        note(s, leftOutNote(s.ref.inPath, s.source->leftOut));
    }
}

std::string RenderStages::frameLine(const Slot& s, const Written& w) const {
    std::string text = s.ref.outPath + ": " + std::to_string(w.width) + "x" +
                       std::to_string(w.height) + ", layer at (" + std::to_string(w.originX) +
                       ", " + std::to_string(w.originY) + ")" + s.heldNote + s.values;
    if (opt_.verbose) {
        char took[48];
        std::snprintf(took, sizeof took, " in %.2f s", s.seconds);
        if (job_.count() > 1) {
            text += " (frame " + std::to_string(s.ref.frame) + ", " +
                    std::to_string(s.ref.ordinal) + " of " + std::to_string(job_.count()) + ")";
        }
        text += took;
    }
    return text;
}

void RenderStages::stopWrites() {
    gStopWrites.store(true);
}

// The warnings said once a sequence, at its end.
void RenderStages::warnSequence() const {
    if (!opt_.quiet) {
        warnCutOff(cut_, cutResized_, job_.count());
        warnClipped(clipped_, job_.count());
    }
}

// The message comes when no decode runs beside it.
int RenderStages::end(const std::optional<Stop>& stop) {
    bar_.clear();
    if (stop) {
        if (stop->warnCutOff) {
            warnSequence();
        }
        return stop->interrupted ? stopped(stop->message) : fail(stop->code, stop->message);
    }
    warnSequence();
    if (leftOut_ == job_.count()) {
        return noInputFrame(job_);
    }
    return ExitOk;
}

} // namespace obs::cli
