/*
 * Stores a job's submit folder and arguments as a run of NUL-ended words and reads them back.
 * Writing joins a format marker, the folder and the arguments, then puts them into a newly created
 * file. Reading opens the file once, runs its checks on that open descriptor, loads the bytes
 * under a size cap, and splits them at the NULs before the words are accepted as a record.
 */
#include "farm/record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

namespace obs::farm {
namespace {

using minihost::Status;

// The first word of every record; a file without it is not one of ours.
constexpr const char kMagic[] = "obscurandelle-farm-record 1";
constexpr off_t kMaxRecordBytes = 1 << 20;

Status refused(const std::string& path, const std::string& why) {
    return Status::error(ErrBadCallbackParam, path + ": " + why);
}

// Owns one descriptor and closes it on every return path; copying is deleted because two owners
// would close the same number twice.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Everything up to `limit` bytes, or nullopt on a read error.
std::optional<std::string> readAll(int fd, size_t limit) {
    std::string out;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        // Exactly `limit` bytes still pass; the first read that would go beyond gives nullopt, so
        // a cut-off record is never taken for a whole one.
        if (n == 0 || out.size() + size_t(n) > limit) {
            return n == 0 ? std::optional(out) : std::nullopt;
        }
        out.append(buf, size_t(n));
    }
}

} // namespace

std::string recordPath(const std::string& logDir, const std::string& job) {
    return (std::filesystem::path(logDir) / ("obscurandelle-farm-" + job + ".args")).string();
}

Status writeRecord(const std::string& path, const Record& record) {
    // NUL cannot occur inside a command-line argument, so it separates words without escaping;
    // spaces, newlines and empty arguments survive. Folder /w with arguments "a" and "" becomes
    // the marker, "/w", "a" and "", each followed by one NUL.
    std::string bytes = std::string(kMagic) + '\0' + record.workdir + '\0';
    for (const auto& a : record.args) {
        bytes += a + '\0';
    }
    // Mode 0644 gives group and others no write permission, which readRecord insists on.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0) {
        const int e = errno;
        return Status::error(ErrInternalFault,
                             path +
                                 (e == EEXIST || e == ELOOP
                                      ? ": a file or link of that name is already there (left "
                                        "by someone else?); the record was not written"
                                      : ": cannot be created: " + std::string(std::strerror(e))));
    }
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            const std::string why = std::strerror(errno);
            ::unlink(path.c_str());
            return Status::error(ErrInternalFault, path + ": cannot be written: " + why);
        }
        // A write may take only part of the bytes, so the next one continues from `done`.
        done += size_t(n);
    }
    return Status{};
}

minihost::Result<Record> readRecord(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting for a writer if the name is a FIFO; the regular-file
    // check then refuses it.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
        const int e = errno;
        if (e == ELOOP) {
            return refused(path, "is a symbolic link, not a record farm slurm made; not read");
        }
        return Status::error(ErrInternalFault, path + ": " + std::strerror(e));
    }
    struct stat st {};
    // Asking the descriptor rather than the path ties every check below to the very file that is
    // read, even if the name is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return refused(path, "is not a regular file; not read");
    }
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        return refused(path, "belongs to user " + std::to_string(st.st_uid) +
                                 ", not to you; a record is read only from a file of your own");
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return refused(path, "may be written by others; a record is read only from a file no one "
                             "else can change");
    }
    if (st.st_size > kMaxRecordBytes) {
        return refused(path, "is larger than a record can be (1 MiB); not read");
    }
    // The cap is applied again while reading, since the file may have grown after fstat.
    auto bytes = readAll(fd.get(), size_t(kMaxRecordBytes));
    if (!bytes) {
        return refused(path, "cannot be read whole");
    }
    std::vector<std::string> words;
    size_t from = 0;
    for (size_t nul; (nul = bytes->find('\0', from)) != std::string::npos; from = nul + 1) {
        words.push_back(bytes->substr(from, nul - from));
    }
    // `from` equals the size only if the last byte was a NUL, so a truncated final word is
    // refused. The count is tested before words[0] and words[1] are touched.
    if (from != bytes->size() || words.size() < 2 || words[0] != kMagic ||
        !std::filesystem::path(words[1]).is_absolute()) {
        return refused(path, "is not a record in the form this obscurandelle writes");
    }
    return Record{words[1], {words.begin() + 2, words.end()}};
}

} // namespace obs::farm
