// The stages of a render job for the frame pipeline: the frame source prepares, the instance
// renders, the frame output writes, and the retirement says each frame's lines in order.
#pragma once

#include <optional>
#include <vector>

#include "frame_output.h"
#include "frame_source.h"
#include "pipeline.h"
#include "values_shown.h"

namespace obs::cli {

class RenderStages final : public FrameStages {
public:
    RenderStages(const RenderJob& job, minihost::Instance& inst, int threads);

    uint64_t count() const override { return job_.count(); }
    FrameRef frame(uint64_t ordinal) const override { return source_.frame(ordinal); }
    size_t inFlight() const override { return inFlight_; }
    Prepared prepare(const FrameRef& f) override { return source_.prepare(f); }
    WriteJob render(Slot& s, Prepared p) override;
    void retire(Slot& s, std::optional<Written> written) override;
    void stopWrites() override;

    // The job's end: the clipping warning and the message of `stop`, or of a job whose every
    // frame was left out; the exit code.
    int end(const std::optional<Stop>& stop);

private:
    void warnSequence() const;
    void line(Slot& s, const std::string& text) const;
    void note(Slot& s, const std::string& text) const;
    bool failed(Slot& s, const minihost::Status& status) const;
    bool setValues(Slot& s, const minihost::Image& image);
    bool resizeLayerOn() const;
    bool shadowOnlyOn() const;
    bool checkboxOn(std::string_view label) const;
    bool ownPrecision(const imageio::Layer& source) const;
    void sizeFrames(Slot& s, const imageio::Layer& source, int32_t width, int32_t height);
    WriteJob dryRun(Slot& s, const imageio::Layer& source);
    void countClipped(const Slot& s, const Written& w);
    void retireWritten(Slot& s, Written w);
    void sayChannels(Slot& s);
    std::string frameLine(const Slot& s, const Written& w) const;

    const RenderJob& job_;
    const RenderOptions& opt_;
    minihost::Instance& inst_;
    const minihost::Limits limits_;
    FrameSource source_;
    FrameOutput output_;
    ProgressBar bar_;
    int cores_;
    // Until the first render tells the frame's size, the next frame decodes beside it; one in
    // flight is the one-after-another order.
    size_t inFlight_;
    bool sized_ = false;
    bool warned_ = false;
    bool inputSaid_ = false, outputSaid_ = false;   // the colour conversions, said once a run
    bool opaqueSaid_ = false, leftOutSaid_ = false; // the alpha made up, the channels left out
    ShownValues shown_;                             // the values the frames before showed
    CutOff cut_, cutResized_;                       // frames cut off without and with Resize Layer
    uint64_t leftOut_ = 0;                          // frames left out as their input is missing
    uint64_t finished_ = 0;                         // frames retired
    Clipped clipped_;                               // samples the effect's 8 bits clip or quantise
    const imageio::Layer* counted_ = nullptr;       // the input last counted in clipped_
};

} // namespace obs::cli
