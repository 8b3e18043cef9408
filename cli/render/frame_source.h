// Which layer each frame of a job renders from: the still input read once, the pattern's frame,
// or under --missing the frame held or none; and which frames need no render (--skip-existing,
// --no-clobber).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cli/plan.h"
#include "pipeline.h"

namespace obs::cli {

// What the source gives a frame in frame order: a layer to render, or none, with the line the
// frame says instead (kept, skipped, left out) or the failure that stops the job.
struct FrameLayer {
    std::shared_ptr<const imageio::Layer> layer;
    std::string line;
    bool leftOut = false;    // its input is missing and --missing skip left it out
    std::string heldNote;    // " (input frame N held)"
    minihost::Status failed; // its Kind is the job's exit
};

class FrameSource {
public:
    FrameSource(const RenderJob& job, const minihost::Limits& limits);

    FrameRef frame(uint64_t ordinal) const;
    // On a worker: whether the output exists and is kept, whether the input exists, and a
    // pattern's input frame read.
    Prepared prepare(const FrameRef& f) const;
    // In frame order.
    FrameLayer take(const FrameRef& f, Prepared& p);

private:
    minihost::Result<imageio::Layer> read(const std::string& path) const;
    FrameLayer hold(const FrameRef& f);
    uint64_t alike(uint64_t ordinal, bool& outputsRead) const;
    bool keepsOutputs() const;
    uint64_t keptRun(const FrameRange& part, int64_t f, bool& outputsRead) const;
    static int64_t nextOnStep(const std::vector<int64_t>& present, const FrameRange& part,
                              int64_t f);

    const RenderJob& job_;
    const RenderOptions& opt_;
    minihost::Limits limits_;
    // The frames of each pattern on disk as the job starts, from one listing of each folder.
    std::vector<int64_t> inputsPresent_, outputsPresent_;
    int64_t firstKey_ = INT64_MAX, lastKey_ = INT64_MIN; // of the keyframed values
    bool outputThere(const FrameRef& f) const;
    bool inputThere(int64_t frame) const;
    std::shared_ptr<const imageio::Layer> still_; // a plain input, read once for every frame
    std::shared_ptr<const imageio::Layer> held_;  // the last input frame read, for --missing hold
    int64_t heldFrame_ = 0;
};

} // namespace obs::cli
