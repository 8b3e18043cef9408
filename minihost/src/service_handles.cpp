// Memory handles: newHandle, disposeHandle. Their bytes count against the instance's cap.
#include <cstdlib>

#include "state.h"

namespace obs::minihost::detail {

// Hands out zeroed blocks through a double pointer and takes them back. newHandle reserves the
// bytes in the instance's atomic counter, allocates, and files the entry in st->handles under the
// address of its cell. disposeHandle finds that key, removes the entry, frees the block and
// returns the bytes. The map changes under st->mu, the counter outside it.
Handle newHandle(uint64_t bytes) noexcept {
    return guarded<Handle>(nullptr, [&]() -> Handle {
        CallContext* ctx = callHere();
        if (ctx == nullptr) {
            return nullptr;
        }
        Instance::State* st = ctx->st;
        Handle handle = nullptr;
        if (conduct(ctx, Service::NewHandle) && injected(st, Service::NewHandle) == 0 &&
            bytes > 0 && bytes <= st->options.limits.maxHandleBytes) {
            // Reserving before checking keeps two threads from both claiming the same remaining
            // room. With a cap of 100 and 90 in use, a request for 20 gives 110, so no handle is
            // made and the 20 are subtracted again below.
            const uint64_t before = st->bytes.fetch_add(bytes);
            if (before + bytes <= st->options.limits.memoryCap) {
                HandleEntry e;
                e.cell = std::make_unique<void*>(nullptr);
                e.block = std::calloc(1, bytes);
                if (e.block != nullptr) {
                    *e.cell = e.block;
                    e.bytes = bytes;
                    e.callId = ctx->callId;
                    // Taken before e is moved, which empties e.cell; the cell keeps its heap
                    // address, so the key stays valid.
                    Handle h = e.cell.get();
                    std::lock_guard lock(st->mu);
                    try {
                        st->handles.emplace(h, std::move(e));
                        handle = h;
                    } catch (...) {
                        std::free(e.block);
                    }
                }
            }
            if (handle == nullptr) {
                st->bytes.fetch_sub(bytes);
            }
        }
        if (recording(st, Service::NewHandle)) {
            record(st, ctx, Service::NewHandle, {intArg("bytes", int64_t(bytes))},
                   handle != nullptr);
        }
        return handle;
    });
}

int32_t disposeHandle(Handle handle) {
    CallContext* ctx = callHere();
    return serve(
        ctx, Service::DisposeHandle,
        [&]() -> int32_t {
            Instance::State* st = ctx->st;
            std::unique_lock lock(st->mu);
            auto it = st->handles.find(handle);
            if (it == st->handles.end()) {
                return ErrBadCallbackParam;
            }
            HandleEntry e = std::move(it->second);
            st->handles.erase(it);
            // The entry is already out of the map, so a second dispose of this handle fails in
            // find and the freeing needs no lock.
            lock.unlock();
            std::free(e.block);
            st->bytes.fetch_sub(e.bytes);
            return ErrNone;
        },
        [&] { return std::vector<CallArg>{pointerArg("handle", handle)}; });
}

} // namespace obs::minihost::detail
