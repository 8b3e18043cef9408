#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "isolate.h"
#include "process_tree.h"
#include "report_gate.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces a sanitizer with a macro of its own, Clang through __has_feature, so both are
// asked.
#define OBS_CHECKER_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define OBS_CHECKER_SANITIZED 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__)
// Set for the address sanitizer alone, because that one brings the leak checker and the thread
// sanitizer does not.
#define OBS_CHECKER_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OBS_CHECKER_LSAN 1
#endif
#endif

#if defined(OBS_CHECKER_LSAN)
extern "C" int __lsan_do_recoverable_leak_check();
#endif

extern char** environ;

namespace obs::checker::detail {

namespace {

// Marks a report as complete. A child that dies halfway through writing leaves no mark, and the
// check fails instead of passing on a fragment.
constexpr const char* kReportEnd = "\n#end of report";
constexpr size_t kKeptOutput = 16 * 1024; // of each stream; the rest is only counted
constexpr int kPollMs = 10;

// One stream from the child, read without blocking; the end of the process, not of the stream,
// ends the check, because processes the effect started may hold the stream open.
struct Stream {
    int fd = -1;
    std::string kept;
    uint64_t total = 0;
    size_t keep = kKeptOutput;

    void drain() {
        char buf[4096];
        // At most 256 reads of 4 KiB, 1 MiB in all, so that a child that prints without pause
        // cannot keep the parent here and away from its deadline.
        for (int reads = 0; fd >= 0 && reads < 256; ++reads) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                return; // EAGAIN: nothing more for now
            }
            if (n == 0) {
                ::close(fd);
                // poll() skips negative descriptors, so a stream that has ended drops out of the
                // watch by itself.
                fd = -1;
                return;
            }
            total += uint64_t(n);
            // Reading goes on when the store is full, or the child would block on a full pipe.
            // With 16000 bytes kept of 16384 and 4096 read, 384 are appended and `total` grows by
            // 4096.
            kept.append(buf, std::min(size_t(n), keep - std::min(keep, kept.size())));
        }
    }
    ~Stream() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// A pipe whose ends sit above the standard descriptors and the report descriptor, so that the
// child's dup2 onto those never meets one of them.
bool makePipe(int& readEnd, int& writeEnd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    readEnd = ::fcntl(fds[0], F_DUPFD_CLOEXEC, 10);
    writeEnd = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
    ::close(fds[0]);
    ::close(fds[1]);
    if (readEnd < 0 || writeEnd < 0) {
        return false;
    }
    return ::fcntl(readEnd, F_SETFL, O_NONBLOCK) == 0;
}

// The second field of statm is the resident size in pages. If the file cannot be read the result
// is 0, which no limit counts as exceeded.
uint64_t residentBytes(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/statm");
    uint64_t size = 0, resident = 0;
    f >> size >> resident;
    return resident * uint64_t(::sysconf(_SC_PAGESIZE));
}

// Rounds up: one byte over 1 MiB reads as 2 MiB, so a figure above the limit is not shown as
// smaller than it is.
std::string mib(uint64_t bytes) {
    return std::to_string((bytes + (1u << 20) - 1) >> 20) + " MiB";
}

std::string labelled(const char* name, const Stream& s) {
    if (s.total == 0) {
        return {};
    }
    std::string text;
    size_t start = 0;
    while (start < s.kept.size()) {
        size_t end = s.kept.find('\n', start);
        if (end == std::string::npos) {
            end = s.kept.size();
        }
        text += std::string(name) + ": " + s.kept.substr(start, end - start) + "\n";
        start = end + 1;
    }
    if (s.total > s.kept.size()) {
        text += std::string(name) + ": (" + std::to_string(s.total - s.kept.size()) +
                " more bytes not kept)\n";
    }
    return text;
}

enum class End { Exited, TimedOut, OverMemory };

// A folder of the check's own for its current folder, so that what the effect writes there
// lands nowhere the caller sees; removed with everything in it when the check is over.
struct Scratch {
    std::string path;
    Scratch() {
        std::error_code ec;
        std::string pattern = (std::filesystem::temp_directory_path(ec) / "obs-check-XXXXXX");
        if (::mkdtemp(pattern.data()) != nullptr) {
            path = pattern;
        }
    }
    ~Scratch() {
        if (path.empty()) {
            return;
        }
        std::error_code ec;
        if (std::filesystem::remove_all(path, ec) == static_cast<std::uintmax_t>(-1) || ec) {
            // The effect may have taken away the permissions that removal needs.
            for (const auto& e : std::filesystem::recursive_directory_iterator(path, ec)) {
                std::filesystem::permissions(e.path(), std::filesystem::perms::owner_all,
                                             std::filesystem::perm_options::add, ec);
            }
            std::filesystem::remove_all(path, ec);
        }
    }
};

struct Spawned {
    pid_t pid = -1;
    std::string error;
};

Spawned spawnChild(const std::string& program, const std::vector<std::string>& args,
                   const std::string& folder, int control, int outW, int errW) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outW, 1);
    posix_spawn_file_actions_adddup2(&actions, errW, 2);
    posix_spawn_file_actions_adddup2(&actions, control, kControlFd);
    if (!folder.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                        POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0); // a group of its own, killed as one
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    std::vector<char*> argv;
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    Spawned s;
    std::fflush(nullptr);
    const int spawned =
        ::posix_spawn(&s.pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (spawned != 0) {
        s.pid = -1;
        s.error = "cannot start " + program + ": " + std::strerror(spawned);
    }
    return s;
}

