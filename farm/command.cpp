// `obscurandelle farm slurm|verify|status`.
#include "farm/command.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "cli/canvas.h"
#include "cli/machine.h"
#include "cli/options.h"
#include "cli/plan.h"
#include "farm/record.h"
#include "farm/script.h"
#include "imageio/imageio.h"
#include "minihost/host.h"
#include "tools/exit.h"
#include "tools/option_table.h"
#include "tools/tool_args.h"

// POSIX leaves this declaration to the program. runProgram passes it on, so sbatch and squeue see
// the caller's environment.
extern char** environ;

namespace obs::farm {
namespace {

namespace fs = std::filesystem;

using tools::ExitEffect;
using tools::ExitFile; // frames missing or unreadable (verify, status)
using tools::ExitOk;
using tools::ExitSubmit;
using tools::ExitUsage;
using tools::fail;

constexpr const char* kHelpHead =
    "usage: obscurandelle farm slurm IN -o OUT [--frames A-B] [render options] [farm options]\n"
    "       obscurandelle farm verify IN -o OUT [--frames A-B] [render options]\n"
    "       obscurandelle farm status JOB [--log-dir DIR] [--effect PATH]\n"
    "\n"
    "slurm writes a batch script whose array tasks each render a chunk of the frames with\n"
    "render --skip-existing, every frame on the canvas of the whole sequence (the union of\n"
    "every frame's output, found before submission, or --canvas), and submits it with sbatch.\n"
    "Without --frames the frames are render's: those a pattern names, else the input frames\n"
    "on disk. The output's folder is made before the job is submitted.\n"
    "\n";

constexpr const char* kHelpTail =
    "\n"
    "verify checks every frame: present, decodes, the canvas's size and position; it lists\n"
    "the rest and prints the command that renders only those. status JOB does the same for a\n"
    "job from its record in the log folder (a file of your own), in the folder the job was\n"
    "submitted from, and shows its tasks still queued or running; it loads the effect you\n"
    "choose (--effect, or the default) and refuses a record made with another. clean -o OUT\n"
    "--frames A-B, which every task runs first, removes the temporary files a killed render\n"
    "left for those frames.\n"
    "\n"
    "Exit codes: 0 done (all frames present for verify), 2 usage, 3 frames missing or\n"
    "unreadable, 4 effect library problem, 6 sbatch failed.\n";

struct FarmOptions {
    // With neither set, runSlurm uses chunks of 10 frames; scan refuses both together.
    std::optional<int64_t> chunk, tasks;
    int cpus = 4;
    // Two: the next frame decodes and the last one is written while one renders, most of what
    // more would give, at a frame's memory more than one after another.
    int framesInFlight = 2;
    // Empty means that runSlurm takes the figure from estimateMiB and marks it as estimated in its
    // summary.
    std::optional<int64_t> memoryMiB;
    std::string time = "1:00:00";
    std::string partition, account, qos, jobName = "obscurandelle";
    // Zero means not given. It cannot come from the command line, because count starts at 1.
    int maxRunning = 0;
    std::vector<std::string> sbatchArgs;
    std::string logDir = ".";
    bool requeue = true;
    bool dryRun = false;
    // From the render arguments, which the tasks get without them.
    std::optional<std::string> frames, canvas, effect;
    // The words scan did not claim, in their original order and spelling.
    std::vector<std::string> renderArgs;
};

minihost::Result<int64_t> count(const std::string& option, const std::string& text, int64_t max) {
    auto v = tools::parseInteger(text);
    if (!v || *v < 1 || *v > max) {
        return minihost::Status::error(ErrBadCallbackParam, option + ": \"" + text +
                                                                "\" is outside 1 to " +
                                                                std::to_string(max));
    }
    return *v;
}

// An option of render's own table (not a parameter's) that takes its value as the next word.
bool takesRenderValue(const std::string& arg) {
    if (arg.rfind("--", 0) == 0) {
        const cli::OptionInfo* o = cli::renderOption(arg.substr(2));
        return o && !o->value.empty();
    }
    const auto rows = cli::renderOptions();
    return arg.size() == 2 && arg[0] == '-' && std::any_of(rows.begin(), rows.end(), [&](auto& o) {
               return o.shortName == arg[1] && !o.value.empty();
           });
}

using minihost::Status;

Status bad(std::string message) {
    return Status::error(ErrBadCallbackParam, std::move(message), minihost::Kind::Usage);
}

// A count from 1 to `max` into `field`.
template <class T>
Status countInto(T& field, std::string_view option, std::string_view v, int64_t max) {
    auto n = count(std::string(option), std::string(v), max);
    if (!n) {
        return n.status();
    }
    field = T(*n);
    return Status::success();
}

Status textInto(std::string& field, std::string_view v) {
    field = std::string(v);
    return Status::success();
}

// One option the farm takes out of the arguments (help() says them to people). Those that are
// render's too (by render's own table) are the ones whose value the farm decides for every task,
// taken out for verify as well.
struct FarmOption {
    std::string_view name;
    Status (*fill)(FarmOptions& o, std::string_view value);
    std::string_view value = {}; // as the help names it; "": a flag, which takes none
    std::string_view help = {};  // "": render's option, which render's help describes
};

using FO = FarmOptions;
using SV = std::string_view;

const FarmOption kFarmOptions[] = {
    {"--chunk-size", [](FO& o, SV v) { return countInto(o.chunk, "--chunk-size", v, 1000000000); },
     "N",
     "frames a task (default: 10; at most MaxArraySize tasks: scontrol show config, else 1001)"},
    {"--tasks", [](FO& o, SV v) { return countInto(o.tasks, "--tasks", v, 1000000000); }, "N",
     "or: this many tasks, the frames shared evenly"},
    {"--cpus", [](FO& o, SV v) { return countInto(o.cpus, "--cpus", v, 1024); }, "N",
     "CPUs a task, and its render threads (default: 4)"},
    {"--in-flight", [](FO& o, SV v) { return countInto(o.framesInFlight, "--in-flight", v, 1024); },
     "N", "frames a task's render holds at once (default: 2)"},
    {"--max-running", [](FO& o, SV v) { return countInto(o.maxRunning, "--max-running", v, 1024); },
     "N", "at most N tasks at once"},
    {"--mem", [](FO& o, SV v) { return countInto(o.memoryMiB, "--mem", v, int64_t(1) << 30); },
     "MIB", "memory a task (default: estimated from the canvas and stated)"},
    {"--time", [](FO& o, SV v) { return textInto(o.time, v); }, "T",
     "time limit a task, in Slurm's form (default: 1:00:00)"},
    {"--partition", [](FO& o, SV v) { return textInto(o.partition, v); }, "P", "passed to Slurm"},
    {"--account", [](FO& o, SV v) { return textInto(o.account, v); }, "A", "passed to Slurm"},
    {"--qos", [](FO& o, SV v) { return textInto(o.qos, v); }, "Q", "passed to Slurm"},
    {"--job-name", [](FO& o, SV v) { return textInto(o.jobName, v); }, "NAME", "passed to Slurm"},
    {"--sbatch-arg", [](FO& o, SV v) { return (o.sbatchArgs.emplace_back(v), Status::success()); },
     "ARG", "one more sbatch argument, as one word (repeatable)"},
    {"--log-dir", [](FO& o, SV v) { return textInto(o.logDir, v); }, "DIR",
     "task logs and the job's record (default: the current folder)"},
    {"--no-requeue", [](FO& o, SV) { return (o.requeue = false, Status::success()); }, "",
     "do not run pre-empted tasks again (default: --requeue)"},
    {"--dry-run", [](FO& o, SV) { return (o.dryRun = true, Status::success()); }, "",
     "print the script and the sbatch command; submit nothing"},
    {"--frames", [](FO& o, SV v) { return (o.frames = std::string(v), Status::success()); },
     "LIST"},
    {"--canvas", [](FO& o, SV v) { return (o.canvas = std::string(v), Status::success()); }, "C"},
    {"--effect", [](FO& o, SV v) { return (o.effect = std::string(v), Status::success()); },
     "PATH"},
    {"--threads",
     [](FO&, SV) {
         return bad("--threads: the tasks render with the CPUs Slurm gives them; use --cpus");
     },
     "N"},
    // Every task renders with it already.
    {"--skip-existing", [](FO&, SV) { return Status::success(); }},
};

// The usage: its head, the rows of the farm's own options, its tail.
std::string help() {
    std::vector<tools::OptionLine> rows;
    for (const FarmOption& f : kFarmOptions) {
        if (!f.help.empty()) {
            rows.push_back(
                {std::string(f.name) + (f.value.empty() ? "" : " ") + std::string(f.value),
                 f.help});
        }
    }
    return kHelpHead + tools::optionLines(rows, 24) + kHelpTail;
}

const FarmOption* farmOption(std::string_view name) {
    for (const FarmOption& f : kFarmOptions) {
        if (f.name == name) {
            return &f;
        }
    }
    return nullptr;
}

// Farm options out; the rest are render's. `withSlurm` false: only the render's are taken out.
minihost::Result<FarmOptions> scan(std::span<const std::string> args, bool withSlurm) {
    FarmOptions o;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& word = args[i];
        const size_t eq = word.rfind("--", 0) == 0 ? word.find('=') : std::string::npos;
        const std::string name = word.substr(0, eq);
        const FarmOption* f = farmOption(name);
        if (!f || (!withSlurm && !cli::renderOption(std::string_view(name).substr(2)))) {
            o.renderArgs.push_back(word);
            // A value of one of render's options goes with it, whatever it looks like.
            if (takesRenderValue(word) && i + 1 < args.size()) {
                o.renderArgs.push_back(args[++i]);
            }
            continue;
        }
        std::string value;
        if (eq != std::string::npos) {
            value = word.substr(eq + 1);
        } else if (!f->value.empty() && i + 1 < args.size()) {
            value = args[++i];
        } else if (!f->value.empty()) {
            return bad(name + " needs a value");
        }
        if (auto s = f->fill(o, value); !s.ok()) {
            return s;
        }
    }
    if (o.chunk && o.tasks) {
        return bad("give --chunk-size or --tasks, not both");
    }
    return o;
}

// What both slurm and verify need: the effect, the parsed render options and the canvas.
struct Sequence {
    // Members are destroyed in reverse order, so the instance goes before the library it was
    // created from. Keep the library first.
    minihost::LibraryPtr library;
    minihost::InstancePtr instance;
    cli::RenderOptions render;
    cli::FrameRange frames;
    cli::Canvas canvas;
    std::string effectPath;
    int64_t layerWidth = 0, layerHeight = 0;
};

std::optional<Sequence> prepare(const FarmOptions& o, bool submit, int& code) {
    Sequence s;
    s.effectPath = fs::absolute(tools::effectPath(o.effect, OBS_DEFAULT_EFFECT)).string();
    auto library = minihost::Library::open(s.effectPath);
    if (!library) {
        code = fail(ExitEffect, "cannot load the effect library " + s.effectPath + ": " +
                                    library.status().message);
        return std::nullopt;
    }
    auto instance = minihost::Instance::create(*library, {});
    if (!instance || !(*instance)->start().ok()) {
        code = fail(ExitEffect, "the effect library " + s.effectPath + " does not set up");
        return std::nullopt;
    }
    s.library = std::move(*library);
    s.instance = std::move(*instance);
    std::vector<std::string> args = o.renderArgs;
    if (o.frames) {
        args.insert(args.end(), {"--frames", *o.frames});
    }
    const auto params = s.instance->params().list();
    auto parsed = cli::parseRenderArgs(args, params);
    if (!parsed) {
        code = fail(ExitUsage, parsed.status().message);
        return std::nullopt;
    }
    s.render = std::move(*parsed);
    if (!cli::FramePattern::parse(s.render.output)) {
        code = fail(ExitUsage, "the output " + s.render.output +
                                   " must be a frame pattern such as out.%04d.png");
        return std::nullopt;
    }
    // The checks render makes before any pixel work, here before the job is submitted or its
    // frames looked at; the tasks find no input missing only if it is so now, and a job to
    // submit makes the output's folder once the farm's own checks pass (makeOutputFolder). The
    // frames are render's: --frames, else those written in a pattern, else the input frames on
    // disk. The canvas comes after the farm's own checks (findCanvas).
    using Folder = cli::PlanSteps::Folder;
    auto plan = cli::planJob(s.render, *s.instance, 0,
                             {.folder = submit ? Folder::Later : Folder::MustExist,
                              .inputFrames = submit,
                              .canvas = false});
    if (!plan) {
        code = fail(tools::exitCode(plan.status()), plan.status().message);
        return std::nullopt;
    }
    // Array tasks take consecutive slices of one range.
    const cli::FrameSet& set = plan->frames;
    if (set.parts.size() != 1 || set.parts[0].step != 1) {
        code = fail(ExitUsage, "farm takes one range of frames, A-B, not " + set.text());
        return std::nullopt;
    }
    s.render.frames = set;
    s.frames = set.parts[0];
    return s;
}

// The canvas every task renders on: the union unless told otherwise, so frames from different
// machines stack. False, with the message printed and `code` set, when it cannot be found.
bool findCanvas(const FarmOptions& o, Sequence& s, int& code) {
    auto choice = cli::parseCanvas(o.canvas.value_or("union"));
    if (!choice) {
        code = fail(ExitUsage, choice.status().message);
        return false;
    }
    s.render.canvas = *choice;
    auto canvas = cli::sequenceCanvas(*s.instance, s.render, *s.render.frames);
    if (!canvas) {
        code = fail(canvas.status().code == ErrBadCallbackParam ? ExitUsage : ExitFile,
                    canvas.status().message);
        return false;
    }
    s.canvas = **canvas;
    return true;
}

// On Linux this link names the running program, so the tasks and the printed resubmit command use
// the same one. If it cannot be read, the bare name is left for PATH to find.
std::string selfPath() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("obscurandelle") : p.string();
}

