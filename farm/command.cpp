// `obscurandelle farm slurm|verify|status`.
#include "farm/command.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "cli/canvas.h"
#include "cli/machine.h"
#include "cli/options.h"
#include "farm/script.h"
#include "imageio/imageio.h"
#include "minihost/host.h"
#include "minihost/tool_args.h"

// POSIX leaves this declaration to the program. runProgram passes it on, so sbatch and squeue see
// the caller's environment.
extern char** environ;

namespace obs::farm {
namespace {

namespace fs = std::filesystem;

// kHelp prints these numbers for users, so the two have to change together.
enum Exit : int {
    ExitOk = 0,
    ExitUsage = 2,
    ExitFile = 3, // frames missing or unreadable (verify, status)
    ExitEffect = 4,
    ExitSubmit = 6, // sbatch refused the job or is not there
};

// Line breaks become spaces, so a message from a library still takes one line on stderr. The code
// is handed back so that callers can report and return in one statement.
int fail(int code, const std::string& message) {
    std::string line = "obscurandelle: " + message;
    std::replace(line.begin(), line.end(), '\n', ' ');
    std::fprintf(stderr, "%s\n", line.c_str());
    return code;
}

// The defaults named in this text are set elsewhere, in FarmOptions and, for the chunk size, in
// runSlurm. A change to one needs the other.
constexpr const char* kHelp =
    "usage: obscurandelle farm slurm IN -o OUT --frames A-B [render options] [farm options]\n"
    "       obscurandelle farm verify IN -o OUT --frames A-B [render options]\n"
    "       obscurandelle farm status JOB [--log-dir DIR]\n"
    "\n"
    "slurm writes a batch script whose array tasks each render a chunk of the frames with\n"
    "render --skip-existing, every frame on the canvas of the whole sequence (the union of\n"
    "every frame's output, found before submission, or --canvas), and submits it with sbatch.\n"
    "\n"
    "  --chunk-size N        frames a task (default: 10)\n"
    "  --tasks N             or: this many tasks, the frames shared evenly\n"
    "  --cpus N              CPUs a task, and its render threads (default: 4)\n"
    "  --in-flight N         frames a task's render holds at once (default: 2)\n"
    "  --mem MIB             memory a task (default: estimated from the canvas and stated)\n"
    "  --time T              time limit a task, in Slurm's form (default: 1:00:00)\n"
    "  --max-running N       at most N tasks at once\n"
    "  --partition P, --account A, --qos Q, --job-name NAME   passed to Slurm\n"
    "  --sbatch-arg ARG      one more sbatch argument, as one word (repeatable)\n"
    "  --log-dir DIR         task logs and the job's record (default: the current folder)\n"
    "  --no-requeue          do not run pre-empted tasks again (default: --requeue)\n"
    "  --dry-run             print the script and the sbatch command; submit nothing\n"
    "\n"
    "verify checks every frame: present, decodes, the canvas's size and position; it lists\n"
    "the rest and prints the command that renders only those. status JOB does the same for a\n"
    "job submitted from here, and shows its tasks still queued or running. clean -o OUT\n"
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

// Accepts whole numbers from 1 to `max`, both included; text that is no number gets the same
// message as one out of range. Callers that store an int rely on `max` to keep the value small
// enough.
minihost::Result<int64_t> count(const std::string& option, const std::string& text, int64_t max) {
    auto v = minihost::parseInteger(text);
    if (!v || *v < 1 || *v > max) {
        return minihost::Status::error(ErrBadCallbackParam, option + ": \"" + text +
                                                                "\" is outside 1 to " +
                                                                std::to_string(max));
    }
    return *v;
}

// Farm options out; the rest are render's. `withSlurm` false: only the render's are accepted.
minihost::Result<FarmOptions> scan(std::span<const std::string> args, bool withSlurm) {
    FarmOptions o;
    auto bad = [](std::string m) { return minihost::Status::error(ErrBadCallbackParam, m); };
    for (size_t i = 0; i < args.size(); ++i) {
        std::string a = args[i];
        std::optional<std::string> inlineValue;
        // Splits at the first equals sign only, so --sbatch-arg=--mem-bind=local keeps
        // --mem-bind=local as its value.
        if (a.rfind("--", 0) == 0 && a.find('=') != a.npos) {
            inlineValue = a.substr(a.find('=') + 1);
            a = a.substr(0, a.find('='));
        }
        // Taking a separate value moves `i` on, so this is called once, and only for an option
        // known to need one. The next word is taken even when it starts with a dash, which lets
        // --sbatch-arg --exclusive work.
        auto value = [&]() -> std::optional<std::string> {
            if (inlineValue) {
                return inlineValue;
            }
            if (i + 1 < args.size()) {
                return args[++i];
            }
            return std::nullopt;
        };
        static const std::vector<std::string> kValued = {
            "--chunk-size", "--tasks",    "--cpus",   "--mem",      "--time",
            "--partition",  "--account",  "--qos",    "--job-name", "--max-running",
            "--sbatch-arg", "--log-dir",  "--frames", "--canvas",   "--effect",
            "--threads",    "--in-flight"};
        // Marks what is not shared with render. It is also true of unknown names, which is why
        // `known` is tested first below.
        const bool farmOnly = a != "--frames" && a != "--canvas" && a != "--effect" &&
                              a != "--threads" && a != "--skip-existing";
        const bool known = std::find(kValued.begin(), kValued.end(), a) != kValued.end() ||
                           a == "--no-requeue" || a == "--dry-run" || a == "--skip-existing";
        if (!known || (farmOnly && !withSlurm)) {
            // The original word is passed on, with any =value still attached. A render option's
            // separate value is not known here as such; it comes round as the next word and
            // normally lands here too.
            o.renderArgs.push_back(args[i]);
            continue;
        }
        // These take no value, so they leave before value() could swallow the next word.
        // --skip-existing is accepted and dropped, since the tasks render with it anyway.
        if (a == "--no-requeue" || a == "--dry-run" || a == "--skip-existing") {
            if (a == "--no-requeue") {
                o.requeue = false;
            } else if (a == "--dry-run") {
                o.dryRun = true;
            }
            continue;
        }
        auto v = value();
        if (!v) {
            return bad(a + " needs a value");
        }
        if (a == "--threads") {
            return bad("--threads: the tasks render with the CPUs Slurm gives them; use --cpus");
        } else if (a == "--chunk-size" || a == "--tasks") {
            auto n = count(a, *v, 1000000000);
            if (!n) {
                return n.status();
            }
            (a == "--tasks" ? o.tasks : o.chunk) = *n;
        } else if (a == "--cpus" || a == "--max-running" || a == "--in-flight") {
            // The limit of 1024 makes the narrowing to int below lossless.
            auto n = count(a, *v, 1024);
            if (!n) {
                return n.status();
            }
            (a == "--cpus"        ? o.cpus
             : a == "--in-flight" ? o.framesInFlight
                                  : o.maxRunning) = int(*n);
        } else if (a == "--mem") {
            auto n = count(a, *v, int64_t(1) << 30);
            if (!n) {
                return n.status();
            }
            o.memoryMiB = *n;
        } else if (a == "--time") {
            o.time = *v;
        } else if (a == "--partition") {
            o.partition = *v;
        } else if (a == "--account") {
            o.account = *v;
        } else if (a == "--qos") {
            o.qos = *v;
        } else if (a == "--job-name") {
            o.jobName = *v;
        } else if (a == "--sbatch-arg") {
            o.sbatchArgs.push_back(*v);
        } else if (a == "--log-dir") {
            o.logDir = *v;
        } else if (a == "--frames") {
            o.frames = *v;
        } else if (a == "--canvas") {
            o.canvas = *v;
        } else if (a == "--effect") {
            o.effect = *v;
        }
    }
    if (o.chunk && o.tasks) {
        return bad("give --chunk-size or --tasks, not both");
    }
    // prepare dereferences `frames` without a test and relies on this check.
    if (!o.frames) {
        return bad("a farm renders a sequence; say which frames with --frames A-B");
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

// Loads the effect before it parses anything, because the render arguments are checked against the
// effect's own parameter list. On failure the message is already printed and `code` is set, so
// callers only return it.
std::optional<Sequence> prepare(const FarmOptions& o, int& code) {
    Sequence s;
    // Made absolute because the path is written into the job, where a relative one would depend on
    // the task's folder.
    s.effectPath = fs::absolute(minihost::effectPath(o.effect, OBS_DEFAULT_EFFECT)).string();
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
    // scan took --frames out of the arguments, but the render parser needs it to fill
    // `render.frames`.
    std::vector<std::string> args = o.renderArgs;
    args.insert(args.end(), {"--frames", *o.frames});
    const auto params = s.instance->params().list();
    auto parsed = cli::parseRenderArgs(args, params);
    if (!parsed) {
        code = fail(ExitUsage, parsed.status().message);
        return std::nullopt;
    }
    s.render = std::move(*parsed);
    // Array tasks take consecutive slices of one range.
    const cli::FrameSet& set = *s.render.frames;
    if (set.parts.size() != 1 || set.parts[0].step != 1) {
        code = fail(ExitUsage, "farm takes one range of frames, A-B, not " + set.text());
        return std::nullopt;
    }
    s.frames = set.parts[0];
    // Checked before anything is submitted, and verify later uses the parsed pattern without
    // testing it again.
    if (!cli::FramePattern::parse(s.render.output)) {
        code = fail(ExitUsage, "the output " + s.render.output +
                                   " must be a frame pattern such as out.%04d.png");
        return std::nullopt;
    }
    {
        std::error_code ec;
        // The folder is only looked for, not created, so a mistyped output path fails here and not
        // in every task.
        const fs::path folder = fs::absolute(s.render.output, ec).parent_path();
        if (!fs::is_directory(folder, ec)) {
            code = fail(ExitFile,
                        s.render.output + ": the folder " + folder.string() + " does not exist");
            return std::nullopt;
        }
    }
    // The union unless told otherwise, so frames from different machines stack.
    s.render.canvas = o.canvas.value_or("union");
    auto canvas = cli::sequenceCanvas(*s.instance, s.render, *s.render.frames);
    if (!canvas) {
        // A bad parameter is a mistake in the command and gives exit code 2; other failures count
        // as file trouble and give 3.
        code = fail(canvas.status().code == ErrBadCallbackParam ? ExitUsage : ExitFile,
                    canvas.status().message);
        return std::nullopt;
    }
    s.canvas = **canvas;
    return s;
}

// On Linux this link names the running program, so the tasks and the printed resubmit command use
// the same one. If it cannot be read, the bare name is left for PATH to find.
std::string selfPath() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("obscurandelle") : p.string();
}

// Runs `argv` without a shell; its stdout comes back in `out`. -1 when it cannot start.
int runProgram(const std::vector<std::string>& argv, std::string& out) {
    int pipefd[2];
    if (::pipe(pipefd) != 0) {
        return -1;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Only stdout goes into the pipe. The child's stderr stays the terminal's, so sbatch's own
    // complaints reach the user directly.
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    posix_spawn_file_actions_addclose(&fa, pipefd[0]);
    // These pointers borrow the strings in `argv`, which must stay unchanged until the spawn has
    // returned.
    std::vector<char*> cargv;
    for (const auto& a : argv) {
        cargv.push_back(const_cast<char*>(a.c_str()));
    }
    cargv.push_back(nullptr);
    pid_t pid = -1;
    // The p variant looks the program up in PATH, so a missing Slurm shows up as a failed start.
    const int started = posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(pipefd[1]);
    if (started != 0) {
        ::close(pipefd[0]);
        return -1;
    }
    char buf[4096];
    ssize_t n;
    // The loop ends at end of file, which comes only when no write end is open; that is why the
    // parent closed its own straight after the spawn. Reading comes before waiting, because a
    // child with more output than the pipe holds would block and never exit.
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) {
        out.append(buf, size_t(n));
    }
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A death by signal follows the shell's convention, so signal 9 gives 137. Results of a
    // started program are thus never negative and cannot be confused with the -1 above.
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

// runSlurm writes this file and status finds it again by the same rule, so the name depends on
// nothing but the folder and the job id.
std::string recordPath(const std::string& logDir, const std::string& job) {
    return (fs::path(logDir) / ("obscurandelle-farm-" + job + ".args")).string();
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
std::optional<Prepared> scanAndPrepare(std::span<const std::string> args, int& code) {
    // verify comes through here too and also accepts the Slurm options, since status hands it the
    // recorded arguments of a slurm command.
    auto o = scan(args, true);
    if (!o) {
        code = fail(ExitUsage, o.status().message);
        return std::nullopt;
    }
    auto s = prepare(*o, code);
    if (!s) {
        return std::nullopt;
    }
    return Prepared{std::move(*o), std::move(*s)};
}

// Everything that can be checked is checked before a file is written or a job submitted. The
// summary goes to stderr, so that on success stdout carries the job id alone and a calling script
// can capture it.
int runSlurm(std::span<const std::string> args) {
    int code = 0;
    auto p = scanAndPrepare(args, code);
    if (!p) {
        return code;
    }
    const FarmOptions* o = &p->options;
    Sequence* s = &p->sequence;
    Job job;
    job.program = selfPath();
    // Relative input and output paths in the arguments were meant from this folder, so the job
    // records it.
    job.workdir = fs::current_path().string();
    job.renderArgs = o->renderArgs;
    job.output = s->render.output;
    // scan removed --effect, so the resolved path is put back here; frames and canvas travel in
    // fields of their own.
    job.renderArgs.insert(job.renderArgs.end(), {"--effect", s->effectPath});
    job.first = s->frames.first;
    job.last = s->frames.last;
    const int64_t frames = job.last - job.first + 1;
    // Rounds up so that no frame is left over: 101 frames in 4 tasks make chunks of 26, the last
    // with 23. More tasks than frames gives chunks of 1 and so fewer tasks than asked for.
    job.chunk = o->tasks ? (frames + *o->tasks - 1) / *o->tasks : o->chunk.value_or(10);
    // The canvas found now is fixed for all tasks, so none of them has to look at the whole
    // sequence again.
    job.canvas = cli::formatCanvas(s->canvas);
    job.cpus = o->cpus;
    job.framesInFlight = o->framesInFlight;
    job.memoryMiB = o->memoryMiB.value_or(estimateMiB(*s, o->framesInFlight));
    job.time = o->time;
    job.jobName = o->jobName;
    job.partition = o->partition;
    job.account = o->account;
    job.qos = o->qos;
    job.maxRunning = o->maxRunning;
    job.requeue = o->requeue;
    auto script = batchScript(job);
    if (!script) {
        return fail(ExitUsage, script.status().message);
    }
    // --parsable cuts sbatch's answer down to the job id, which is parsed below. Slurm fills in
    // the log name: %x is the job name, %A the array's job id and %a the task index.
    std::vector<std::string> sbatch = {
        "sbatch", "--parsable", "--output=" + (fs::path(o->logDir) / "%x-%A_%a.log").string()};
    sbatch.insert(sbatch.end(), o->sbatchArgs.begin(), o->sbatchArgs.end());
    std::fprintf(stderr,
                 "%lld frames in %lld tasks of %lld, canvas %s, %d CPUs and %lld MiB%s "
                 "a task\n",
                 static_cast<long long>(frames), static_cast<long long>(taskCount(job)),
                 static_cast<long long>(job.chunk), job.canvas.c_str(), job.cpus,
                 static_cast<long long>(job.memoryMiB), o->memoryMiB ? "" : " (estimated)");
    // Leaves before the log folder is created, so a dry run changes nothing on disk. The submit
    // line starts with a hash, so the whole output is still a valid script.
    if (o->dryRun) {
        std::fputs(script->c_str(), stdout);
        std::printf("# submit with: %s SCRIPT\n", commandLine(sbatch).c_str());
        return ExitOk;
    }
    std::error_code ec;
    // The error is not looked at here: if the folder cannot be used, creating the script in it
    // fails next and is reported.
    fs::create_directories(o->logDir, ec);
    // mkstemps replaces the six X in this string with a unique name, and 3 is the length of the
    // .sh suffix it must leave alone. Two submissions into one folder therefore do not overwrite
    // each other's script.
    std::string scriptPath = (fs::path(o->logDir) / "obscurandelle-farm-XXXXXX.sh").string();
    const int fd = ::mkstemps(scriptPath.data(), 3);
    if (fd < 0) {
        return fail(ExitFile, "cannot write the batch script in " + o->logDir);
    }
    // A short write, as on a full disk, counts as a failure, so a cut-off script is not submitted.
    const bool written = ::write(fd, script->data(), script->size()) == ssize_t(script->size());
    ::close(fd);
    if (!written) {
        return fail(ExitFile, "cannot write the batch script " + scriptPath);
    }
    // The script goes last, because sbatch passes whatever follows it to the script as arguments.
    sbatch.push_back(scriptPath);
    std::string out;
    const int rc = runProgram(sbatch, out);
    if (rc != 0) {
        return fail(ExitSubmit, rc < 0 ? "sbatch cannot be run (is Slurm installed?)"
                                       : "sbatch refused the job (exit " + std::to_string(rc) +
                                             "); the script is " + scriptPath);
    }
    // On a named cluster the answer is the id, a semicolon and the cluster, so 1234;north gives
    // 1234.
    const std::string jobId = out.substr(0, out.find_first_of(";\n"));
    // The record status reads: the arguments, the canvas fixed.
    std::ofstream record(recordPath(o->logDir, jobId), std::ios::binary);
    // Arguments end in a zero byte, the one character they cannot contain, so spaces and line
    // breaks survive the round trip.
    for (const auto& a : args) {
        record << a << '\0';
    }
    // The union is written down as found at submission. Without it status would work it out anew
    // and could compare the frames with a different canvas if the input had changed.
    if (!o->canvas) {
        record << "--canvas" << '\0' << job.canvas << '\0';
    }
    std::printf("%s\n", jobId.c_str());
    return ExitOk;
}

// Expects ascending frames without duplicates and joins neighbours: 3, 4, 5, 9 becomes 3-5,9. An
// empty list gives an empty string, which the caller replaces with "none".
std::string ranges(const std::vector<int64_t>& frames) {
    std::string s;
    for (size_t i = 0; i < frames.size();) {
        size_t j = i;
        while (j + 1 < frames.size() && frames[j + 1] == frames[j] + 1) {
            ++j;
        }
        s += (s.empty() ? "" : ",") + std::to_string(frames[i]) +
             (j > i ? "-" + std::to_string(frames[j]) : "");
        i = j + 1;
    }
    return s;
}

// Sorts the frames into good, missing and bad, then prints a command that repairs the last two. It
// submits and deletes nothing itself, and returns 0 only when every frame is good.
int verify(std::span<const std::string> args) {
    int code = 0;
    auto p = scanAndPrepare(args, code);
    if (!p) {
        return code;
    }
    const FarmOptions* o = &p->options;
    Sequence* s = &p->sequence;
    const auto pattern = cli::FramePattern::parse(s->render.output);
    // Each frame is read whole (a truncated one must show), on as many threads as the cores and
    // the memory hold a decoded canvas each; what is found is printed in frame order.
    const int64_t total = s->frames.last - s->frames.first + 1;
    enum class Found { Good, Missing, Bad };
    struct Frame {
        Found found = Found::Good;
        std::string path, why;
    };
    // Sized once before the threads start. Each thread writes only to the slots it has claimed, so
    // the vector needs no lock.
    std::vector<Frame> found(static_cast<size_t>(total));
    std::atomic<int64_t> next{0};
    const auto check = [&] {
        // fetch_add gives each index to one thread only. Each thread stops at its first index past
        // the end, so `next` finishes above `total`, which does no harm.
        for (int64_t k; (k = next.fetch_add(1)) < total;) {
            Frame& fr = found[size_t(k)];
            fr.path = pattern->at(s->frames.first + k);
            std::error_code ec;
            // An error while looking also counts as missing. Missing and bad are kept apart
            // because a bad file has to be deleted before its frame is rendered again.
            if (!fs::exists(fr.path, ec)) {
                fr.found = Found::Missing;
                continue;
            }
            // A file holds its own top-left on the layer's frame: the canvas's corner.
            auto layer = imageio::readImage(fr.path);
            if (!layer || layer->image.width() != s->canvas.width ||
                layer->image.height() != s->canvas.height || layer->offsetX != s->canvas.x ||
                layer->offsetY != s->canvas.y) {
                fr.found = Found::Bad;
                // The reader's message names the file already.
                fr.why =
                    !layer ? layer.status().message : fr.path + ": not on the sequence's canvas";
            }
        }
    };
    // The budget is 8 bytes a canvas pixel for each thread, within half of the available memory.
    // With 16 GiB available and a 3840 by 2160 canvas that allows 129 threads, which the cores and
    // the number of frames then cap.
    const uint64_t canvasBytes = uint64_t(s->canvas.width) * uint64_t(s->canvas.height) * 8;
    const int64_t threads = std::clamp<int64_t>(
        int64_t(cli::availableMemory() / 2 / std::max<uint64_t>(canvasBytes, 1)), 1,
        std::min<int64_t>(cli::usableCores(), total));
    {
        // The inner block matters: leaving it destroys the pool, and each jthread joins as it
        // goes, so all results are in before they are read.
        std::vector<std::jthread> pool;
        // Starts at 1 because the calling thread works as well. Even if no extra thread can be
        // started, its own call to check goes through all the frames.
        for (int64_t t = 1; t < threads; ++t) {
            try {
                pool.emplace_back(check);
            } catch (const std::system_error&) {
                break; // fewer threads: the others take their frames
            }
        }
        check();
    }
    std::vector<int64_t> missing, bad;
    std::vector<std::string> badPaths;
    int64_t good = 0;
    for (int64_t k = 0; k < total; ++k) {
        const Frame& fr = found[size_t(k)];
        if (fr.found == Found::Missing) {
            missing.push_back(s->frames.first + k);
        } else if (fr.found == Found::Bad) {
            bad.push_back(s->frames.first + k);
            badPaths.push_back(fr.path);
            std::printf("%s\n", fr.why.c_str());
        } else {
            ++good;
        }
    }
    std::printf(
        "%lld of %lld frames good on canvas %s; missing: %s; unreadable: %s\n",
        static_cast<long long>(good), static_cast<long long>(s->frames.last - s->frames.first + 1),
        cli::formatCanvas(s->canvas).c_str(), missing.empty() ? "none" : ranges(missing).c_str(),
        bad.empty() ? "none" : ranges(bad).c_str());
    if (missing.empty() && bad.empty()) {
        return ExitOk;
    }
    // The two lists are each in order but not when joined, and the resubmit range is taken from
    // the first and last entries.
    std::vector<int64_t> redo = missing;
    redo.insert(redo.end(), bad.begin(), bad.end());
    std::sort(redo.begin(), redo.end());
    // --skip-existing leaves every good frame between the first and last to redo.
    std::vector<std::string> again = {selfPath(), "farm", "slurm"};
    // Drops the old range in both spellings, --frames A-B and --frames=A-B, and keeps every other
    // word as it was typed.
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--frames" && i + 1 < args.size()) {
            ++i;
        } else if (args[i].rfind("--frames=", 0) != 0) {
            again.push_back(args[i]);
        }
    }
    // With frame 7 missing and frames 3 and 12 bad, the range becomes 3-12.
    again.insert(again.end(),
                 {"--frames", std::to_string(redo.front()) + "-" + std::to_string(redo.back())});
    // The union of this shorter range could be smaller than that of the full sequence, and the new
    // frames would no longer match the good ones. Naming the canvas prevents that.
    if (!o->canvas) {
        again.insert(again.end(), {"--canvas", cli::formatCanvas(s->canvas)});
    }
    std::string line;
    // Unreadable files go first, or --skip-existing would find them and leave them in place. The
    // && holds back the submission if the removal fails, and -- keeps a path that starts with a
    // dash from being read as an option.
    if (!badPaths.empty()) {
        std::vector<std::string> rm = {"rm", "-f", "--"};
        rm.insert(rm.end(), badPaths.begin(), badPaths.end());
        line = commandLine(rm) + " && ";
    }
    std::printf("resubmit: %s%s\n", line.c_str(), commandLine(again).c_str());
    return ExitFile;
}

// Needs only the record in the log folder and the frames on disk; the queue listing is extra.
int status(std::span<const std::string> args) {
    std::string job, logDir = ".";
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--log-dir" && i + 1 < args.size()) {
            logDir = args[++i];
        } else if (job.empty() && !args[i].empty() && args[i][0] != '-') {
            job = args[i];
        } else {
            return fail(ExitUsage, "farm status takes a job id and --log-dir DIR, not " + args[i]);
        }
    }
    // The id becomes part of a file name and an argument to squeue, so nothing but digits is let
    // through.
    if (job.empty() ||
        !std::all_of(job.begin(), job.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return fail(ExitUsage, "farm status needs the job id sbatch gave");
    }
    std::ifstream in(recordPath(logDir, job), std::ios::binary);
    if (!in) {
        return fail(ExitFile, "no record of job " + job + " in " + logDir +
                                  " (submitted from elsewhere? use --log-dir)");
    }
    std::vector<std::string> recorded;
    // Reads back what runSlurm wrote, one argument up to each zero byte; an empty argument comes
    // back as an empty string.
    for (std::string a; std::getline(in, a, '\0');) {
        recorded.push_back(a);
    }
    std::string queued;
    // A squeue that fails or is not installed is passed over without a message, because the check
    // of the frames below does not depend on it. --array lists each task on its own line.
    if (runProgram({"squeue", "--noheader", "--array", "--jobs", job, "--format", "%i %T %R"},
                   queued) == 0) {
        std::printf("%s", queued.empty() ? "no task queued or running\n" : queued.c_str());
    }
    // The recorded arguments are those of the slurm command with its canvas fixed, so this check
    // and its exit code are the same as for farm verify.
    return verify(recorded);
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
    // Help that was asked for goes to stdout with exit code 0. A call with no command prints the
    // same text to stderr and counts as a usage error.
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
        std::fputs(kHelp, args.empty() ? stderr : stdout);
        return args.empty() ? ExitUsage : ExitOk;
    }
    const std::span<const std::string> rest = args.subspan(1);
    // --help anywhere after the command wins over everything else, even where it stands as another
    // option's value. It is caught before any command loads the effect or touches a file.
    if (std::find(rest.begin(), rest.end(), "--help") != rest.end()) {
        std::fputs(kHelp, stdout);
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