// The parent's side of the report gate (report_gate.h).
struct Gate {
    int control = -1;    // the parent's end of the control socket
    bool asked = false;  // kReady came
    bool opened = false; // the report pipe was handed over
    std::string refused; // why it never will be
    std::vector<Leftover> leftovers;

    // A message on the control socket: kReady asks for the report pipe; anything else was not
    // sent by the check, which fails.
    void read(pid_t child) {
        char message[64];
        const ssize_t n = ::recv(control, message, sizeof message, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            return;
        }
        if (n > 0 && std::string(message, size_t(n)) == kReady) {
            asked = true;
            return;
        }
        if (n > 0) {
            refuse(child, "something in the check's process wrote to the checker's control "
                          "channel (" +
                              std::to_string(n) + (n == 1 ? " byte)" : " bytes)"));
        }
        close(); // every end of the child's side is closed: the child ended
    }

    // Asked, the child gets the report pipe once it waits for it with nothing of the effect left
    // in it (an effect that says kReady itself only makes the checker wait for the check), and
    // nothing else left below the checker.
    void tryOpen(pid_t child, const std::vector<std::string>& args, const std::string& library,
                 Stream& report) {
        if (!asked || opened || control < 0 || !refused.empty() ||
            !effectStillPresent(child, args, library).empty()) {
            return;
        }
        leftovers = killDescendants(child);
        int reportW = -1;
        if (makePipe(report.fd, reportW) && sendDescriptor(control, reportW)) {
            opened = true;
        } else {
            refuse(child, "the report pipe could not be handed over");
        }
        if (reportW >= 0) {
            ::close(reportW);
        }
        // Kept open, unread, until the end: closing a socket with messages left in it could
        // reset the child's end before the child took the pipe.
    }

    int listening() const { return opened ? -1 : control; }

    void refuse(pid_t child, std::string why) {
        refused = std::move(why);
        close();
        ::killpg(child, SIGKILL);
        ::kill(child, SIGKILL);
    }
    void close() {
        if (control >= 0) {
            ::close(control);
            control = -1;
        }
    }
    ~Gate() { close(); }
};

bool makeControl(int& parentEnd, int& childEnd) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
        return false;
    }
    parentEnd = ::fcntl(fds[0], F_DUPFD_CLOEXEC, 10);
    childEnd = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
    ::close(fds[0]);
    ::close(fds[1]);
    return parentEnd >= 0 && childEnd >= 0;
}

