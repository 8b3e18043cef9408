// Uploads are decoded in processes of their own (obscurandelle-decode), so an upload that makes a
// reader crash, loop or allocate without end costs only that process, never the server. The
// processes are started fresh (posix_spawn, not a fork of this threaded server), kept for the
// next upload since loading the image library costs more than most decodes, and started again
// when one dies or is killed.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "minihost/host.h"

namespace obs::preview {

class Decoders {
public:
    // At most `count` decodes at once, each given `seconds` of wall-clock and CPU time.
    Decoders(std::string program, size_t count, double seconds);
    ~Decoders();
    Decoders(const Decoders&) = delete;
    Decoders& operator=(const Decoders&) = delete;

    // Told the sides the upload's header states (as stated: 0 or less too), answers the memory
    // cap to decode under, or the status the decode is refused with. A header no reader opens,
    // or its reader refuses, is refused with the reader's status before this is asked.
    using Admit = std::function<minihost::Result<uint64_t>(int64_t width, int64_t height)>;
    // The upload's pixels, or why there are none: the reader's own message, or what became of
    // the process that ran it; ErrInterrupted once stop() is called.
    minihost::Result<minihost::Image> decode(std::span<const uint8_t> bytes, const Admit& admit);
    // Starts a decoder process now, so the first upload does not wait while it loads.
    void prestart();
    // Kills every decoder process; decodes running or waiting answer ErrInterrupted.
    void stop();

    const std::string& program() const { return program_; }

private:
    struct Child {
        pid_t pid = -1;
        int toChild = -1;
        int fromChild = -1;
        bool ready = false; // it has said it has loaded
    };
    minihost::Result<Child> spawn();
    void end(Child& child, int* status);
    minihost::Result<minihost::Image> run(Child& child, std::span<const uint8_t> bytes,
                                          const Admit& admit, bool& dead);

    const std::string program_;
    const size_t count_;
    const double seconds_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Child> idle_;
    std::set<pid_t> live_;
    size_t busy_ = 0;
    std::atomic<bool> stopping_{false};
};

// The decoder program beside the running one.
std::string decoderBesideThisProgram();

} // namespace obs::preview
