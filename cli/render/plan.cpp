/*
 * Turns the options of a render into a job that can run, or into a refusal whose Kind tells a
 * usage error from a file problem. planJob fills the job step by step and returns at the first
 * check that fails. The order matters: the frames come from the parsed patterns, and the checks on
 * inputs and outputs need both. Besides filling the job, planning can print notes, set the image
 * library's thread count and create the output folder. makeOutputFolder runs the folder step
 * alone, for when its creation was put off.
 */
#include "cli/plan.h"

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "../app.h"
#include "imageio/imageio.h"
#include "report.h"

namespace obs::cli {
namespace {

namespace fs = std::filesystem;
using minihost::Kind;
using minihost::Status;

// A refusal: its Kind says what it is (and so the exit code); the code only that it failed.
Status refused(Kind kind, std::string message) {
    return Status::error(kind == Kind::Usage ? ErrBadCallbackParam : ErrInternalFault,
                         std::move(message), kind);
}

void notePatterns(const RenderJob& job) {
    const RenderOptions& opt = job.options;
    // Each pair points at a parsed pattern and at the text it came from. Calling fail with ExitOk
    // only prints the note here: its result is not used and planning goes on.
    for (const auto& [pattern, path] :
         {std::pair(&job.inPattern, &opt.input), {&job.outPattern, &opt.output}}) {
        if (*pattern && !opt.quiet) {
            if (auto note = (*pattern)->hashNote(*path)) {
                fail(ExitOk, "note: " + *note);
            }
        }
    }
}

// Without --frames: the frames written in a pattern's name, else the input frames on disk, as
// oiiotool finds them; a gap among them is named, and --missing says what it does.
Result<FrameSet> framesOf(const RenderJob& job) {
    const RenderOptions& opt = job.options;
    // An explicit --frames wins over frames written in a name, and the input's name is asked
    // before the output's.
    if (opt.frames) {
        return *opt.frames;
    }
    for (const auto* pattern : {&job.inPattern, &job.outPattern}) {
        if (*pattern && (*pattern)->inlineFrames()) {
            return *(*pattern)->inlineFrames();
        }
    }
    if (!job.inPattern) {
        if (job.outPattern) {
            return refused(Kind::Usage, "the output " + opt.output +
                                            " is a frame pattern; say which frames with "
                                            "--frames A-B");
        }
        // With no pattern on either side the job is a single frame numbered 1. The number does not
        // reach the paths, as inputAt and outputAt return plain names unchanged.
        return FrameSet{{FrameRange{1, 1, 1}}};
    }
    const std::vector<int64_t> present = framesOnDisk(*job.inPattern);
    if (present.empty()) {
        return refused(Kind::File, "no frame of the input " + opt.input + " is in " +
                                       job.inPattern->folder() +
                                       "; say which frames with --frames A-B");
    }
    // The range runs from the first to the last frame found, with the gaps left in it. Frames 1, 2
    // and 5 on disk give a job of 1 to 5, with 3 and 4 as gaps for --missing to deal with.
    const FrameSet all{{FrameRange{present.front(), present.back(), 1}}};
    const FrameSet gaps = framesWithout(all, present);
    // Under --missing fail the refusal names them.
    if (!gaps.parts.empty() && !opt.quiet && opt.missing != Missing::Fail) {
        fail(ExitOk, "note: frames " + FrameSet::of(present).text() + " of " + opt.input +
                         " are on disk; " + gaps.text() + " missing");
    }
    return all;
}

Status checkFrames(const RenderJob& job) {
    const RenderOptions& opt = job.options;
    // With a plain output name each frame would be written to the same file, so only a job of one
    // frame may have one.
    if (!job.outPattern && job.count() > 1) {
        return refused(Kind::Usage,
                       "several frames need an output pattern such as out.%04d.png, not " +
                           opt.output);
    }
    return Status::success();
}

Status checkWriter(const RenderOptions& opt, int threads) {
    // A library that does not load is a file problem, while an extension it cannot write is a
    // usage error; the two end in different exit codes.
    if (auto loaded = imageio::loadLibrary(); !loaded.ok()) {
        return refused(Kind::File, loaded.message);
    }
    imageio::setThreads(threads);
    if (!imageio::canWrite(opt.output)) {
        std::string names;
        for (std::string_view e : imageio::writableExtensions()) {
            names += (names.empty() ? "" : ", ") + std::string(e);
        }
        return refused(Kind::Usage, opt.output + ": render does not write the extension \"" +
                                        fs::path(opt.output).extension().string() +
                                        "\"; it writes " + names);
    }
    // Before anything is rendered: a format only the image module writes needs it loaded.
    if (auto writer = imageio::writerAvailable(opt.output); !writer.ok()) {
        return refused(Kind::File, writer.message);
    }
    return Status::success();
}

Status checkFolder(const RenderOptions& opt, PlanSteps::Folder step) {
    std::error_code ec;
    // The path is made absolute first so that a bare name such as out.png has the current folder
    // as its parent instead of an empty path.
    const fs::path folder = fs::absolute(opt.output, ec).parent_path();
    // Later only excuses a folder that is absent. One that exists goes through the checks below,
    // so a folder that cannot be written to is reported during planning.
    if (step == PlanSteps::Folder::Later && !fs::exists(folder, ec)) {
        return Status::success();
    }
    if (step == PlanSteps::Folder::MustExist) {
        return fs::is_directory(folder, ec)
                   ? Status::success()
                   : refused(Kind::File,
                             opt.output + ": the folder " + folder.string() + " does not exist");
    }
    // A dry run creates nothing and skips the test for write access, so it can succeed where the
    // folder does not exist yet.
    if (!fs::is_directory(folder, ec) && !opt.dryRun) {
        fs::create_directories(folder, ec);
        // Success rests on the folder being there afterwards, not on the error code alone; the
        // system's reason is added only when there is one.
        if (ec || !fs::is_directory(folder)) {
            return refused(Kind::File, opt.output + ": cannot create the folder " +
                                           folder.string() +
                                           (ec ? ": " + ec.message() : std::string()));
        }
    }
    if (!opt.dryRun && ::access(folder.c_str(), W_OK) != 0) {
        return refused(Kind::File, opt.output + ": cannot write: the folder " + folder.string() +
                                       " is not writable");
    }
    return Status::success();
}

// Absent input frames are found before any work, so a failing job fails at once.
Status checkInputFrames(const RenderJob& job) {
    const uint64_t count = job.count();
    // Under --missing skip or hold absent frames are no reason to refuse, so this check passes
    // without listing the folder.
    if (!job.inPattern || job.options.missing != Missing::Fail) {
        return Status::success();
    }
    const FrameSet absent = framesWithout(job.frames, framesOnDisk(*job.inPattern));
    if (absent.parts.empty()) {
        return Status::success();
    }
    // The message names the first absent frame in full and counts the rest: a job of 1 to 10
    // without 4 and 7 names frame 4 and says 2 of 10 are missing. There is a first one because an
    // empty set returned above.
    const int64_t first = absent.at(0);
    return refused(Kind::File, "frame " + std::to_string(first) +
                                   " of the input is missing: " + job.inputAt(first) +
                                   " does not exist (" + std::to_string(absent.count()) + " of " +
                                   std::to_string(count) + " frames missing: " + absent.text() +
                                   "; --missing skip or hold renders the rest)");
}

// A frame must lie within a part and also on its step: 1 to 10 by 3 holds 4, but not 5, since (5 -
// 1) % 3 is 1.
bool holds(const FrameSet& frames, int64_t f) {
    return std::any_of(frames.parts.begin(), frames.parts.end(), [f](const FrameRange& r) {
        return f >= r.first && f <= r.last && (f - r.first) % r.step == 0;
    });
}

// The frames of the job whose output file is there already: only those can be an input.
std::vector<int64_t> outputsPresent(const RenderJob& job) {
    // A plain output has one path whatever the frame, so one frame stands for it. The disk is not
    // asked here; when the file is absent, the stat in checkFiles fails and nothing is compared.
    if (!job.outPattern) {
        return {job.frames.at(0)};
    }
    std::vector<int64_t> present = framesOnDisk(*job.outPattern);
    // Files that match the pattern but belong to frames outside the job are dropped, as this job
    // does not write them.
    std::erase_if(present, [&](int64_t f) { return !holds(job.frames, f); });
    return present;
}

// An output that is an input (by device and inode, so another name or a link to the same file
// counts too), a format that would lose the alpha.
Status checkFiles(const RenderJob& job) {
    const RenderOptions& opt = job.options;
    // With a background the result is flattened, so a format without alpha is accepted.
    if (!imageio::keepsAlpha(opt.output) && !opt.background) {
        return refused(Kind::Usage, opt.output + ": this format keeps no alpha, so the shadow "
                                                 "and the clear parts would be lost; write PNG, "
                                                 "TIFF or EXR, or flatten with --background COLOR");
    }
    for (const int64_t f : outputsPresent(job)) {
        const std::string in = job.inputAt(f);
        const std::string out = job.outputAt(f);
        struct stat a {
        }, b{};
        // Inode numbers are unique only within one device, so both must match. stat follows
        // symbolic links and so compares the files they lead to; if either path cannot be read,
        // the pair counts as different.
        if (::stat(in.c_str(), &a) == 0 && ::stat(out.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
            a.st_ino == b.st_ino) {
            return refused(Kind::Usage,
                           out + ": is the input " + in + "; writing it would destroy the source");
        }
    }
    return Status::success();
}

} // namespace

std::string RenderJob::inputAt(int64_t frame) const {
    return inPattern ? inPattern->at(frame) : options.input;
}

std::string RenderJob::outputAt(int64_t frame) const {
    return outPattern ? outPattern->at(frame) : options.output;
}

// Each step returns its own Status unchanged, so the caller gets the Kind and message of the first
// refusal. The steps argument chooses how the folder is treated, whether input frames are checked,
// and whether the canvas is worked out.
Result<RenderJob> planJob(const RenderOptions& options, minihost::Instance& instance, int threads,
                          const PlanSteps& steps) {
    RenderJob job;
    job.options = options;
    job.inPattern = FramePattern::parse(options.input);
    job.outPattern = FramePattern::parse(options.output);
    notePatterns(job);
    // The frames can come from the patterns, so both must be parsed before this; the checks below
    // then read job.frames.
    auto frames = framesOf(job);
    if (!frames) {
        return frames.status();
    }
    job.frames = *frames;
    if (auto s = checkFrames(job); !s.ok()) {
        return s;
    }
    if (auto s = checkWriter(options, threads); !s.ok()) {
        return s;
    }
    if (auto s = checkFolder(options, steps.folder); !s.ok()) {
        return s;
    }
    if (auto s = steps.inputFrames ? checkInputFrames(job) : Status::success(); !s.ok()) {
        return s;
    }
    // The callback is optional. It runs once the frames, the writer, the folder and the input
    // frames have passed, but checkFiles and the canvas can still refuse the job after it.
    if (steps.understood) {
        steps.understood(job);
    }
    if (auto s = checkFiles(job); !s.ok()) {
        return s;
    }
    // This is the one step that uses the effect's instance, and it comes after the checks that
    // need only names and files. When it is not asked for, job.canvas stays as it was constructed.
    if (steps.canvas) {
        auto canvas = sequenceCanvas(instance, options, job.frames);
        if (!canvas) {
            return canvas.status();
        }
        job.canvas = *canvas;
    }
    // The warning about keys comes last, so a refused job ends with its refusal alone and no
    // remarks on keyframes.
    if (!options.quiet) {
        warnKeysOutside(options.tracks, job.frames);
    }
    return job;
}

// Goes through the same checks as planning, so it also refuses a folder that is not writable, and
// in a dry run it creates nothing.
Status makeOutputFolder(const RenderOptions& options) {
    return checkFolder(options, PlanSteps::Folder::Make);
}

} // namespace obs::cli
