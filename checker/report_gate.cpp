/*
 * Lets a child process hand over a text only after its parent has inspected it through /proc. In
 * the child, startGatedChild records which code is mapped; reportThroughGate later uses that
 * record to unmap what was added, drops signal handlers and extra descriptors, then blocks on the
 * control socket. In the parent, effectStillPresent reads the waiting child's state and joins what
 * it finds into one text, and sendDescriptor passes the pipe that lets the child go on.
 */
#include <dirent.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "report_gate.h"

#if defined(__SANITIZE_THREAD__)
#define OBS_CHECKER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define OBS_CHECKER_TSAN 1
#endif
#endif

namespace obs::checker::detail {

namespace {

#if defined(OBS_CHECKER_TSAN)
constexpr int kRuntimeThreads = 2; // the sanitizer's background thread
#else
constexpr int kRuntimeThreads = 1;
#endif

struct Mapping {
    uintptr_t start = 0, end = 0;
    bool executable = false;
    std::string file; // "dev inode" of a file, empty for anonymous memory
    std::string path;
};

// A line such as "1000-3000 r-xp 0 08:01 77 /lib/a.so" gives start 0x1000, end 0x3000, executable,
// and file "08:01 77". Inode 0 leaves `file` empty, whatever the path says.
std::vector<Mapping> mappingsOf(const std::string& pid) {
    std::vector<Mapping> maps;
    std::ifstream f("/proc/" + pid + "/maps");
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string range, perms, offset, dev, inode, path;
        in >> range >> perms >> offset >> dev >> inode;
        std::getline(in >> std::ws, path);
        Mapping m;
        const size_t dash = range.find('-');
        m.start = uintptr_t(std::stoull(range.substr(0, dash), nullptr, 16));
        m.end = uintptr_t(std::stoull(range.substr(dash + 1), nullptr, 16));
        m.executable = perms.size() > 2 && perms[2] == 'x';
        m.file = inode != "0" ? dev + " " + inode : "";
        m.path = path;
        maps.push_back(m);
    }
    return maps;
}

// The kernel provides these pages and they have no file, so codeProblem would otherwise report
// them as anonymous code.
bool special(const Mapping& m) {
    return m.path == "[vdso]" || m.path == "[vsyscall]";
}

std::set<std::string>& startCode() {
    static std::set<std::string> code; // file keys, and "anon START" for anonymous code
    return code;
}

// A file has one key for all its mappings, so a further mapping of a file present at the start
// counts as known; anonymous code is known by its start address alone.
std::string keyOf(const Mapping& m) {
    return m.file.empty() ? "anon " + std::to_string(m.start) : m.file;
}

// Through the kernel's own call: the C library refuses the two signals it keeps for its
// threads, whose handlers an effect could replace all the same.
void clearSignals() {
    sigset_t all;
    // Everything is blocked first, so that no handler can run while the loop below replaces them.
    sigfillset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    // The layout the raw call takes, not the C library's struct sigaction. The mask is 8 bytes,
    // one bit for each of 64 signals, and its size goes along as the last argument.
    struct KernelAction {
        void (*handler)(int);
        unsigned long flags;
        void (*restorer)();
        uint64_t mask;
    } dfl{SIG_DFL, 0, nullptr, 0};
    for (long sig = 1; sig <= 64; ++sig) {
        ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
    }
}

void closeFrom(int first) {
    if (::close_range(unsigned(first), ~0u, 0) == 0) {
        return;
    }
    for (int fd = first; fd < 65536; ++fd) {
        ::close(fd);
    }
}

// Code mapped since the child started (a library that could not be unloaded, code the effect
// wrote): nothing after this point may run it.
void unmapNewCode() {
    for (const Mapping& m : mappingsOf("self")) {
        if (m.executable && !special(m) && startCode().count(keyOf(m)) == 0) {
            ::munmap(reinterpret_cast<void*>(m.start), m.end - m.start);
        }
    }
}

// A pipe may take only part of the data, so the rest is offered again; an error other than EINTR
// drops what is left without telling the caller.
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

int receiveDescriptor(int socket) {
    char byte = 0;
    iovec io{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    while (::recvmsg(socket, &msg, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    // When the peer has closed the socket, recvmsg returns 0 with no control message, so that case
    // ends in -1 too.
    const cmsghdr* c = CMSG_FIRSTHDR(&msg);
    if (c == nullptr || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
        return -1;
    }
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return fd;
}

std::string readWhole(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Threads of the child not yet gone; one that was just joined may linger a moment.
int livingThreads(const std::string& pid) {
    int living = 0;
    DIR* d = ::opendir(("/proc/" + pid + "/task").c_str());
    if (d == nullptr) {
        return 0;
    }
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') {
            continue;
        }
        const std::string stat = readWhole("/proc/" + pid + "/task/" + e->d_name + "/stat");
        const size_t close = stat.rfind(')');
        // The state follows the last parenthesis and a space: in "12 (a) b) S 1" it is S. A thread
        // that ended since the listing gives an empty text and counts as gone.
        const char state =
            close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 'X';
        living += state != 'Z' && state != 'X' ? 1 : 0;
    }
    ::closedir(d);
    return living;
}

std::string threadProblem(const std::string& pid) {
    const int threads = livingThreads(pid);
    return threads > kRuntimeThreads ? std::to_string(threads) + " threads" : "";
}

// Blocked in the receive of reportThroughGate, the only place the checker waits on the socket.
std::string waitProblem(const std::string& pid) {
    std::istringstream in(readWhole("/proc/" + pid + "/syscall"));
    long number = -1;
    std::string first;
    in >> number >> first;
    // The kernel writes the call number in decimal and the arguments in hex, "47 0x3 ..." on
    // x86-64. For a thread that is not blocked it writes "running", which does not parse and so
    // counts as a problem.
    return number == SYS_recvmsg && std::strtoul(first.c_str(), nullptr, 16) == kControlFd
               ? ""
               : "not waiting for the report pipe";
}

std::string handlerProblem(const std::string& pid) {
    std::ifstream f("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("SigCgt:", 0) == 0) {
            // Bit n-1 stands for signal n, so a handler for SIGINT alone reads as 2.
            return std::strtoull(line.c_str() + 7, nullptr, 16) != 0 ? "signal handlers" : "";
        }
    }
    return "no status";
}

std::string descriptorProblem(const std::string& pid) {
    std::string extra;
    DIR* d = ::opendir(("/proc/" + pid + "/fd").c_str());
    if (d == nullptr) {
        return "no descriptor table";
    }
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.' && std::atoi(e->d_name) > kControlFd) {
            extra += (extra.empty() ? "descriptor " : ", ") + std::string(e->d_name);
        }
    }
    ::closedir(d);
    return extra;
}

