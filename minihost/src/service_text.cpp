// Text into the effect's buffers: formatString, copyString. Callable from any thread.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "state.h"

namespace obs::minihost::detail {

namespace {

// vsnprintf is told that dest has this many bytes, so the effect must hand in a buffer of at least
// 256. Longer text is cut to 255 characters plus the terminator and still counts as success.
constexpr size_t kFormatBytes = 256;

// True when `format` holds only conversions vsnprintf reads from its arguments safely: no %n,
// nothing unknown, no lone '%' at the end.
bool safeFormat(const char* f) {
    for (; *f != 0; ++f) {
        if (*f != '%') {
            continue;
        }
        ++f;
        if (*f == '%') {
            continue;
        }
        // strchr also matches the terminator, so each lookup is preceded by a test for 0;
        // otherwise a format ending in "%-" would be scanned past its end.
        while (*f != 0 && std::strchr("-+ #0", *f) != nullptr) {
            ++f;
        }
        while ((*f >= '0' && *f <= '9') || *f == '*') {
            ++f;
        }
        if (*f == '.') {
            ++f;
            while ((*f >= '0' && *f <= '9') || *f == '*') {
                ++f;
            }
        }
        // Takes h, hh, l and ll by stepping over a second letter only when it equals the first:
        // "%lld" passes, while "%hld" leaves the l to the conversion test, which refuses it.
        if (*f == 'h' || *f == 'l') {
            const char m = *f++;
            if (*f == m) {
                ++f;
            }
        } else if (*f != 0 && std::strchr("zjtL", *f) != nullptr) {
            ++f;
        }
        if (*f == 0 || std::strchr("diouxXeEfFgGaAcsp", *f) == nullptr) {
            return false;
        }
    }
    return true;
}

} // namespace

int32_t formatString(char* dest, const char* format, ...) noexcept {
    va_list ap;
    // va_start must run in the variadic function itself, so the lambda borrows ap by reference.
    // guarded swallows whatever the body throws, so va_end below is still reached.
    va_start(ap, format);
    const int32_t result = guarded<int32_t>(ErrInternalFault, [&]() -> int32_t {
        CallContext* ctx = callHere();
        // Any thread: without a call on this thread there is nothing to count or record.
        int32_t code = ErrNone;
        if (ctx != nullptr) {
            code = conduct(ctx, Service::FormatString) ? injected(ctx->st, Service::FormatString)
                                                       : ErrBadCallbackParam;
        }
        if (code == ErrNone) {
            if (dest == nullptr || format == nullptr || !safeFormat(format)) {
                code = ErrBadCallbackParam;
            } else if (std::vsnprintf(dest, kFormatBytes, format, ap) < 0) {
                dest[0] = 0; // an encoding error leaves the buffer's contents undefined
                code = ErrBadCallbackParam;
            }
        }
        if (ctx != nullptr && recording(ctx->st, Service::FormatString)) {
            std::vector<CallArg> args{nullableText("format", format)};
            // dest is read only after success; on the failing paths it may be null.
            if (code == ErrNone) {
                args.push_back(textArg("result", dest));
            }
            record(ctx->st, ctx, Service::FormatString, std::move(args), code);
        }
        return code;
    });
    va_end(ap);
    return result;
}

int32_t copyString(char* dest, const char* source) noexcept {
    return guarded<int32_t>(ErrInternalFault, [&]() -> int32_t {
        CallContext* ctx = callHere();
        int32_t code = ErrNone;
        if (ctx != nullptr) {
            code = conduct(ctx, Service::CopyString) ? injected(ctx->st, Service::CopyString)
                                                     : ErrBadCallbackParam;
        }
        if (code == ErrNone) {
            if (dest == nullptr || source == nullptr) {
                code = ErrBadCallbackParam;
            } else {
                // The + 1 carries the terminator, and memmove allows the two buffers to overlap.
                // dest needs room for the whole source, since nothing here cuts it.
                std::memmove(dest, source, std::strlen(source) + 1);
            }
        }
        if (ctx != nullptr && recording(ctx->st, Service::CopyString)) {
            record(ctx->st, ctx, Service::CopyString, {nullableText("source", source)}, code);
        }
        return code;
    });
}

} // namespace obs::minihost::detail