// What the parent holds of a child from before it starts until it is reaped: its streams and
// the parent's side of its gate.
struct Channels {
    Stream report, out, err;
    Gate gate;
    Channels() { report.keep = 1u << 20; }
    void drain() {
        report.drain();
        out.drain();
        err.drain();
    }
};

// The child's ends of the channels: the parent closes its copies once the child has them, so
// that the end of the child is the end of every stream.
struct ChildEnds {
    int control = -1, out = -1, err = -1;
    ChildEnds() = default;
    ChildEnds(const ChildEnds&) = delete;
    ChildEnds& operator=(const ChildEnds&) = delete;
    void close() {
        for (int* fd : {&control, &out, &err}) {
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
        }
    }
    ~ChildEnds() { close(); }
};

bool openChannels(Channels& c, ChildEnds& ends) {
    return makeControl(c.gate.control, ends.control) && makePipe(c.out.fd, ends.out) &&
           makePipe(c.err.fd, ends.err);
}

// How the child's run ended: its wait status, or why the parent killed it.
struct Run {
    End end = End::Exited;
    int status = 0;
    uint64_t resident = 0;
};

using Clock = std::chrono::steady_clock;

// One wait of at most kPollMs for the gate or a stream, reading whatever came.
void pollChannels(Channels& c, pid_t pid, Clock::time_point deadline) {
    pollfd p[4] = {{c.gate.listening(), POLLIN, 0},
                   {c.report.fd, POLLIN, 0},
                   {c.out.fd, POLLIN, 0},
                   {c.err.fd, POLLIN, 0}};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (::poll(p, 4, int(std::clamp<int64_t>(left, 0, kPollMs))) > 0) {
        if (c.gate.listening() >= 0 && p[0].revents != 0) {
            c.gate.read(pid);
        }
        c.drain();
    }
}

// Serves the child's gate and streams until it ends, or kills its process group once it goes
// over the memory limit or outlives the timeout; the child is reaped either way.
Run watchChild(pid_t pid, const ChildLimits& limits, const std::vector<std::string>& args,
               const std::string& library, Channels& c) {
    const auto deadline =
        Clock::now() + std::chrono::milliseconds(int64_t(limits.timeoutSeconds * 1000.0));
    Run run;
    for (;;) {
        pollChannels(c, pid, deadline);
        c.gate.tryOpen(pid, args, library, c.report);
        const pid_t w = ::waitpid(pid, &run.status, WNOHANG);
        if (w == pid || (w < 0 && errno != EINTR)) {
            return run;
        }
        run.resident = residentBytes(pid);
        if (limits.memoryBytes > 0 && run.resident > limits.memoryBytes) {
            run.end = End::OverMemory;
        } else if (Clock::now() >= deadline) {
            run.end = End::TimedOut;
        } else {
            continue;
        }
        ::killpg(pid, SIGKILL);
        while (::waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
        }
        return run;
    }
}

// A child that ended by itself: refused by the gate, killed by a signal, or the report it sent
// through the gate, whole and followed by a clean exit.
Outcome judgeExit(int status, const Gate& gate, const Stream& report) {
    if (!gate.refused.empty()) {
        return {false, gate.refused, {}};
    }
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        return {false,
                sig == SIGXCPU
                    ? "used up its CPU time and was killed"
                    : "crashed: signal " + std::to_string(sig) + " (" + strsignal(sig) + ")",
                {}};
    }
    const std::string& r = report.kept;
    const size_t mark = r.rfind(kReportEnd);
    const bool whole = gate.opened && !r.empty() && mark != std::string::npos &&
                       mark + std::strlen(kReportEnd) == r.size();
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && whole) {
        return {r[0] == 'P', r.substr(1, mark - 1), {}};
    }
    return {false,
            "the process ended with exit status " +
                std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
                " before the check reported (the effect called exit(), or a sanitizer stopped "
                "it)",
            {}};
}

