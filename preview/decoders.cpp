/*
 * Hands each upload to a pooled child process over two pipes and builds the image from the pixels
 * it sends back. decode waits for a free slot, takes an idle child or spawns one, lets run carry
 * the exchange, then puts the child back in the pool or reaps it. One mutex guards the idle
 * children, the live pids and the busy count, and is released during the exchange so that decodes
 * run side by side. stop raises a flag the waits look at and kills the live children; the
 * destructor calls it before reaping the idle ones.
 */
#include "decoders.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "decoder_protocol.h"
#include "imageio/imageio.h"
#include "minihost/parts.h"

// The child gets the server's whole environment, which is also how its test hooks find their
// variables.
extern char** environ;

namespace obs::preview {

using minihost::Image;
using minihost::Result;
using minihost::Status;
namespace proto = decoder;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSliceMs = 100;    // waits look at the stop this often
constexpr int kLoadSeconds = 60; // a decoder's start, on a machine loaded or instrumented

Status failed(const std::string& why) {
    return Status::error(int32_t(imageio::ErrorKind::Corrupt), "upload: " + why);
}

// How a wait or transfer ended. Closed covers end of file as well as errors from poll, read or
// write.
enum class Io { Done, Closed, TimedOut, Stopped };

// Waits for `events` on fd until the deadline, looking at `stopping` in between.
Io waitFor(int fd, short events, Clock::time_point deadline, const std::atomic<bool>& stopping) {
    for (;;) {
        // Looked at before the deadline, so a wait that is both stopped and late reports Stopped.
        if (stopping) {
            return Io::Stopped;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // The count is cut to whole milliseconds, so less than 1 ms left already counts as timed
        // out.
        if (left <= 0) {
            return Io::TimedOut;
        }
        pollfd p{fd, events, 0};
        // With 250 ms left the polls last at most 100, 100 and about 50 ms. A slice that ends with
        // nothing ready returns 0 and goes round again.
        const int r = ::poll(&p, 1, int(std::min<int64_t>(left, kSliceMs)));
        // A hangup or error on the pipe also lands here; the read or write that follows then finds
        // out and gives Closed.
        if (r > 0) {
            return Io::Done;
        }
        if (r < 0 && errno != EINTR) {
            return Io::Closed;
        }
    }
}

// Moves `size` bytes through `fd` before `deadline` unless stopped: `step(left)` moves at most
// `left` bytes once poll says `events` and answers how many.
template <class Step>
Io transferFor(int fd, short events, size_t size, Clock::time_point deadline,
               const std::atomic<bool>& stopping, Step&& step) {
    // A size of 0 is Done at once, without a look at the deadline or the stop.
    while (size > 0) {
        if (Io w = waitFor(fd, events, deadline, stopping); w != Io::Done) {
            return w;
        }
        const ssize_t n = step(size);
        // The server's pipe ends are non-blocking: poll reports room for some bytes, not for all
        // of them, and a blocking write of a large upload could sit in the kernel past the
        // deadline.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            continue;
        }
        if (n <= 0) {
            return Io::Closed;
        }
        size -= size_t(n);
    }
    return Io::Done;
}

Io readFor(int fd, void* data, size_t size, Clock::time_point deadline,
           const std::atomic<bool>& stopping) {
    auto* p = static_cast<char*>(data);
    return transferFor(fd, POLLIN, size, deadline, stopping, [&](size_t left) {
        const ssize_t n = ::read(fd, p, left);
        // A failed read gives -1 and must leave the pointer where it is, since transferFor may try
        // again.
        p += std::max<ssize_t>(n, 0);
        return n;
    });
}

Io writeFor(int fd, const void* data, size_t size, Clock::time_point deadline,
            const std::atomic<bool>& stopping) {
    const auto* p = static_cast<const char*>(data);
    return transferFor(fd, POLLOUT, size, deadline, stopping, [&](size_t left) {
        const ssize_t n = ::write(fd, p, left);
        p += std::max<ssize_t>(n, 0);
        return n;
    });
}

// Close-on-exec keeps these ends out of programs started meanwhile by other threads; a stray copy
// of a write end would hide the end of file when its owner dies.
bool pipeOf(int fds[2]) {
    return ::pipe2(fds, O_CLOEXEC) == 0;
}

} // namespace

// Where parts::find looks; when it is in none of those places, the last of them, for the failure
// to start it to name (never a bare name, which would be looked for in the current folder).
std::string decoderBesideThisProgram() {
    using minihost::parts::Part;
    if (auto found = minihost::parts::find(Part::Decoder)) {
        return *found;
    }
    const auto places = minihost::parts::candidates(Part::Decoder);
    return places.empty()
               ? std::string("/proc/self/exe/../") + std::string(minihost::parts::kDecoderFile)
               : places.back();
}

// A count of 0 becomes 1, as no decode could ever get a slot otherwise.
Decoders::Decoders(std::string program, size_t count, double seconds)
    : program_(std::move(program)), count_(std::max<size_t>(count, 1)), seconds_(seconds) {}

