// A file written under a temporary name beside its target and renamed into place, so that a
// reader never sees half a file.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace obs::imageio {

// The temporary is created for this write alone: a name nobody can guess and
// O_CREAT|O_EXCL|O_NOFOLLOW, so nothing planted in the folder is followed or reused. A leading
// dot keeps it out of sequence globs. It gets the permissions a plain create would give.
//
// The writer holds an exclusive flock on it for its whole life, taken before the file gets its
// permissions (it is created with none), so a temporary that is unlocked and has permissions
// belongs to a writer that died: removeLeftovers takes only those (and ones of no permissions
// old enough that their writer cannot still be between create and lock).
class AtomicFile {
public:
    explicit AtomicFile(const std::string& target);
    ~AtomicFile(); // removes the temporary unless it was put in place
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    bool ok() const { return fd_ >= 0; }
    std::string why() const; // why the temporary could not be made
    const std::string& temporaryPath() const { return path_; }
    int fd() const { return fd_; }
    // Renames the temporary over the target; false with errno set when it cannot. With
    // `keepExisting` an existing target stays and the answer is false with EEXIST.
    bool commit(bool keepExisting = false);
    // Removes the leftovers of dead writers of `target`; returns how many.
    static int removeLeftovers(const std::string& target);

private:
    void close();
    void discard();

    std::string target_;
    std::string path_;
    int fd_ = -1;
    int error_ = 0;
    int slot_ = -1; // in the table discardTemporaries() empties
};

// Removes every temporary an AtomicFile of this process holds; async-signal-safe.
void discardLiveTemporaries() noexcept;

// Writes refused for the file size limit (RLIMIT_FSIZE, `ulimit -f`) so far in this process.
// Such a write raises SIGXFSZ, which would end the process; each call has it caught and counted
// here (a handler the program set is left alone), so that a writer which opens its file itself
// and drops the write's error can still be told apart from a good one.
uint64_t fileSizeLimitHits();

// What the encoders write through, to a descriptor: a write that fails is remembered (its errno)
// and every later one is dropped, but each is answered as done, so no library ever sees a
// failure it would answer by exiting the process (libjpeg's default error handler) or by
// leaving half a file. Once `cancel` is set the writes are dropped too. The writer looks at
// error() between bands and after the encoder closes.
// As much of `size` bytes at `offset` as `fd` holds, read through interruptions.
size_t preadFully(int fd, void* buf, size_t size, int64_t offset);

class CheckedWriter {
public:
    CheckedWriter(int fd, const std::atomic<bool>* cancel);
    void write(const void* buf, size_t size); // at the end of what was written so far
    size_t pwrite(const void* buf, size_t size, int64_t offset);
    size_t pread(void* buf, size_t size, int64_t offset) const;
    uint64_t size() const { return uint64_t(extent_.load()); }

    int error() const { return error_.load(); } // the first write's errno, or 0
    bool dropping() const;                      // failed, or cancelled

private:
    int fd_;
    const std::atomic<bool>* cancel_;
    int64_t pos_ = 0;
    std::atomic<int> error_{0};
    std::atomic<int64_t> extent_{0};
};

} // namespace obs::imageio
