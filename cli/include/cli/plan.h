// A render job as planned: every check that needs no pixel, made before any pixel work, so a
// job that cannot run fails at once (and the farm can refuse it before it submits).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "cli/canvas.h"
#include "cli/options.h"
#include "minihost/host.h"

namespace obs::cli {

struct RenderJob {
    RenderOptions options;
    std::optional<FramePattern> inPattern, outPattern;
    FrameSet frames;              // one frame (1) when --frames is not given
    std::optional<Canvas> canvas; // one for every frame; none: each frame keeps its own output

    uint64_t count() const { return frames.count(); }
    std::string inputAt(int64_t frame) const;
    std::string outputAt(int64_t frame) const;
};

// Which of the checks a caller makes, beside the ones every plan makes.
struct PlanSteps {
    // The output's folder: made when absent (not on a dry run), and writable; made later by the
    // caller (makeOutputFolder) once its own checks pass, and writable if there now; or there
    // already, nothing made (a check of frames written).
    enum class Folder { Make, Later, MustExist } folder = Folder::Make;
    bool inputFrames = true; // no input frame is missing (under --missing fail)
    bool canvas = true;      // false: the caller finds the canvas itself, after checks of its own
    // Called once the frames are known, before the files are looked at (for -v).
    std::function<void(const RenderJob&)> understood{};
};

// The patterns and --frames agree; the image library loads (with `threads` threads) and writes
// the output's format; the output's folder is there; no input frame is missing; no output is an
// input; the output keeps alpha or --background flattens it; the canvas is found (each as
// `steps` says). Notes on the patterns' fields and keys outside the frames go to stderr unless
// --quiet. The failure's Kind says its exit code.
Result<RenderJob> planJob(const RenderOptions& options, minihost::Instance& instance, int threads,
                          const PlanSteps& steps = {});

// The output's folder made as render makes it, when absent, and writable (a Kind::File failure
// naming it otherwise).
minihost::Status makeOutputFolder(const RenderOptions& options);

} // namespace obs::cli
