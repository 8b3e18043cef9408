// A file written under a temporary name beside its target and renamed into place, so that a
// reader never sees half a file.
#pragma once

#include <string>

namespace obs::imageio {

// The temporary is created for this write alone: a name nobody can guess and
// O_CREAT|O_EXCL|O_NOFOLLOW, so nothing planted in the folder is followed or reused. A leading
// dot keeps it out of sequence globs. It gets the permissions a plain create would give.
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
    // Renames the temporary over the target; false with errno set when it cannot.
    bool commit();

private:
    void close();
    void discard();

    std::string target_;
    std::string path_;
    int fd_ = -1;
    int error_ = 0;
};

} // namespace obs::imageio