Outcome judgeRun(const Run& run, const ChildLimits& limits, const Channels& c) {
    switch (run.end) {
    case End::TimedOut:
        return {false,
                "timed out after " + std::to_string(int(limits.timeoutSeconds)) +
                    " s (its process group was killed)",
                {}};
    case End::OverMemory:
        return {false,
                "used more memory than the limit of " + mib(limits.memoryBytes) + " (" +
                    mib(run.resident) + " resident when it was killed)",
                {}};
    case End::Exited:
        break;
    }
    return judgeExit(run.status, c.gate, c.report);
}

// What the effect did that fails any check, whatever the check reported: processes left running
// and bytes on standard output.
void judgeConduct(Outcome& o, const std::vector<Leftover>& leftovers, const Stream& out) {
    auto alsoFail = [&](const std::string& why) {
        o.detail = o.passed ? why : o.detail + "; " + why;
        o.passed = false;
    };
    if (!leftovers.empty()) {
        alsoFail("the effect started a process that was still running when the check ended "
                 "(killed): " +
                 describe(leftovers));
    }
    if (out.total > 0) {
        alsoFail("the effect wrote " + std::to_string(out.total) +
                 " bytes to standard output, which belongs to the host");
    }
}

} // namespace

Outcome runInChild(const std::string& program, const std::vector<std::string>& args,
                   const ChildLimits& limits, const std::string& library) {
    adoptOrphans();
    Channels c;
    ChildEnds ends;
    if (!openChannels(c, ends)) {
        ends.close();
        return {false, std::string("cannot make a pipe: ") + std::strerror(errno), {}};
    }
    const Scratch scratch;
    const Spawned child = spawnChild(program, args, scratch.path, ends.control, ends.out, ends.err);
    ends.close();
    if (child.pid < 0) {
        return {false, child.error, {}};
    }
    const Run run = watchChild(child.pid, limits, args, library, c);
    c.drain();
    // The child is reaped, so whatever still runs below the checker was started by the effect.
    std::vector<Leftover> leftovers = c.gate.leftovers;
    for (const Leftover& l : killDescendants(0)) {
        leftovers.push_back(l);
    }
    Outcome o = judgeRun(run, limits, c);
    o.output = labelled("stdout", c.out) + labelled("stderr", c.err);
    judgeConduct(o, leftovers, c.out);
    return o;
}

void limitSelf(const ChildLimits& limits) {
    startGatedChild();
    ::prctl(PR_SET_PDEATHSIG, SIGKILL); // the checker gone, its checks go too
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const auto cpu = rlim_t(limits.timeoutSeconds * cores) + 10;
    const rlimit cpuLimit{cpu, cpu + 5};
    ::setrlimit(RLIMIT_CPU, &cpuLimit);
#if !defined(OBS_CHECKER_SANITIZED)
    // The parent watches resident memory; this stops what it samples too late, and allocations
    // that are never touched. Sanitizers map far more than this for their shadow memory.
    if (limits.memoryBytes > 0) {
        const auto data = rlim_t(limits.memoryBytes * 2 + (256u << 20));
        const rlimit dataLimit{data, data};
        ::setrlimit(RLIMIT_DATA, &dataLimit);
    }
#endif
}

[[noreturn]] void reportAndExit(Outcome o) {
#if defined(OBS_CHECKER_LSAN)
    // Everything the check made is gone by now, so what the leak checker finds is a real leak.
    if (__lsan_do_recoverable_leak_check() != 0 && o.passed) {
        o = {false, "memory leaked (see the leak report in the output below)", {}};
    }
#endif
    std::fflush(nullptr); // what the effect printed goes out before the process ends
    reportThroughGate(std::string(o.passed ? "P" : "F") + o.detail + kReportEnd);
}

} // namespace obs::checker::detail
