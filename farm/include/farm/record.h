// The record `farm slurm` leaves beside a job's logs so that `farm status JOB` can check it: the
// folder the job was submitted from and the arguments it was given. Log folders are often shared
// and written by the jobs themselves, so a record is made new (never through a name already
// there) and read back only from a regular file of the reader's own that no one else may write.
#pragma once

#include <string>
#include <vector>

#include "minihost/status.h"

namespace obs::farm {

struct Record {
    std::string workdir;           // absolute; the arguments' relative paths start there
    std::vector<std::string> args; // after "farm slurm"
};

// The record's name for `job` in `logDir`.
std::string recordPath(const std::string& logDir, const std::string& job);

// Creates `path` (O_EXCL|O_NOFOLLOW: a file or link already there is an error naming it).
minihost::Status writeRecord(const std::string& path, const Record& record);

// The record at `path`, refused unless it is a regular file (not a link) owned by this user or
// root, writable by its owner alone, at most 1 MiB, and in this program's form.
minihost::Result<Record> readRecord(const std::string& path);

} // namespace obs::farm