Decoders::~Decoders() {
    stop();
    std::lock_guard lock(mu_);
    for (Child& c : idle_) {
        end(c, nullptr);
    }
    idle_.clear();
}

// Does not wait for kReady; run reads it when the child gets its first upload. A failure is
// dropped here, because decode spawns for itself when the pool is empty and reports its own
// failure.
void Decoders::prestart() {
    auto made = spawn();
    if (made) {
        std::lock_guard lock(mu_);
        live_.insert(made->pid);
        idle_.push_back(*made);
    }
}

void Decoders::stop() {
    // Set before the lock is taken: decode records a new pid under the same lock and then reads
    // the flag, so either the loop below kills that child or decode does.
    stopping_ = true;
    {
        std::lock_guard lock(mu_);
        // A pid leaves live_ under the lock that its reaping is done under, so the ones signalled
        // here cannot have been reused by another process.
        for (pid_t pid : live_) {
            ::kill(pid, SIGKILL);
        }
    }
    cv_.notify_all();
}

// The caller must enter the returned pid in live_, or stop cannot reach the child.
Result<Decoders::Child> Decoders::spawn() {
    // `in` runs from server to child and `out` back; index 0 is the read end, 1 the write end. The
    // server closes its copies of the child's ends after the spawn, or a dead child's output would
    // never read as ended.
    int in[2], out[2];
    if (!pipeOf(in)) {
        return Status::error(ErrInternalFault,
                             std::string("cannot make a pipe: ") + std::strerror(errno));
    }
    if (!pipeOf(out)) {
        ::close(in[0]);
        ::close(in[1]);
        return Status::error(ErrInternalFault,
                             std::string("cannot make a pipe: ") + std::strerror(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // Nothing else of the server's: a client's socket held open by a decoder would never close.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The server's threads keep the stop signals blocked for the thread that waits for them;
    // the decoder gets its signals back as a new program has them.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    std::string arg0 = program_;
    char* argv[] = {arg0.data(), nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program_.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (spawned != 0) {
        ::close(in[1]);
        ::close(out[0]);
        return Status::error(ErrInternalFault, "cannot start the decoder " + program_ + ": " +
                                                   std::strerror(spawned));
    }
    ::fcntl(in[1], F_SETFL, O_NONBLOCK);
    ::fcntl(out[0], F_SETFL, O_NONBLOCK);
    return Child{pid, in[1], out[0]};
}

// Call with mu_ held, as it changes live_. It resets the child, so a second call does nothing.
void Decoders::end(Child& child, int* status) {
    if (child.pid < 0) {
        return;
    }
    ::close(child.toChild);
    ::close(child.fromChild);
    ::kill(child.pid, SIGKILL);
    // An unreaped child that has already exited is untouched by the kill, so this status still
    // tells how it ended by itself.
    int st = 0;
    while (::waitpid(child.pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (status != nullptr) {
        *status = st;
    }
    live_.erase(child.pid);
    child = {};
}

Result<Image> Decoders::decode(std::span<const uint8_t> bytes, const Admit& admit) {
    Child child;
    {
        std::unique_lock lock(mu_);
        // Waits without a time limit for a slot; the decode's allowance starts only in run.
        cv_.wait(lock, [&] { return stopping_ || busy_ < count_; });
        if (stopping_) {
            return Status::error(ErrInterrupted, "the preview is stopping");
        }
        ++busy_;
        // Takes the most recently used child first and goes on past dead ones: with A and B idle
        // and B dead, B is reaped and A is used.
        while (!idle_.empty() && child.pid < 0) {
            child = idle_.back();
            idle_.pop_back();
            // One that died while idle (killed from outside, by the memory killer say) is let
            // go here, so that no upload is blamed for it.
            int st = 0;
            if (::waitpid(child.pid, &st, WNOHANG) == child.pid) {
                ::close(child.toChild);
                ::close(child.fromChild);
                live_.erase(child.pid);
                child = {};
            }
        }
    }
    // Spawning is done without the lock, so it does not hold up other decodes.
    if (child.pid < 0) {
        auto made = spawn();
        if (made) {
            child = *made;
            std::lock_guard lock(mu_);
            live_.insert(child.pid);
            if (stopping_) {
                ::kill(child.pid, SIGKILL);
            }
        }
        if (!made) {
            std::lock_guard lock(mu_);
            --busy_;
            cv_.notify_one();
            return made.status();
        }
    }
    bool dead = false;
    Result<Image> result = run(child, bytes, admit, dead);
    std::lock_guard lock(mu_);
    if (dead) {
        int status = 0;
        end(child, &status);
        // Only a failure with no message of its own is explained by the exit status; a timeout,
        // whose child was killed by end, keeps the message run gave it.
        if (!stopping_ && WIFSIGNALED(status) && result.status().message.empty()) {
            const int sig = WTERMSIG(status);
            result = failed(sig == SIGXCPU ? "the decoder used up its CPU time on it and was "
                                             "stopped (the file may make its reader loop)"
                                           : "the decoder crashed on it (signal " +
                                                 std::to_string(sig) + ", " + strsignal(sig) +
                                                 "): the file is damaged or made to crash readers");
        } else if (!result && result.status().message.empty()) {
            result = failed("the decoder stopped on it (exit status " +
                            std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")");
        }
    } else {
        // The child is back at waiting for kUpload and keeps its ready flag, so its next run skips
        // the load wait.
        idle_.push_back(child);
    }
    --busy_;
    cv_.notify_one();
    return result;
}

// One upload through `child`; `dead` is set when the child is of no further use. A failure whose
// message is empty is told by how the child ended.
Result<Image> Decoders::run(Child& child, std::span<const uint8_t> bytes, const Admit& admit,
                            bool& dead) {
    // A new process loads the image library first, which is no part of the decode's time.
    if (!child.ready) {
        proto::Header ready{};
        const Io io = readFor(child.fromChild, &ready, sizeof ready,
                              Clock::now() + std::chrono::seconds(kLoadSeconds), stopping_);
        if (io != Io::Done || ready.kind != proto::kReady) {
            dead = true;
            return io == Io::Stopped ? Status::error(ErrInterrupted, "the preview is stopping")
                                     : Status::error(ErrInternalFault,
                                                     "the decoder " + program_ + " did not start");
        }
        child.ready = true;
    }
    // One deadline for the whole exchange, including the time admit takes.
    const auto deadline = Clock::now() + std::chrono::milliseconds(int64_t(seconds_ * 1000.0));
    auto broken = [&](Io io) -> Result<Image> {
        dead = true;
        switch (io) {
        case Io::Stopped:
            return Status::error(ErrInterrupted, "the preview is stopping");
        case Io::TimedOut:
            return failed("the decoder took longer than " + std::to_string(int(seconds_)) +
                          " s on it and was stopped (the file may make its reader loop)");
        default:
            return Status::error(int32_t(imageio::ErrorKind::Corrupt), "");
        }
    };
    const proto::Header rq{proto::kUpload, bytes.size(), uint64_t(seconds_ * 1000.0)};
    Io io = writeFor(child.toChild, &rq, sizeof rq, deadline, stopping_);
    if (io == Io::Done) {
        io = writeFor(child.toChild, bytes.data(), bytes.size(), deadline, stopping_);
    }
    proto::Header size{};
    if (io == Io::Done) {
        io = readFor(child.fromChild, &size, sizeof size, deadline, stopping_);
    }
    if (io != Io::Done) {
        return broken(io);
    }
    // The reader's own why, when it refuses the file.
    auto refusal = [&](const proto::Header& h) -> Result<Image> {
        // Both callers check that the length is below 65536 before this allocates it.
        std::string message(h.b, '\0');
        io = readFor(child.fromChild, message.data(), message.size(), deadline, stopping_);
        if (io != Io::Done) {
            return broken(io);
        }
        // The child sends the code as an unsigned 32-bit value, and the cast restores its sign: -2
        // travels as 4294967294 and comes back as -2.
        return Status::error(int32_t(h.a), message);
    };
    // A longer message is not read; it falls through to the out-of-turn answer below, which gives
    // up the child.
    if (size.kind == proto::kError && size.b < (1u << 16)) {
        return refusal(size);
    }
    if (size.kind != proto::kSize) {
        dead = true;
        return failed("the decoder answered out of turn");
    }
    auto cap = admit(int64_t(size.a), int64_t(size.b));
    // Sent on a refusal too, with 0: the child is waiting for kDecode and would exit if the next
    // upload's header came instead.
    const proto::Header go{proto::kDecode, cap ? *cap : 0, 0};
    io = writeFor(child.toChild, &go, sizeof go, deadline, stopping_);
    if (io != Io::Done) {
        return broken(io);
    }
    if (!cap) {
        return cap.status();
    }
    proto::Header answer{};
    io = readFor(child.fromChild, &answer, sizeof answer, deadline, stopping_);
    if (io != Io::Done) {
        return broken(io);
    }
    if (answer.kind == proto::kError && answer.b < (1u << 16)) {
        return refusal(answer);
    }
    // The sides are bounded first, so the product stays within 2^42 and cannot overflow. Under a
    // cap of 67108864 bytes, 4096 x 4096 x 4 just fits and 4097 x 4096 does not.
    if (answer.kind != proto::kPixels || answer.a > (1u << 20) || answer.b > (1u << 20) ||
        answer.a * answer.b * 4 > *cap) {
        dead = true;
        return failed("the decoder answered out of turn");
    }
    minihost::Limits limits;
    limits.memoryCap = *cap;
    Image::Contents contents{};
    auto img = Image::createUncleared(int32_t(answer.a), int32_t(answer.b), limits, contents);
    if (!img) {
        // The child is already sending rows that will not be read, and the next exchange would
        // take them for a header.
        dead = true;
        return img.status();
    }
    // Rows come in the order the child writes them. If one is cut short, the partly filled image
    // is dropped.
    for (int32_t y = 0; y < img->height(); ++y) {
        io = readFor(child.fromChild, img->row(y), size_t(img->width()) * sizeof(Pixel8), deadline,
                     stopping_);
        if (io != Io::Done) {
            return broken(io);
        }
    }
    return std::move(*img);
}

} // namespace obs::preview
