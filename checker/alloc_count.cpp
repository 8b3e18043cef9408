// Counting of allocations made inside a scope. The counter replaces the global operator new and,
// where no sanitizer owns malloc, puts a counting malloc family in front of the C library's, so
// an effect that allocates through either is seen. Counting costs one thread-local test per
// allocation outside a scope.
#include <atomic>
#include <cstdlib>
#include <new>

#include "alloc_count.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OBS_SANITIZER_OWNS_MALLOC 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) ||                         \
    __has_feature(memory_sanitizer)
#define OBS_SANITIZER_OWNS_MALLOC 1
#endif
#endif

namespace {

thread_local int tlDepth = 0; // in the executable's static TLS: reading it never allocates
std::atomic<uint64_t> gCount{0};

inline void note() {
    if (tlDepth > 0) {
        gCount.fetch_add(1, std::memory_order_relaxed);
    }
}

} // namespace

namespace obs::checker::detail {

AllocationScope::AllocationScope() {
    ++tlDepth;
}
AllocationScope::~AllocationScope() {
    --tlDepth;
}
uint64_t countedAllocations() {
    return gCount.load();
}
void resetCountedAllocations() {
    gCount.store(0);
}
bool countsMalloc() {
#if defined(OBS_SANITIZER_OWNS_MALLOC)
    return false;
#else
    return true;
#endif
}

} // namespace obs::checker::detail

#if !defined(OBS_SANITIZER_OWNS_MALLOC)
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);

void* malloc(size_t n) {
    note();
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
    note();
    return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
    note();
    return __libc_realloc(p, n);
}
void* aligned_alloc(size_t align, size_t n) {
    note();
    return __libc_memalign(align, n);
}
void* memalign(size_t align, size_t n) {
    note();
    return __libc_memalign(align, n);
}
int posix_memalign(void** out, size_t align, size_t n) {
    note();
    if (align < sizeof(void*) || (align & (align - 1)) != 0) {
        return 22; // EINVAL
    }
    void* p = __libc_memalign(align, n);
    if (p == nullptr) {
        return 12; // ENOMEM
    }
    *out = p;
    return 0;
}
}
#endif

// operator new forwards to malloc; with the counting malloc above it is counted there once.
namespace {
inline void* newBlock(size_t n) {
#if defined(OBS_SANITIZER_OWNS_MALLOC)
    note();
#endif
    void* p = std::malloc(n != 0 ? n : 1);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}
inline void* newAligned(size_t n, std::align_val_t align) {
#if defined(OBS_SANITIZER_OWNS_MALLOC)
    note();
#endif
    const size_t a = size_t(align);
    void* p = nullptr;
    if (posix_memalign(&p, a < sizeof(void*) ? sizeof(void*) : a, n != 0 ? n : 1) != 0) {
        throw std::bad_alloc();
    }
    return p;
}
} // namespace

void* operator new(size_t n) {
    return newBlock(n);
}
void* operator new[](size_t n) {
    return newBlock(n);
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    try {
        return newBlock(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
    try {
        return newBlock(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(size_t n, std::align_val_t a) {
    return newAligned(n, a);
}
void* operator new[](size_t n, std::align_val_t a) {
    return newAligned(n, a);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, size_t, std::align_val_t) noexcept {
    std::free(p);
}
