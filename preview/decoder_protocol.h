// The messages between the preview server and its decoder processes (obscurandelle-decode), over
// the child's standard input and output, each a Header and what it announces. Once, when it has
// loaded: child: kReady. Then for each upload, in order:
//   server: kUpload (a = bytes, b = wall-clock allowance in ms), then the bytes
//   child:  kSize (a = width, b = height the header states, each an int64_t); or kError as
//           below when no reader opens the header or its reader refuses it, and no more
//   server: kDecode (a = the memory cap it reserved; 0: refused, the child waits for the next)
//   child:  kPixels (a = width, b = height), then the rows of Pixel8; or kError (a = the
//           status code, b = the message's length), then the message
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace obs::preview::decoder {

enum Kind : uint64_t { kUpload = 0x4F425355, kSize, kDecode, kPixels, kError, kReady };

struct Header {
    uint64_t kind = 0;
    uint64_t a = 0;
    uint64_t b = 0;
};

constexpr uint64_t kMaxUpload = uint64_t(1) << 32;

// Blocking, for the child's side: `step(left)` moves at most `left` bytes and answers how many.
template <class Step> bool transferAll(size_t size, Step&& step) {
    while (size > 0) {
        const ssize_t n = step(size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        size -= size_t(n);
    }
    return true;
}

inline bool readAll(int fd, void* data, size_t size) {
    auto* p = static_cast<char*>(data);
    return transferAll(size, [&](size_t left) {
        const ssize_t n = ::read(fd, p, left);
        p += std::max<ssize_t>(n, 0);
        return n;
    });
}

inline bool writeAll(int fd, const void* data, size_t size) {
    const auto* p = static_cast<const char*>(data);
    return transferAll(size, [&](size_t left) {
        const ssize_t n = ::write(fd, p, left);
        p += std::max<ssize_t>(n, 0);
        return n;
    });
}

inline bool writeAll(int fd, const Header& h) {
    return writeAll(fd, &h, sizeof h);
}

} // namespace obs::preview::decoder