// Runs `argv` without a shell; its stdout comes back in `out`, its stderr is ours or, with
// `quiet`, dropped. -1 when it cannot start.
int runProgram(const std::vector<std::string>& argv, std::string& out, bool quiet = false) {
    int pipefd[2];
    if (::pipe(pipefd) != 0) {
        return -1;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    posix_spawn_file_actions_addclose(&fa, pipefd[0]);
    if (quiet) {
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
    std::vector<char*> cargv;
    for (const auto& a : argv) {
        cargv.push_back(const_cast<char*>(a.c_str()));
    }
    cargv.push_back(nullptr);
    pid_t pid = -1;
    const int started = posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(pipefd[1]);
    if (started != 0) {
        ::close(pipefd[0]);
        return -1;
    }
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) {
        out.append(buf, size_t(n));
    }
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Each word is quoted for the shell, so the printed line can be pasted even when a path holds
// spaces.
std::string commandLine(const std::vector<std::string>& argv) {
    std::string s;
    for (const auto& a : argv) {
        s += (s.empty() ? "" : " ") + shellQuote(a);
    }
    return s;
}

// The tasks an array job may have: Slurm's MaxArraySize (the largest index is one less), as
// `scontrol show config` states it, else Slurm's default.
struct ArrayLimit {
    int64_t tasks = 1001;
    std::string source = "Slurm's default MaxArraySize";
};

ArrayLimit arrayLimit() {
    ArrayLimit limit;
    std::string config;
    if (runProgram({"scontrol", "show", "config"}, config, true) != 0) {
        return limit;
    }
    std::istringstream lines(config);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string key, eq, value;
        if (words >> key >> eq >> value && key == "MaxArraySize" && eq == "=") {
            if (auto n = tools::parseInteger(value); n && *n >= 1) {
                limit.tasks = *n;
                limit.source = "this cluster's MaxArraySize (scontrol show config)";
            }
        }
    }
    return limit;
}

// sbatch's --output is a pattern: "%%" is a '%', and a backslash anywhere turns every pattern
// off (the tasks would share one log), so one cannot be passed on.
minihost::Result<std::string> logPattern(const std::string& logDir) {
    if (logDir.find('\\') != std::string::npos) {
        return minihost::Status::error(
            ErrBadCallbackParam, "--log-dir: \"" + logDir +
                                     "\" holds a backslash, which makes sbatch read the log "
                                     "names as they stand, one log for every task; use another "
                                     "folder");
    }
    std::string out;
    for (char c : (fs::path(logDir) / "").string()) {
        out += c == '%' ? std::string("%%") : std::string(1, c);
    }
    return out + "%x-%A_%a.log";
}

// A task's memory: measured peaks of one frame at a time were 163 MB at 1080p and 378 MB at 4K
// (layer, output, the canvas, the render's work images); each frame more in flight holds its
// input and its output twice, as rendered and on the canvas (12 bytes a canvas pixel; 131 MB
// more at 4K measured). The estimate keeps a margin over them.
int64_t estimateMiB(const Sequence& s, int framesInFlight) {
    const int64_t pixels = int64_t(s.canvas.width) * s.canvas.height;
    const int64_t perPixel = 32 + 12 * int64_t(std::max(framesInFlight, 1) - 1);
    // Rounds up to whole MiB on top of a fixed 192. A 3840 by 2160 canvas with two frames in
    // flight needs 44 bytes a pixel, or 349 MiB after rounding, which gives 541.
    return 192 + (pixels * perPixel + (1 << 20) - 1) / (1 << 20);
}

struct Prepared {
    FarmOptions options;
    Sequence sequence;
};

// The options of a Slurm command and the sequence they name; on failure `code` is the exit code
// and the message has been printed.
// `submit`: for a job to submit, whose input frames must all be there now and whose canvas the
// caller finds after checks of its own; else (verify) the canvas is found here.
std::optional<Prepared> scanAndPrepare(std::span<const std::string> args, int& code, bool submit,
                                       const std::optional<std::string>& effect = {}) {
    auto o = scan(args, true);
    if (!o) {
        code = fail(ExitUsage, o.status().message);
        return std::nullopt;
    }
    if (effect) {
        o->effect = effect;
    }
    auto s = prepare(*o, submit, code);
    if (!s || (!submit && !findCanvas(*o, *s, code))) {
        return std::nullopt;
    }
    return Prepared{std::move(*o), std::move(*s)};
}

// The job the tasks run: the frames in chunks Slurm takes, the canvas, each task's resources.
// Nullopt, with the message printed and `code` set, when it cannot be made.
std::optional<Job> planSlurmJob(const FarmOptions& o, Sequence& s, int& code) {
    Job job;
    job.program = selfPath();
    job.workdir = fs::current_path().string();
    job.renderArgs = o.renderArgs;
    job.output = s.render.output;
    job.renderArgs.insert(job.renderArgs.end(), {"--effect", s.effectPath});
    job.first = s.frames.first;
    job.last = s.frames.last;
    const int64_t frames = job.last - job.first + 1;
    job.chunk = o.tasks ? (frames + *o.tasks - 1) / *o.tasks : o.chunk.value_or(10);
    // Refused before the canvas is looked for: a job Slurm will not take is not worth the wait.
    if (const ArrayLimit limit = arrayLimit(); taskCount(job) > limit.tasks) {
        code = fail(ExitUsage,
                    std::to_string(frames) + " frames in tasks of " + std::to_string(job.chunk) +
                        " make " + std::to_string(taskCount(job)) + " array tasks, more than " +
                        std::to_string(limit.tasks) + " (" + limit.source + "); use --chunk-size " +
                        std::to_string((frames + limit.tasks - 1) / limit.tasks) +
                        " or more, or --tasks " + std::to_string(limit.tasks) + " or fewer");
        return std::nullopt;
    }
    if (!findCanvas(o, s, code)) {
        return std::nullopt;
    }
    job.canvas = cli::formatCanvas(s.canvas);
    job.cpus = o.cpus;
    job.framesInFlight = o.framesInFlight;
    job.memoryMiB = o.memoryMiB.value_or(estimateMiB(s, o.framesInFlight));
    job.time = o.time;
    job.jobName = o.jobName;
    job.partition = o.partition;
    job.account = o.account;
    job.qos = o.qos;
    job.maxRunning = o.maxRunning;
    job.requeue = o.requeue;
    return job;
}

// The batch script as a new file of its own in the log folder; its path. Nullopt, with the
// message printed and `code` set, when it cannot be written.
std::optional<std::string> writeBatchScript(const std::string& logDir, const std::string& script,
                                            int& code) {
    std::error_code ec;
    fs::create_directories(logDir, ec);
    std::string path = (fs::path(logDir) / "obscurandelle-farm-XXXXXX.sh").string();
    const int fd = ::mkstemps(path.data(), 3);
    if (fd < 0) {
        code = fail(ExitFile, "cannot write the batch script in " + logDir);
        return std::nullopt;
    }
    const bool written = ::write(fd, script.data(), script.size()) == ssize_t(script.size());
    ::close(fd);
    if (!written) {
        code = fail(ExitFile, "cannot write the batch script " + path);
        return std::nullopt;
    }
    return path;
}

// The record status reads: where and with what the job was made, the effect and canvas it took
// fixed (the last of an option counts), and the frames found now, whatever is on disk when the
// job is checked.
Record jobRecord(std::span<const std::string> args, const FarmOptions& o, const Sequence& s,
                 const Job& job) {
    Record record{job.workdir, {args.begin(), args.end()}};
    record.args.insert(record.args.end(), {"--effect", s.effectPath});
    if (!o.canvas) {
        record.args.insert(record.args.end(), {"--canvas", job.canvas});
    }
    if (!o.frames) {
        record.args.insert(record.args.end(), {"--frames", s.render.frames->text()});
    }
    return record;
}

int runSlurm(std::span<const std::string> args) {
    int code = 0;
    auto p = scanAndPrepare(args, code, true);
    if (!p) {
        return code;
    }
    const FarmOptions& o = p->options;
    Sequence& s = p->sequence;
    auto logs = logPattern(o.logDir);
    if (!logs) {
        return fail(ExitUsage, logs.status().message);
    }
    auto job = planSlurmJob(o, s, code);
    if (!job) {
        return code;
    }
    auto script = batchScript(*job);
    if (!script) {
        return fail(ExitUsage, script.status().message);
    }
    std::vector<std::string> sbatch = {"sbatch", "--parsable", "--output=" + *logs};
    sbatch.insert(sbatch.end(), o.sbatchArgs.begin(), o.sbatchArgs.end());
    std::fprintf(stderr,
                 "%lld frames in %lld tasks of %lld, canvas %s, %d CPUs and %lld MiB%s "
                 "a task\n",
                 static_cast<long long>(job->last - job->first + 1),
                 static_cast<long long>(taskCount(*job)), static_cast<long long>(job->chunk),
                 job->canvas.c_str(), job->cpus, static_cast<long long>(job->memoryMiB),
                 o.memoryMiB ? "" : " (estimated)");
    if (o.dryRun) {
        std::fputs(script->c_str(), stdout);
        std::printf("# submit with: %s SCRIPT\n", commandLine(sbatch).c_str());
        return ExitOk;
    }
    if (auto made = cli::makeOutputFolder(s.render); !made.ok()) {
        return fail(tools::exitCode(made), made.message);
    }
    const auto scriptPath = writeBatchScript(o.logDir, *script, code);
    if (!scriptPath) {
        return code;
    }
    sbatch.push_back(*scriptPath);
    std::string out;
    const int rc = runProgram(sbatch, out);
    if (rc != 0) {
        return fail(ExitSubmit, rc < 0 ? "sbatch cannot be run (is Slurm installed?)"
                                       : "sbatch refused the job (exit " + std::to_string(rc) +
                                             "); the script is " + *scriptPath);
    }
    const std::string jobId = out.substr(0, out.find_first_of(";\n"));
    std::printf("%s\n", jobId.c_str());
    if (auto w = writeRecord(recordPath(o.logDir, jobId), jobRecord(args, o, s, *job)); !w.ok()) {
        return fail(ExitFile, "job " + jobId + " is submitted, but " + w.message +
                                  "; check it with farm verify and the same arguments");
    }
    return ExitOk;
}

// Frames in increasing order as runs of consecutive ones ("5-9,12"); past a number of runs only
// counted, so a walk over any range keeps a bounded list.
class FrameRuns {
public:
    void add(int64_t frame) { add(frame, frame); }
    // Frames from..to, after every frame added so far.
    void add(int64_t from, int64_t to) {
        const bool extends = count_ > 0 && from == last_ + 1;
        first_ = count_ == 0 ? from : first_;
        last_ = to;
        count_ += to - from + 1;
        if (extends) {
            if (unkept_ == 0) {
                runs_.parts.back().last = to;
            }
        } else if (runs_.parts.size() < kKept) {
            runs_.parts.push_back({from, to, 1});
        } else {
            ++unkept_;
        }
    }
    int64_t count() const { return count_; }
    int64_t first() const { return first_; }
    int64_t last() const { return last_; }
    std::string text() const {
        if (count_ == 0) {
            return "none";
        }
        std::string s = runs_.text();
        if (unkept_ > 0) {
            s += ",... (" + std::to_string(unkept_) + " runs more, " + std::to_string(count_) +
                 " frames in all, up to " + std::to_string(last_) + ")";
        }
        return s;
    }

private:
    static constexpr size_t kKept = 10000;
    cli::FrameSet runs_;
    int64_t count_ = 0, first_ = 0, last_ = 0, unkept_ = 0;
};

// What verify found of a sequence.
struct Findings {
    FrameRuns missing, bad;
    std::vector<std::string> badPaths; // the first kMaxRemoved, for the rm printed
    int64_t good = 0;
};

constexpr size_t kMaxRemoved = 1000;

// Why the file is no good frame of the sequence, or "" when it is one.
std::string badReason(const Sequence& s, const std::string& path) {
    // A file holds its own top-left on the layer's frame: the canvas's corner.
    auto layer = imageio::readImage(path);
    if (!layer) {
        return layer.status().message; // the reader's message names the file already
    }
    const bool on = layer->image.width() == s.canvas.width &&
                    layer->image.height() == s.canvas.height && layer->offsetX == s.canvas.x &&
                    layer->offsetY == s.canvas.y;
    return on ? std::string() : path + ": not on the sequence's canvas";
}

// The frames of the sequence's range whose files are there, from one listing of the folder.
std::vector<int64_t> framesPresent(const cli::FramePattern& pattern, const cli::FrameRange& range) {
    std::vector<int64_t> present = cli::framesOnDisk(pattern);
    std::erase_if(present, [&](int64_t f) { return f < range.first || f > range.last; });
    return present;
}

// Reads the frames found on disk block by block, each block on as many threads as the cores and
// the memory hold a decoded canvas each, and prints what is wrong in frame order as it goes; the
// frames not on disk are the gaps between them, so a range of any length is answered from the
// files present, in bounded memory.
Findings checkFrames(const Sequence& s) {
    const auto pattern = cli::FramePattern::parse(s.render.output);
    const std::vector<int64_t> present = framesPresent(*pattern, s.frames);
    const int64_t total = int64_t(present.size());
    constexpr int64_t kBlock = 16384;
    std::vector<std::string> why(size_t(std::min(total, kBlock)));
    const uint64_t canvasBytes = uint64_t(s.canvas.width) * uint64_t(s.canvas.height) * 8;
    const int64_t threads = std::clamp<int64_t>(
        int64_t(cli::availableMemory() / 2 / std::max<uint64_t>(canvasBytes, 1)), 1,
        std::min<int64_t>(cli::usableCores(), std::max<int64_t>(int64_t(why.size()), 1)));
    Findings out;
    int64_t next = s.frames.first; // the first frame not yet counted
    const auto gapTo = [&](int64_t frame) {
        if (frame > next) {
            out.missing.add(next, frame - 1);
        }
        next = frame + 1;
    };
    auto lastReport = std::chrono::steady_clock::now();
    for (int64_t base = 0; base < total; base += kBlock) {
        const int64_t n = std::min(kBlock, total - base);
        std::atomic<int64_t> taken{0};
        const auto check = [&] {
            for (int64_t k; (k = taken.fetch_add(1)) < n;) {
                why[size_t(k)] = badReason(s, pattern->at(present[size_t(base + k)]));
            }
        };
        {
            std::vector<std::jthread> pool;
            for (int64_t t = 1; t < std::min(threads, n); ++t) {
                try {
                    pool.emplace_back(check);
                } catch (const std::system_error&) {
                    break; // fewer threads: the others take their frames
                }
            }
            check();
        }
        for (int64_t k = 0; k < n; ++k) {
            const int64_t frame = present[size_t(base + k)];
            gapTo(frame);
            if (why[size_t(k)].empty()) {
                ++out.good;
                continue;
            }
            out.bad.add(frame);
            if (out.badPaths.size() < kMaxRemoved) {
                out.badPaths.push_back(pattern->at(frame));
            }
            std::printf("%s\n", why[size_t(k)].c_str());
            why[size_t(k)].clear();
        }
        const auto now = std::chrono::steady_clock::now();
        if (now - lastReport > std::chrono::seconds(5)) {
            lastReport = now;
            std::fflush(stdout);
            std::fprintf(stderr, "obscurandelle: %lld of %lld frames on disk checked\n",
                         static_cast<long long>(base + n), static_cast<long long>(total));
        }
    }
    gapTo(s.frames.last + 1);
    return out;
}

// `args` are farm slurm's; `effect`, when given, is the library loaded whatever they name, and
// `prefix` goes before the resubmit command (a cd to the folder the paths start from).
int verify(std::span<const std::string> args, const std::optional<std::string>& effect = {},
           const std::string& prefix = {}) {
    int code = 0;
    auto p = scanAndPrepare(args, code, false, effect);
    if (!p) {
        return code;
    }
    const FarmOptions* o = &p->options;
    const Sequence* s = &p->sequence;
    const Findings f = checkFrames(*s);
    std::printf("%lld of %lld frames good on canvas %s; missing: %s; unreadable: %s\n",
                static_cast<long long>(f.good),
                static_cast<long long>(s->frames.last - s->frames.first + 1),
                cli::formatCanvas(s->canvas).c_str(), f.missing.text().c_str(),
                f.bad.text().c_str());
    if (f.missing.count() == 0 && f.bad.count() == 0) {
        return ExitOk;
    }
    const bool both = f.missing.count() > 0 && f.bad.count() > 0;
    const FrameRuns& one = f.missing.count() > 0 ? f.missing : f.bad;
    const int64_t from = both ? std::min(f.missing.first(), f.bad.first()) : one.first();
    const int64_t to = both ? std::max(f.missing.last(), f.bad.last()) : one.last();
    // --skip-existing leaves every good frame between the first and last to redo.
    std::vector<std::string> again = {selfPath(), "farm", "slurm"};
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--frames" && i + 1 < args.size()) {
            ++i;
        } else if (args[i].rfind("--frames=", 0) != 0) {
            again.push_back(args[i]);
        }
    }
    again.insert(again.end(), {"--frames", std::to_string(from) + "-" + std::to_string(to)});
    if (!o->canvas) {
        again.insert(again.end(), {"--canvas", cli::formatCanvas(s->canvas)});
    }
    std::string line = prefix;
    if (f.bad.count() > int64_t(kMaxRemoved)) {
        line = "(remove the " + std::to_string(f.bad.count()) + " unreadable frames first) " + line;
    } else if (f.bad.count() > 0) {
        std::vector<std::string> rm = {"rm", "-f", "--"};
        rm.insert(rm.end(), f.badPaths.begin(), f.badPaths.end());
        line += commandLine(rm) + " && ";
    }
    std::printf("resubmit: %s%s\n", line.c_str(), commandLine(again).c_str());
    return ExitFile;
}

