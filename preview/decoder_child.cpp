// obscurandelle-decode: decodes the preview's uploads in a process of its own, so a reader that
// crashes, loops or allocates without end takes only this process with it. It serves one upload
// after another over its standard input and output (the messages in decoder_protocol.h) and
// limits itself before each: address space (RLIMIT_AS) to what the server reserved, CPU time
// (RLIMIT_CPU) to the decode's allowance. The server also kills it when a decode runs past its
// wall-clock time.
#include <malloc.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "decoder_protocol.h"
#include "imageio/imageio.h"

namespace {

using namespace obs::preview::decoder;

uint64_t addressSpaceNow() {
    std::ifstream f("/proc/self/statm");
    uint64_t pages = 0;
    f >> pages;
    return pages * uint64_t(sysconf(_SC_PAGESIZE));
}

void limitAddressSpace(uint64_t bytes) {
    const rlimit r{bytes, RLIM_INFINITY};
    setrlimit(RLIMIT_AS, &r);
}

void limitCpu(double seconds) {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    const rlim_t used = rlim_t(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1;
    const rlimit r{used + rlim_t(seconds + 1), RLIM_INFINITY};
    setrlimit(RLIMIT_CPU, &r);
}

// Test hooks: bytes that hold the marker in OBS_DECODE_TEST_ABORT make this process abort, and
// those with OBS_DECODE_TEST_SPIN make it loop, as a broken reader would.
void testHooks(const std::vector<uint8_t>& bytes) {
    auto holds = [&](const char* var) {
        const char* marker = std::getenv(var);
        if (marker == nullptr || *marker == 0) {
            return false;
        }
        const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return text.find(marker) != std::string_view::npos;
    };
    if (holds("OBS_DECODE_TEST_ABORT")) {
        std::abort();
    }
    if (holds("OBS_DECODE_TEST_SPIN")) {
        for (std::atomic<uint64_t> turns{0};;) {
            turns.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

bool sendError(const obs::minihost::Status& s) {
    return writeAll(1, Header{kError, uint64_t(uint32_t(s.code)), s.message.size()}) &&
           writeAll(1, s.message.data(), s.message.size());
}

} // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    prctl(PR_SET_PDEATHSIG, SIGKILL); // a server killed outright leaves no decoder behind
    // One image at a time, on one thread: each thread's stack and malloc arena would count
    // against the address space the decode is allowed.
    mallopt(M_ARENA_MAX, 1);
    obs::imageio::setThreads(1);
    // Room for the readers' own buffers and for the image module, which a file our own readers
    // leave loads with OpenImageIO's libraries (about 540 MB of address space on Debian 12); the
    // pixels come on top.
    const uint64_t base = addressSpaceNow() + (uint64_t(512 + 640) << 20);
    if (!writeAll(1, Header{kReady, 0, 0})) {
        return 0;
    }
    for (;;) {
        Header rq{};
        if (!readAll(0, &rq, sizeof rq) || rq.kind != kUpload || rq.a > kMaxUpload) {
            return 0; // the server closed the pipe, or is not ours
        }
        std::vector<uint8_t> bytes(rq.a);
        if (!readAll(0, bytes.data(), bytes.size())) {
            return 0;
        }
        const double seconds = double(rq.b) / 1000.0;
        limitAddressSpace(base);
        limitCpu(seconds);
        // What the header states, read by the reader the content names, with the reader's
        // checks of it: a header refused there is refused before anything is reserved.
        auto size = obs::imageio::imageSize(bytes);
        if (!size) {
            if (!sendError(size.status())) {
                return 0;
            }
            continue;
        }
        if (!writeAll(1, Header{kSize, uint64_t(int64_t(size->width)),
                                uint64_t(int64_t(size->height))})) {
            return 0;
        }
        Header go{};
        if (!readAll(0, &go, sizeof go) || go.kind != kDecode) {
            return 0;
        }
        if (go.a == 0) {
            continue; // refused on its size
        }
        limitAddressSpace(base + go.a + go.a / 2);
        testHooks(bytes);
        obs::minihost::Limits limits;
        limits.memoryCap = go.a;
        auto layer = obs::imageio::decodeImage(bytes, limits);
        bytes = {};
        if (!layer) {
            if (!sendError(layer.status())) {
                return 0;
            }
            continue;
        }
        const obs::minihost::Image& img = layer->image;
        bool ok = writeAll(1, Header{kPixels, uint64_t(img.width()), uint64_t(img.height())});
        for (int32_t y = 0; ok && y < img.height(); ++y) {
            ok = writeAll(1, img.row(y), size_t(img.width()) * sizeof(Pixel8));
        }
        if (!ok) {
            return 0;
        }
    }
}
