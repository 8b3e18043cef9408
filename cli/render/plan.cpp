#include "cli/plan.h"

#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "../app.h"
#include "imageio/imageio.h"

namespace obs::cli {
namespace {

namespace fs = std::filesystem;
using minihost::Kind;
using minihost::Status;

// Beyond this many frames the checks of each frame's files are left out or made another way: a
// look at each would keep a long sequence from starting for minutes.
constexpr uint64_t kCheckAhead = 100000;

// A refusal: its Kind says what it is (and so the exit code); the code only that it failed.
Status refused(Kind kind, std::string message) {
    return Status::error(kind == Kind::Usage ? ErrBadCallbackParam : ErrInternalFault,
                         std::move(message), kind);
}

void notePatterns(const RenderJob& job) {
    const RenderOptions& opt = job.options;
    for (const auto& [pattern, path] :
         {std::pair(&job.inPattern, &opt.input), {&job.outPattern, &opt.output}}) {
        if (*pattern && !opt.quiet) {
            if (auto note = (*pattern)->hashNote(*path)) {
                fail(ExitOk, "note: " + *note);
            }
        }
    }
}

Status checkFrames(const RenderJob& job) {
    const RenderOptions& opt = job.options;
    if ((job.inPattern || job.outPattern) && !opt.frames) {
        return refused(Kind::Usage, std::string(job.outPattern ? "the output " : "the input ") +
                                        (job.outPattern ? opt.output : opt.input) +
                                        " is a frame pattern; say which frames with --frames A-B");
    }
    if (!job.outPattern && job.count() > 1) {
        return refused(Kind::Usage,
                       "several frames need an output pattern such as out.%04d.png, not " +
                           opt.output);
    }
    return Status::success();
}

Status checkWriter(const RenderOptions& opt, int threads) {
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
    return Status::success();
}

Status checkFolder(const RenderOptions& opt, bool make) {
    std::error_code ec;
    const fs::path folder = fs::absolute(opt.output, ec).parent_path();
    if (!make) {
        return fs::is_directory(folder, ec)
                   ? Status::success()
                   : refused(Kind::File,
                             opt.output + ": the folder " + folder.string() + " does not exist");
    }
    if (!fs::is_directory(folder, ec) && !opt.dryRun) {
        fs::create_directories(folder, ec);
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
    if (!job.inPattern || job.options.missing != Missing::Fail || count > kCheckAhead) {
        return Status::success();
    }
    std::vector<int64_t> absent;
    for (uint64_t k = 0; k < count; ++k) {
        std::error_code ec;
        if (!fs::exists(job.inputAt(job.frames.at(k)), ec)) {
            absent.push_back(job.frames.at(k));
        }
    }
    if (absent.empty()) {
        return Status::success();
    }
    return refused(Kind::File, "frame " + std::to_string(absent.front()) +
                                   " of the input is missing: " + job.inputAt(absent.front()) +
                                   " does not exist (" + std::to_string(absent.size()) + " of " +
                                   std::to_string(count) +
                                   " frames missing: " + FrameSet::of(absent).text() +
                                   "; --missing skip or hold renders the rest)");
}

using FileIds = std::set<std::pair<dev_t, ino_t>>;

// The files in `folder` (not below it) by device and inode.
FileIds filesIn(const fs::path& folder) {
    FileIds ids;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        if (::stat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            ids.insert({st.st_dev, st.st_ino});
        }
    }
    return ids;
}

// Every input of the job is in one folder and every output in another, and no file is in both:
// then no output is an input, whatever the frames, found from what the folders hold rather than
// by a look at each of a long sequence's frames.
bool apartFolders(const RenderJob& job) {
    const auto folderOf = [](const std::string& path) {
        std::error_code ec;
        return fs::weakly_canonical(fs::absolute(path, ec), ec).parent_path();
    };
    const int64_t a = job.frames.at(0), b = job.frames.at(job.count() - 1);
    const fs::path in = folderOf(job.inputAt(a)), out = folderOf(job.outputAt(a));
    if (in != folderOf(job.inputAt(b)) || out != folderOf(job.outputAt(b)) || in == out) {
        return false; // a frame field in a folder's name, or one folder for both
    }
    const FileIds ins = filesIn(in);
    for (const auto& id : filesIn(out)) {
        if (ins.count(id)) {
            return false;
        }
    }
    return true;
}

// An output that is an input (by device and inode, so another name or a link to the same file
// counts too), a format that would lose the alpha.
Status checkFiles(const RenderJob& job) {
    const RenderOptions& opt = job.options;
    if (!imageio::keepsAlpha(opt.output) && !opt.background) {
        return refused(Kind::Usage, opt.output + ": this format keeps no alpha, so the shadow "
                                                 "and the clear parts would be lost; write PNG, "
                                                 "TIFF or EXR, or flatten with --background COLOR");
    }
    const uint64_t count = job.inPattern || job.outPattern ? job.count() : 1;
    if (count > kCheckAhead && apartFolders(job)) {
        return Status::success();
    }
    for (uint64_t k = 0; k < count; ++k) {
        const int64_t f = job.frames.at(k);
        const std::string in = job.inputAt(f);
        const std::string out = job.outputAt(f);
        struct stat a {
        }, b{};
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

Result<RenderJob> planJob(const RenderOptions& options, minihost::Instance& instance, int threads,
                          const PlanSteps& steps) {
    RenderJob job;
    job.options = options;
    job.inPattern = FramePattern::parse(options.input);
    job.outPattern = FramePattern::parse(options.output);
    job.frames = options.frames.value_or(FrameSet{{FrameRange{1, 1, 1}}});
    notePatterns(job);
    if (auto s = checkFrames(job); !s.ok()) {
        return s;
    }
    if (auto s = checkWriter(options, threads); !s.ok()) {
        return s;
    }
    if (auto s = checkFolder(options, steps.makeFolder); !s.ok()) {
        return s;
    }
    if (auto s = steps.inputFrames ? checkInputFrames(job) : Status::success(); !s.ok()) {
        return s;
    }
    if (steps.understood) {
        steps.understood(job);
    }
    if (auto s = checkFiles(job); !s.ok()) {
        return s;
    }
    if (steps.canvas) {
        auto canvas = sequenceCanvas(instance, options, job.frames);
        if (!canvas) {
            return canvas.status();
        }
        job.canvas = *canvas;
    }
    return job;
}

} // namespace obs::cli