// Whether two paths name one file (or, where either is not there, the same path).
bool sameFile(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    const bool same = fs::equivalent(a, b, ec);
    return ec ? fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec) : same;
}

int status(std::span<const std::string> args) {
    std::string job, logDir = ".";
    std::optional<std::string> effect;
    for (size_t i = 0; i < args.size(); ++i) {
        if ((args[i] == "--log-dir" || args[i] == "--effect") && i + 1 < args.size()) {
            if (args[i] == "--effect") {
                effect = args[++i];
            } else {
                logDir = args[++i];
            }
        } else if (job.empty() && !args[i].empty() && args[i][0] != '-') {
            job = args[i];
        } else {
            return fail(ExitUsage,
                        "farm status takes a job id, --log-dir DIR and --effect LIB, not " +
                            args[i]);
        }
    }
    if (job.empty() ||
        !std::all_of(job.begin(), job.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return fail(ExitUsage, "farm status needs the job id sbatch gave");
    }
    const std::string path = recordPath(logDir, job);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) {
        return fail(ExitFile, "no record of job " + job + " in " + logDir +
                                  " (submitted from elsewhere? use --log-dir)");
    }
    auto record = readRecord(path);
    if (!record) {
        return fail(ExitFile, record.status().message);
    }
    // The library this check loads is the one its user chose (or the program's own), found
    // from here; the record only says which it was made with.
    const fs::path chosen = fs::absolute(tools::effectPath(effect, OBS_DEFAULT_EFFECT));
    if (::chdir(record->workdir.c_str()) != 0) {
        return fail(ExitFile, "job " + job + " was submitted from " + record->workdir +
                                  ", which cannot be entered: " + std::strerror(errno));
    }
    auto recorded = scan(record->args, true);
    if (!recorded) {
        return fail(ExitUsage, path + ": " + recorded.status().message);
    }
    if (recorded->effect && !sameFile(fs::absolute(*recorded->effect), chosen)) {
        const std::string named = fs::absolute(*recorded->effect).string();
        return fail(ExitEffect, "job " + job + " was made with the effect library " + named +
                                    ", not the one this check loads (" + chosen.string() +
                                    "); a record's library is loaded only when you choose it: "
                                    "to check the job with it, add --effect " +
                                    shellQuote(named));
    }
    std::string queued;
    if (runProgram({"squeue", "--noheader", "--array", "--jobs", job, "--format", "%i %T %R"},
                   queued) == 0) {
        std::printf("%s", queued.empty() ? "no task queued or running\n" : queued.c_str());
    }
    return verify(record->args, chosen.string(), "cd " + shellQuote(record->workdir) + " && ");
}

