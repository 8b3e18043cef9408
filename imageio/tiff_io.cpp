/*
 * Lets libtiff read and write through a TiffIo instead of a file descriptor. openTiff passes the
 * callbacks with the TiffIo as their handle; reads, writes and seeks share its one position, and
 * the first error libtiff reports is kept there. The TiffIo must outlive the handle, since closing
 * a written file still calls back to store its directory.
 */
#include "tiff_io.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace obs::imageio::detail {
namespace {

TiffIo& ioOf(thandle_t h) {
    return *static_cast<TiffIo*>(h);
}

tmsize_t readProc(thandle_t h, void* buf, tmsize_t size) {
    TiffIo& io = ioOf(h);
    if (io.source == nullptr || size < 0) {
        return -1;
    }
    const size_t n = io.source->pread(buf, size_t(size), int64_t(io.at));
    io.at += n;
    return tmsize_t(n);
}

tmsize_t writeProc(thandle_t h, void* buf, tmsize_t size) {
    TiffIo& io = ioOf(h);
    if (!io.put || size < 0) {
        return -1;
    }
    io.put(buf, size_t(size), io.at);
    io.at += uint64_t(size);
    // The furthest byte written, not the latest: after a seek back to patch the header, a file of
    // 1000 bytes still ends at 1000.
    io.end = std::max(io.end, io.at);
    return size;
}

toff_t seekProc(thandle_t h, toff_t offset, int whence) {
    TiffIo& io = ioOf(h);
    const uint64_t size = io.source ? io.source->size() : io.end;
    const uint64_t base = whence == SEEK_CUR ? io.at : whence == SEEK_END ? size : 0;
    // Unsigned sums wrap, so a step back works: from 100, an offset of -8 held as unsigned gives
    // 92.
    io.at = base + offset;
    return io.at;
}

int closeProc(thandle_t) {
    return 0;
}

toff_t sizeProc(thandle_t h) {
    TiffIo& io = ioOf(h);
    return io.source ? io.source->size() : io.end;
}

int noMap(thandle_t, void**, toff_t*) {
    // Zero means no mapping, so libtiff goes through readProc.
    return 0;
}

void noUnmap(thandle_t, void*, toff_t) {}

int onError(TIFF*, void* user, const char* module, const char* format, va_list args) {
    TiffIo& io = *static_cast<TiffIo*>(user);
    if (io.error.empty()) {
        char text[512];
        std::vsnprintf(text, sizeof text, format, args);
        io.error = module != nullptr && *module ? std::string(module) + ": " + text : text;
    }
    // Nonzero marks the message as handled, which keeps libtiff's global handler from printing it.
    return 1;
}

int onWarning(TIFF*, void*, const char*, const char*, va_list) {
    return 1;
}

} // namespace

TiffHandle openTiff(TiffIo& io, const std::string& name, const char* mode) {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, onError, &io);
    TIFFOpenOptionsSetWarningHandlerExtR(options, onWarning, &io);
    TIFF* t = TIFFClientOpenExt(name.c_str(), mode, &io, readProc, writeProc, seekProc, closeProc,
                                sizeProc, noMap, noUnmap, options);
    TIFFOpenOptionsFree(options);
    return TiffHandle(t);
}

} // namespace obs::imageio::detail
