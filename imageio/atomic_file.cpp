#include "atomic_file.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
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

constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_";
constexpr size_t kRandomChars = 12;

// "." + the target's name + ".tmp" + the random part; a name near the longest a folder holds
// is cut (at a character's start) so that the whole still fits, as the cleaning expects it.
std::string prefixOf(const std::string& target) {
    constexpr size_t kNameMax = 255; // NAME_MAX of Linux's file systems
    constexpr size_t kAdded = 1 + 4 + kRandomChars;
    std::string name = std::filesystem::path(target).filename().string();
    if (name.size() + kAdded > kNameMax) {
        size_t cut = kNameMax - kAdded;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        name.resize(cut);
    }
    return "." + name + ".tmp";
}

// The temporaries being written, for a dying process to remove from its signal handler: fixed
// storage, so the handler reads no memory a writer may free. A slot is claimed (Free to Filling),
// filled and published (Live); the handler takes a Live one (Taken) for good, so a writer
// finishing meanwhile cannot reuse its name. As many slots as a sequence may hold frames in
// flight; writers beyond them are not listed, and the next run's removeLeftovers takes what they
// leave. The states lie apart from the paths so that a scan touches one page, not a slot's each.
constexpr int kSlots = 1024;
enum SlotState : int { Free, Filling, Live, Taken };
std::atomic<int> gSlotStates[kSlots];
char gSlotPaths[kSlots][4096];
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads it");

int listTemporary(const std::string& path) {
    if (path.size() >= sizeof gSlotPaths[0]) {
        return -1;
    }
    for (int i = 0; i < kSlots; ++i) {
        int expected = Free;
        if (gSlotStates[i].compare_exchange_strong(expected, Filling)) {
            std::memcpy(gSlotPaths[i], path.c_str(), path.size() + 1);
            gSlotStates[i].store(Live);
            return i;
        }
    }
    return -1;
}

void unlistTemporary(int slot) {
    if (slot >= 0) {
        int expected = Live;
        gSlotStates[slot].compare_exchange_strong(expected, Free);
    }
}

std::atomic<uint64_t> gFileSizeLimitHits{0};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the signal handler adds to it");

extern "C" void onFileSizeLimit(int) {
    gFileSizeLimitHits.fetch_add(1);
}

} // namespace

uint64_t fileSizeLimitHits() {
    // Asked again each time: a program may have set the signal back since.
    struct sigaction now {};
    if (::sigaction(SIGXFSZ, nullptr, &now) == 0 && !(now.sa_flags & SA_SIGINFO) &&
        (now.sa_handler == SIG_DFL || now.sa_handler == SIG_IGN)) {
        struct sigaction sa {};
        sa.sa_handler = onFileSizeLimit;
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGXFSZ, &sa, nullptr);
    }
    return gFileSizeLimitHits.load();
}

void discardLiveTemporaries() noexcept {
    for (int i = 0; i < kSlots; ++i) {
        int expected = Live;
        if (gSlotStates[i].compare_exchange_strong(expected, Taken)) {
            ::unlink(gSlotPaths[i]);
        }
    }
}

CheckedWriter::CheckedWriter(int fd, const std::atomic<bool>* cancel) : fd_(fd), cancel_(cancel) {}

bool CheckedWriter::dropping() const {
    return error_.load() != 0 || (cancel_ && cancel_->load());
}

void CheckedWriter::write(const void* buf, size_t size) {
    pwrite(buf, size, pos_);
    pos_ += int64_t(size);
}

size_t CheckedWriter::pwrite(const void* buf, size_t size, int64_t offset) {
    if (!dropping()) {
        const char* p = static_cast<const char*>(buf);
        size_t done = 0;
        while (done < size) {
            const ssize_t w = ::pwrite(fd_, p + done, size - done, offset + int64_t(done));
            if (w < 0 && errno == EINTR) {
                continue;
            }
            if (w <= 0) {
                int none = 0;
                error_.compare_exchange_strong(none, w < 0 ? errno : ENOSPC);
                break;
            }
            done += size_t(w);
        }
    }
    int64_t end = offset + int64_t(size), was = extent_.load();
    while (end > was && !extent_.compare_exchange_weak(was, end)) {
    }
    return size;
}

