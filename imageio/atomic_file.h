// A file written under a temporary name beside its target and renamed into place, so that a
// reader never sees half a file.
#pragma once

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
};

} // namespace obs::imageio