std::string codeProblem(const std::string& pid, const std::string& library) {
    std::set<std::string> ours;
    for (const Mapping& m : mappingsOf("self")) {
        if (m.executable && !m.file.empty()) {
            ours.insert(m.file);
        }
    }
    struct stat st {};
    if (::stat(library.c_str(), &st) == 0) {
        char key[64];
        std::snprintf(key, sizeof key, "%02x:%02x %llu", major(st.st_dev), minor(st.st_dev),
                      static_cast<unsigned long long>(st.st_ino));
        // The key has the form mappingsOf builds, such as "08:01 77". Without this step, an effect
        // library that the parent has mapped too would pass as the parent's own code.
        ours.erase(key);
    }
    for (const Mapping& m : mappingsOf(pid)) {
        // Refused even when not executable, as a mapping stays usable after its descriptor is
        // closed.
        if (m.path.rfind("anon_inode:", 0) == 0) {
            return "a mapping of " + m.path;
        }
        if (m.executable && !special(m) && (m.file.empty() || ours.count(m.file) == 0)) {
            return "code mapped from " +
                   (m.path.empty() ? std::string("anonymous memory") : m.path);
        }
    }
    return {};
}

} // namespace

// Has to run before reportThroughGate: with an empty record, unmapNewCode would unmap the
// program's own code.
void startGatedChild() {
    closeFrom(kControlFd + 1);
    for (const Mapping& m : mappingsOf("self")) {
        if (m.executable) {
            startCode().insert(keyOf(m));
        }
    }
}

// kReady goes out after the cleaning because the parent looks once it arrives. _exit skips exit
// handlers and static destructors, which could lie in code just unmapped. The status is 0 even
// when no pipe came, so it does not tell whether the report got out.
[[noreturn]] void reportThroughGate(const std::string& report) {
    clearSignals();
    closeFrom(kControlFd + 1);
    unmapNewCode();
    if (::send(kControlFd, kReady, sizeof kReady - 1, MSG_NOSIGNAL) == ssize_t(sizeof kReady - 1)) {
        const int fd = receiveDescriptor(kControlFd);
        if (fd >= 0) {
            writeAll(fd, report);
        }
    }
    ::_exit(0);
}

std::string effectStillPresent(pid_t child, const std::vector<std::string>& argv,
                               const std::string& library) {
    const std::string pid = std::to_string(child);
    std::string expected;
    // /proc ends each argument with a zero byte, so the arguments "a" and "bc" must read as five
    // bytes.
    for (const std::string& a : argv) {
        expected += a + '\0';
    }
    if (readWhole("/proc/" + pid + "/cmdline") != expected) {
        return "a command line other than the check's";
    }
    std::string problems;
    for (const std::string& p : {waitProblem(pid), threadProblem(pid), handlerProblem(pid),
                                 descriptorProblem(pid), codeProblem(pid, library)}) {
        if (!p.empty()) {
            problems += (problems.empty() ? "" : ", ") + p;
        }
    }
    return problems;
}

// The byte is there because a stream socket carries a descriptor only along with some data; its
// value is not looked at. The receiver gets a descriptor of its own, so `fd` stays open here and
// is still the caller's to close.
bool sendDescriptor(int socket, int fd) {
    char byte = 'r';
    iovec io{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    return ::sendmsg(socket, &msg, MSG_NOSIGNAL) == 1;
}

} // namespace obs::checker::detail
