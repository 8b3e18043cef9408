// A file written beside its target and put in place only once it is whole and reads back: the
// steps every writer of ours takes around its encoder.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "atomic_file.h"
#include "imageio/imageio.h"
#include "minihost/imaging/thread_pool.h"
#include "prescan.h"

namespace obs::imageio::detail {

// `encode(file, stop)` writes the whole file through `file`, asking `stop` between bands, and
// checks that it reads back. The target keeps what options.keepExisting and its permissions say;
// a write the file system refuses (full, quota, the file size limit) is said in our words.
using Encoder = std::function<minihost::Status(CheckedWriter& file,
                                               const std::function<minihost::Status()>& stop)>;
minihost::Status commitFile(const std::string& path, const WriteOptions& options,
                            const Encoder& encode);
// The same for an encoder that may open the temporary by its name (a writer of the image module
// that takes no stream of ours).
using NamedEncoder =
    std::function<minihost::Status(CheckedWriter& file, const std::string& temporary,
                                   const std::function<minihost::Status()>& stop)>;
minihost::Status commitFile(const std::string& path, const WriteOptions& options,
                            const NamedEncoder& encode);

// The file written so far, as a reader reads it back.
class WrittenSource final : public Source {
public:
    explicit WrittenSource(const CheckedWriter& file) : file_(file) {}
    size_t pread(void* into, size_t size, int64_t offset) override {
        return file_.pread(into, size, offset);
    }
    uint64_t size() const override { return file_.size(); }

private:
    const CheckedWriter& file_;
};

// A write the file system refused, in our words.
minihost::Status writeFailure(const std::string& name, int error);

// The writers' pool of `threads` (0: one per core), or of one where the system starts no more.
std::unique_ptr<minihost::imaging::ThreadPool> startPool(int32_t threads);

// The report a write fills: the caller's when it asked for one, else `local`; emptied.
WriteReport& freshReport(const WriteOptions& options, WriteReport& local);
// What an encoder to memory asks between bands: whether options.cancel is set.
std::function<minihost::Status()> encodeStop(const WriteOptions& options);

// The steps of every writer of ours around its encoder: the report emptied, the file planned by
// `plan(report)`, written by `encode(file, planned, report, stop)` and, once that and every write
// succeeded, checked by `readsBack(file, planned)` before it is put in place.
template <class Plan, class Encode, class ReadsBack>
minihost::Status writePlanned(const std::string& path, const WriteOptions& options, Plan&& plan,
                              Encode&& encode, ReadsBack&& readsBack) {
    WriteReport local;
    WriteReport& report = freshReport(options, local);
    auto planned = plan(report);
    if (!planned) {
        return planned.status();
    }
    return commitFile(
        path, options,
        Encoder([&](CheckedWriter& file, const std::function<minihost::Status()>& stop) {
            if (minihost::Status e = encode(file, *planned, report, stop);
                !e.ok() || file.error() != 0) {
                return e;
            }
            return readsBack(file, *planned);
        }));
}

// The steps of every encoder of ours to memory: the file planned by `plan(report)` (the caller's
// report, not emptied) and encoded into the bytes by `encode(bytes, planned, report, stop)`.
template <class Plan, class Encode>
minihost::Result<std::vector<uint8_t>> encodePlanned(const WriteOptions& options, Plan&& plan,
                                                     Encode&& encode) {
    WriteReport local;
    WriteReport& report = options.report ? *options.report : local;
    auto planned = plan(report);
    if (!planned) {
        return planned.status();
    }
    std::vector<uint8_t> bytes;
    if (minihost::Status e = encode(bytes, *planned, report, encodeStop(options)); !e.ok()) {
        return e;
    }
    return bytes;
}
// `n` bytes at `p` written into `bytes` at `at`, which grow to hold them.
void putAt(std::vector<uint8_t>& bytes, const void* p, size_t n, uint64_t at);

// The checks of a written file before it replaces anything, said alike by every writer.
// A failure when the writer left nothing.
minihost::Status writtenEmpty(uint64_t size, const std::string& name);
// The file written does not read back; `why` follows as written (": ..." or nothing).
minihost::Status notReadBack(const std::string& name, const std::string& why = "");
// A failure unless the sides read back, w x h, are the image's.
minihost::Status readsBackAs(const std::string& name, int64_t w, int64_t h,
                             const minihost::Image& image);

} // namespace obs::imageio::detail