int clean(std::span<const std::string> args) {
    std::optional<std::string> output;
    std::optional<cli::FrameSet> frames;
    // Reads the words in pairs and passes over names it does not know; the test of the count below
    // catches those.
    for (size_t i = 0; i + 1 < args.size(); i += 2) {
        if (args[i] == "-o") {
            output = args[i + 1];
        } else if (args[i] == "--frames") {
            auto f = cli::parseFrames(args[i + 1]);
            if (!f) {
                return fail(ExitUsage, f.status().message);
            }
            frames = *f;
        }
    }
    const auto pattern = output ? cli::FramePattern::parse(*output) : std::nullopt;
    // With four words and both values set, the pairs can only have been one -o and one --frames,
    // in either order.
    if (!pattern || !frames || args.size() != 4) {
        return fail(ExitUsage, "farm clean takes -o PATTERN --frames A-B");
    }
    // Only names of the writer's own pattern whose writer has gone (it holds a lock while it
    // writes), so a task that overlaps a live one takes nothing from it.
    for (uint64_t k = 0; k < frames->count(); ++k) {
        const std::string path = pattern->at(frames->at(k));
        if (const int n = imageio::removeLeftovers(path); n > 0) {
            std::printf("removed %d temporary file%s of %s, left by an earlier run\n", n,
                        n == 1 ? "" : "s", path.c_str());
        }
    }
    return ExitOk;
}

} // namespace

int RunFarmCommand(std::span<const std::string> args) {
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
        std::fputs(help().c_str(), args.empty() ? stderr : stdout);
        return args.empty() ? ExitUsage : ExitOk;
    }
    const std::span<const std::string> rest = args.subspan(1);
    if (std::find(rest.begin(), rest.end(), "--help") != rest.end()) {
        std::fputs(help().c_str(), stdout);
        return ExitOk;
    }
    if (args[0] == "slurm") {
        return runSlurm(rest);
    }
    if (args[0] == "verify") {
        return verify(rest);
    }
    if (args[0] == "status") {
        return status(rest);
    }
    if (args[0] == "clean") {
        return clean(rest);
    }
    return fail(ExitUsage, "unknown farm command " + args[0] + " (see obscurandelle farm --help)");
}

} // namespace obs::farm
