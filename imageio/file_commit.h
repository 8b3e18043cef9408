// A file written beside its target and put in place only once it is whole and reads back: the
// steps every writer of ours takes around its encoder.
#pragma once

#include <functional>
#include <string>

#include "atomic_file.h"
#include "imageio/imageio.h"

namespace obs::imageio::detail {

// `encode(file, stop)` writes the whole file through `file`, asking `stop` between bands, and
// checks that it reads back. The target keeps what options.keepExisting and its permissions say;
// a write the file system refuses (full, quota, the file size limit) is said in our words.
using Encoder = std::function<minihost::Status(CheckedWriter& file,
                                               const std::function<minihost::Status()>& stop)>;
minihost::Status commitFile(const std::string& path, const WriteOptions& options,
                            const Encoder& encode);

// A write the file system refused, in our words.
minihost::Status writeFailure(const std::string& name, int error);

} // namespace obs::imageio::detail
