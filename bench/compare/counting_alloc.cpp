// A counting allocator for the comparison binary: every allocation of the process goes through
// glibc's own allocator as usual, and the live bytes (as malloc_usable_size reports them) are
// counted, with a high-water mark that the benchmark resets before a render.
#include "bench/compare/counting_alloc.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <malloc.h>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {

// Constant-initialized: allocations may come before any constructor runs.
constinit std::atomic<int64_t> gLive{0};
constinit std::atomic<int64_t> gPeak{0};

void added(void* p) {
    if (p == nullptr) {
        return;
    }
    const int64_t n = int64_t(malloc_usable_size(p));
    const int64_t now = gLive.fetch_add(n, std::memory_order_relaxed) + n;
    int64_t peak = gPeak.load(std::memory_order_relaxed);
    while (now > peak && !gPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

void removed(void* p) {
    if (p != nullptr) {
        gLive.fetch_sub(int64_t(malloc_usable_size(p)), std::memory_order_relaxed);
    }
}

} // namespace

extern "C" {

void* malloc(size_t n) {
    void* p = __libc_malloc(n);
    added(p);
    return p;
}

void* calloc(size_t count, size_t n) {
    void* p = __libc_calloc(count, n);
    added(p);
    return p;
}

void* realloc(void* old, size_t n) {
    const int64_t before = old != nullptr ? int64_t(malloc_usable_size(old)) : 0;
    void* p = __libc_realloc(old, n);
    if (p == nullptr && n != 0) {
        return nullptr; // the old block stays as it was
    }
    gLive.fetch_sub(before, std::memory_order_relaxed);
    added(p);
    return p;
}

void free(void* p) {
    removed(p);
    __libc_free(p);
}

void* memalign(size_t align, size_t n) {
    void* p = __libc_memalign(align, n);
    added(p);
    return p;
}

void* aligned_alloc(size_t align, size_t n) {
    return memalign(align, n);
}

int posix_memalign(void** out, size_t align, size_t n) {
    if (align < sizeof(void*) || (align & (align - 1)) != 0) {
        return EINVAL;
    }
    void* p = memalign(align, n);
    if (p == nullptr) {
        return ENOMEM;
    }
    *out = p;
    return 0;
}

void* valloc(size_t n) {
    return memalign(4096, n);
}

void* pvalloc(size_t n) {
    return memalign(4096, (n + 4095) / 4096 * 4096);
}

} // extern "C"

namespace obs::bench {

int64_t liveHeapBytes() {
    return gLive.load(std::memory_order_relaxed);
}

int64_t resetHeapPeak() {
    const int64_t now = gLive.load(std::memory_order_relaxed);
    gPeak.store(now, std::memory_order_relaxed);
    return now;
}

int64_t heapPeakBytes() {
    return gPeak.load(std::memory_order_relaxed);
}

} // namespace obs::bench
