#include "file_commit.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "failures.h"

namespace obs::imageio::detail {
namespace {

using minihost::Status;

// EFBIG: the process's file size limit when it has one, else the file system's largest file.
std::string tooLarge() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        return "the file would be larger than the file size limit (ulimit -f: " +
               std::to_string(uint64_t(limit.rlim_cur)) + " bytes) allows";
    }
    return "the file would be larger than the file system allows";
}

} // namespace

Status writeFailure(const std::string& name, int error) {
    const std::string why = error == ENOSPC   ? "no space left on the device"
                            : error == EDQUOT ? "the disk quota is used up"
                            : error == EFBIG  ? tooLarge()
                                             : std::string("cannot write: ") + std::strerror(error);
    return fail(ErrorKind::WriteFailed, name + ": " + why + "; nothing was written");
}

std::unique_ptr<minihost::imaging::ThreadPool> startPool(int32_t threads) {
    using minihost::imaging::ThreadPool;
    try {
        return std::make_unique<ThreadPool>(threads);
    } catch (const std::system_error&) {
        return std::make_unique<ThreadPool>(1);
    }
}

void putAt(std::vector<uint8_t>& bytes, const void* p, size_t n, uint64_t at) {
    if (bytes.size() < at + n) {
        bytes.resize(at + n);
    }
    std::memcpy(bytes.data() + at, p, n);
}

WriteReport& freshReport(const WriteOptions& options, WriteReport& local) {
    WriteReport& report = options.report ? *options.report : local;
    report = {};
    return report;
}

std::function<Status()> encodeStop(const WriteOptions& options) {
    return [cancel = options.cancel]() -> Status {
        if (cancel && cancel->load()) {
            return fail(ErrorKind::Cancelled, "encode: cancelled");
        }
        return Status::success();
    };
}

Status writtenEmpty(uint64_t size, const std::string& name) {
    if (size == 0) {
        return fail(ErrorKind::WriteFailed, name + ": the writer left an empty file; not written");
    }
    return Status::success();
}

Status notReadBack(const std::string& name, const std::string& why) {
    return fail(ErrorKind::WriteFailed,
                name + ": the file written does not read back; not written" + why);
}

Status readsBackAs(const std::string& name, int64_t w, int64_t h, const minihost::Image& image) {
    if (w == image.width() && h == image.height()) {
        return Status::success();
    }
    return fail(ErrorKind::WriteFailed, name + ": the file written reads back as " +
                                            std::to_string(w) + "x" + std::to_string(h) + ", not " +
                                            std::to_string(image.width()) + "x" +
                                            std::to_string(image.height()) + "; not written");
}

Status commitFile(const std::string& path, const WriteOptions& options, const Encoder& encode) {
    return commitFile(
        path, options,
        NamedEncoder([&](CheckedWriter& file, const std::string&,
                         const std::function<Status()>& stop) { return encode(file, stop); }));
}

Status commitFile(const std::string& path, const WriteOptions& options,
                  const NamedEncoder& encode) {
    // As cp and mv users expect: a file its owner made read-only (no write permission for
    // anyone) is not replaced, whoever runs this; a replaced one keeps its mode and owner.
    struct stat existing {};
    const bool replaces = ::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
    if (replaces && !options.keepExisting &&
        ((existing.st_mode & 0222) == 0 || ::access(path.c_str(), W_OK) != 0)) {
        return fail(ErrorKind::WriteFailed,
                    path + ": is read-only, not replaced (make it writable to replace it)");
    }
    AtomicFile tmp(path);
    if (!tmp.ok()) {
        return fail(ErrorKind::WriteFailed,
                    path + ": cannot create a file beside it: " + tmp.why());
    }
    CheckedWriter file(tmp.fd(), options.cancel);
    const auto stop = [&]() -> Status {
        if (file.error() != 0) {
            return writeFailure(path, file.error());
        }
        if (options.cancel && options.cancel->load()) {
            return fail(ErrorKind::Cancelled, path + ": cancelled, not written");
        }
        return Status::success();
    };
    // A writer that opens the temporary itself may drop a write's error: the file size limit's
    // refusals are counted meanwhile.
    const uint64_t limitHits = fileSizeLimitHits();
    const Status encoded = encode(file, tmp.temporaryPath(), stop);
    if (file.error() != 0) {
        return writeFailure(path, file.error());
    }
    if (fileSizeLimitHits() != limitHits) {
        return writeFailure(path, EFBIG);
    }
    if (!encoded.ok()) {
        return encoded;
    }
    if (replaces) {
        // The owner only where permitted (it fails quietly for others); the mode after it,
        // since a change of owner clears the set-id bits.
        if (::fchown(tmp.fd(), existing.st_uid, existing.st_gid) != 0) {
            errno = 0;
        }
        if (::fchmod(tmp.fd(), existing.st_mode & 07777) != 0) {
            return fail(ErrorKind::WriteFailed,
                        path + ": cannot keep its permissions: " + std::strerror(errno));
        }
    }
    // The last moment a stop can still keep the previous output: everything before the rename
    // (the encode, reading it back, its permissions) takes time a signal may arrive in.
    if (options.cancel && options.cancel->load()) {
        return fail(ErrorKind::Cancelled, path + ": cancelled, not written");
    }
    if (!tmp.commit(options.keepExisting)) {
        if (options.keepExisting && errno == EEXIST) {
            return fail(ErrorKind::Exists, path + ": exists, kept");
        }
        return fail(ErrorKind::WriteFailed,
                    path + ": cannot put the file in place: " + std::strerror(errno));
    }
    return Status::success();
}

} // namespace obs::imageio::detail