size_t CheckedWriter::pread(void* buf, size_t size, int64_t offset) const {
    return preadFully(fd_, buf, size, offset);
}

size_t preadFully(int fd, void* buf, size_t size, int64_t offset) {
    size_t done = 0;
    while (done < size) {
        const ssize_t r =
            ::pread(fd, static_cast<char*>(buf) + done, size - done, offset + int64_t(done));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            break;
        }
        done += size_t(r);
    }
    return done;
}

AtomicFile::AtomicFile(const std::string& target) : target_(target) {
    const std::filesystem::path t(target);
    const std::string name = (t.parent_path() / prefixOf(target)).string();
    for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
        uint8_t random[kRandomChars];
        if (::getrandom(random, sizeof random, 0) != ssize_t(sizeof random)) {
            error_ = errno;
            return;
        }
        std::string candidate = name;
        for (uint8_t r : random) {
            candidate += kDigits[r & 63];
        }
        fd_ = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0);
        if (fd_ >= 0) {
            path_ = std::move(candidate);
            slot_ = listTemporary(path_);
        } else if (errno != EEXIST) {
            error_ = errno;
            return;
        }
    }
    if (fd_ < 0) {
        error_ = EEXIST;
        return;
    }
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0 || ::fchmod(fd_, createMode()) != 0) {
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

bool AtomicFile::commit(bool keepExisting) {
    if (path_.empty()) {
        return false;
    }
    if (keepExisting) {
        // link() refuses an existing name, so a file that appeared meanwhile stays too.
        if (::link(path_.c_str(), target_.c_str()) != 0) {
            return false;
        }
        ::unlink(path_.c_str());
    } else if (::rename(path_.c_str(), target_.c_str()) != 0) {
        return false;
    }
    // The name is the target's now: nothing to remove any more.
    unlistTemporary(slot_);
    slot_ = -1;
    path_.clear();
    close();
    return true;
}

int AtomicFile::removeLeftovers(const std::string& target) {
    const std::filesystem::path t(target);
    const std::string folder = t.parent_path().empty() ? "." : t.parent_path().string();
    const std::string prefix = prefixOf(target);
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) {
        return 0;
    }
    // A writer is between create and lock for microseconds; a minute is beyond any doubt.
    constexpr time_t kUnlockedAge = 60;
    int removed = 0;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name.size() != prefix.size() + kRandomChars || name.rfind(prefix, 0) != 0 ||
            name.find_first_not_of(kDigits, prefix.size()) != std::string::npos) {
            continue;
        }
        struct stat first {};
        if (::fstatat(::dirfd(dir), name.c_str(), &first, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(first.st_mode)) {
            continue;
        }
        if ((first.st_mode & 07777) == 0) {
            // Its writer died between create and lock (a live one is past it in microseconds);
            // without permissions it may not open for the lock, and needs none.
            if (first.st_mtime + kUnlockedAge < ::time(nullptr) &&
                ::unlinkat(::dirfd(dir), name.c_str(), 0) == 0) {
                ++removed;
            }
            continue;
        }
        const int fd = ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        struct stat st {};
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            (st.st_mode & 07777) != 0) {
            // Still the same file under that name: then it is the dead writer's.
            struct stat now {};
            if (::fstatat(::dirfd(dir), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                now.st_ino == st.st_ino && now.st_dev == st.st_dev &&
                ::unlinkat(::dirfd(dir), name.c_str(), 0) == 0) {
                ++removed;
            }
        }
        ::close(fd);
    }
    ::closedir(dir);
    return removed;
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
        unlistTemporary(slot_);
        slot_ = -1;
        path_.clear();
    }
}

} // namespace obs::imageio
