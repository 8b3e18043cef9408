/*
 * Asks Linux how many processors and how much memory this process may use. The memory figure
 * starts from the whole machine and is then lowered by the limits of the process's cgroup and its
 * ancestors. Nothing is cached, so each call reads the current state.
 */
#include "cli/machine.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace obs::cli {
namespace {

std::optional<uint64_t> numberIn(const std::string& path) {
    std::ifstream f(path);
    uint64_t v = 0;
    if (f >> v) {
        return v;
    }
    return std::nullopt; // absent, or "max"
}

} // namespace

int usableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        return std::max(1, CPU_COUNT(&set));
    }
    // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
    return int(std::max(1u, std::thread::hardware_concurrency()));
}

uint64_t availableMemory() {
    uint64_t available = 0;
    {
        std::ifstream meminfo("/proc/meminfo");
        std::string key;
        uint64_t kib = 0;
        while (meminfo >> key >> kib) {
            if (key == "MemAvailable:") {
                available = kib * 1024;
                break;
            }
            // Drops the rest of the line, such as the unit, so that the next read starts at a key.
            meminfo.ignore(1 << 10, '\n');
        }
    }
    // Without a MemAvailable figure, free pages times page size are used, and 1 GiB if sysconf
    // gives nothing usable.
    if (available == 0) {
        const long pages = ::sysconf(_SC_AVPHYS_PAGES);
        const long size = ::sysconf(_SC_PAGESIZE);
        available = pages > 0 && size > 0 ? uint64_t(pages) * uint64_t(size) : uint64_t(1) << 30;
    }
    // cgroup v2 ("0::/path", a limit on the group or any above it) and v1 ("N:memory:/path").
    std::ifstream groups("/proc/self/cgroup");
    std::string line;
    while (std::getline(groups, line)) {
        const bool v2 = line.rfind("0::", 0) == 0;
        const size_t at = line.find(":memory:");
        if (!v2 && at == std::string::npos) {
            continue;
        }
        std::string path = v2 ? line.substr(3) : line.substr(at + 8);
        const std::string root = v2 ? "/sys/fs/cgroup" : "/sys/fs/cgroup/memory";
        const char* limitName = v2 ? "/memory.max" : "/memory.limit_in_bytes";
        const char* usedName = v2 ? "/memory.current" : "/memory.usage_in_bytes";
        // Climbs to the root, as any level may be the tightest: /a/b, then /a, then the root
        // itself.
        while (true) {
            const std::string dir = root + (path == "/" ? "" : path);
            const auto limit = numberIn(dir + limitName);
            const auto used = numberIn(dir + usedName);
            if (limit && used) {
                // A group at or over its limit leaves 0; subtracting without the test would wrap
                // around.
                available = std::min(available, *limit > *used ? *limit - *used : 0);
            }
            if (path.empty() || path == "/") {
                break;
            }
            const size_t slash = path.rfind('/');
            path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
        }
    }
    return available;
}

} // namespace obs::cli
