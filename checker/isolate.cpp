#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>

#include "isolate.h"

#if defined(__SANITIZE_ADDRESS__)
#define OBS_CHECKER_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OBS_CHECKER_LSAN 1
#endif
#endif

#if defined(OBS_CHECKER_LSAN)
extern "C" int __lsan_do_recoverable_leak_check();
#endif

namespace obs::checker::detail {

namespace {

void writeAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        done += size_t(n);
    }
}

// Threads of this process; a forked child has only the one that forked.
int threadCount() {
    DIR* d = ::opendir("/proc/self/task");
    if (d == nullptr) {
        return 0;
    }
    int n = 0;
    while (const dirent* e = ::readdir(d)) {
        n += e->d_name[0] != '.' ? 1 : 0;
    }
    ::closedir(d);
    return n;
}

[[noreturn]] void childMain(int fd, const std::function<Outcome()>& body, bool checkLeaks) {
    Outcome o;
    try {
        o = body();
    } catch (const std::exception& e) {
        o = {false, std::string("the check threw: ") + e.what()};
    } catch (...) {
        o = {false, "the check threw an unknown exception"};
    }
#if defined(OBS_CHECKER_LSAN)
    // Everything the check made is gone by now, so what the leak checker finds is a real leak.
    // Not when the parent had other threads: their stacks are gone in the child, and what only
    // they pointed to would read as leaked.
    if (checkLeaks && __lsan_do_recoverable_leak_check() != 0 && o.passed) {
        o = {false, "memory leaked (see the leak report above)"};
    }
#else
    (void)checkLeaks;
#endif
    writeAll(fd, std::string(o.passed ? "P" : "F") + o.detail);
    ::close(fd);
    std::fflush(nullptr);
    ::_exit(0);
}

std::string describeStatus(int status) {
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        return "crashed: signal " + std::to_string(sig) + " (" + strsignal(sig) + ")";
    }
    if (WIFEXITED(status)) {
        return "died: exit status " + std::to_string(WEXITSTATUS(status)) + " before reporting";
    }
    return "died before reporting";
}

} // namespace

Outcome runIsolated(const std::function<Outcome()>& body, double timeoutSeconds) {
    int fds[2];
    if (::pipe(fds) != 0) {
        return {false, std::string("cannot make a pipe: ") + std::strerror(errno)};
    }
    std::fflush(nullptr); // nothing buffered may be written twice
    const bool singleThreaded = threadCount() == 1;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return {false, std::string("cannot fork: ") + std::strerror(errno)};
    }
    if (pid == 0) {
        ::close(fds[0]);
        childMain(fds[1], body, singleThreaded);
    }
    ::close(fds[1]);

    using Clock = std::chrono::steady_clock;
    const auto deadline =
        Clock::now() + std::chrono::milliseconds(int64_t(timeoutSeconds * 1000.0));
    std::string report;
    bool timedOut = false;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        const int r = ::poll(&p, 1, int(std::min<int64_t>(left.count(), 1000)));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            continue;
        }
        char buf[4096];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break; // end of the report: the child closed its end or died
        }
        report.append(buf, size_t(n));
    }
    ::close(fds[0]);
    if (timedOut) {
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timedOut) {
        return {false, "timed out after " + std::to_string(int(timeoutSeconds)) + " s"};
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && !report.empty()) {
        return {report[0] == 'P', report.substr(1)};
    }
    return {false, describeStatus(status)};
}

} // namespace obs::checker::detail
