#include "atomic_file.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace obs::imageio {
namespace {

// The permissions a plain create would give: 0666 less the process's umask. The kernel reports
// the umask; setting it to read it back would race with other threads creating files.
mode_t createMode() {
    static const mode_t mode = [] {
        mode_t mask = 022;
        std::ifstream status("/proc/self/status");
        std::string line;
        bool found = false;
        while (std::getline(status, line)) {
            if (line.rfind("Umask:", 0) == 0) {
                mask = mode_t(std::strtoul(line.c_str() + 6, nullptr, 8));
                found = true;
                break;
            }
        }
        if (!found) {
            mask = ::umask(022);
            ::umask(mask);
        }
        return mode_t(0666 & ~mask);
    }();
    return mode;
}

} // namespace

AtomicFile::AtomicFile(const std::string& target) : target_(target) {
    const std::filesystem::path t(target);
    const std::string name = (t.parent_path() / ("." + t.filename().string() + ".tmp")).string();
    for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
        uint8_t random[12];
        if (::getrandom(random, sizeof random, 0) != ssize_t(sizeof random)) {
            error_ = errno;
            return;
        }
        static constexpr char kDigits[] =
            "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_";
        std::string candidate = name;
        for (uint8_t r : random) {
            candidate += kDigits[r & 63];
        }
        fd_ = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ >= 0) {
            path_ = std::move(candidate);
        } else if (errno != EEXIST) {
            error_ = errno;
            return;
        }
    }
    if (fd_ < 0) {
        error_ = EEXIST;
        return;
    }
    if (::fchmod(fd_, createMode()) != 0) {
        error_ = errno;
        discard();
    }
}

AtomicFile::~AtomicFile() {
    discard();
}

std::string AtomicFile::why() const {
    return std::strerror(error_);
}

bool AtomicFile::commit() {
    if (path_.empty() || ::rename(path_.c_str(), target_.c_str()) != 0) {
        return false;
    }
    // The name is the target's now: nothing to remove any more.
    path_.clear();
    close();
    return true;
}

void AtomicFile::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void AtomicFile::discard() {
    close();
    if (!path_.empty()) {
        ::unlink(path_.c_str());
        path_.clear();
    }
}

} // namespace obs::imageio
