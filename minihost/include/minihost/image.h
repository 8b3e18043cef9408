// An owned straight-alpha image, rows 64-byte aligned, and the host's cache of image memory.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "abi/interface.h"
#include "minihost/limits.h"
#include "minihost/status.h"

// Pixels compare as their four bytes (host side only; the effect copies them as one word).
inline bool operator==(const Pixel8& a, const Pixel8& b) {
    return a.alpha == b.alpha && a.red == b.red && a.green == b.green && a.blue == b.blue;
}

namespace obs::minihost {

class Image {
public:
    Image() = default;
    Image(Image&&) noexcept;
    Image& operator=(Image&&) noexcept;
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    ~Image();

    // Sides 1..limits.maxSide; pixels zero-filled. ErrBadCallbackParam for bad sides,
    // ErrOutOfMemory when the bytes cannot be had.
    static Result<Image> create(int32_t width, int32_t height, const Limits& limits = {});
    // What the pixels of an image made by createUncleared hold.
    enum class Contents {
        Zeroed,   // a fresh block: every byte is 0
        Leftover, // a block recycled from a freed image: the bytes it held
    };
    // As create, but the pixels are not cleared; `contents` says what they hold (Leftover also
    // after a failure). For images written before they are read, so that their memory need not
    // be cleared twice.
    static Result<Image> createUncleared(int32_t width, int32_t height, const Limits& limits,
                                         Contents& contents);
    // From r, g, b, a bytes per pixel; `strideBytes` 0 means width * 4.
    static Result<Image> fromRgba8(std::span<const uint8_t> rgba, int32_t width, int32_t height,
                                   int64_t strideBytes = 0, const Limits& limits = {});
    // To r, g, b, a bytes, rows tightly packed (width * 4 bytes each).
    std::vector<uint8_t> toRgba8() const;
    void toRgba8(std::span<uint8_t> dest) const; // dest holds width * height * 4 bytes

    Result<Image> clone() const;

    bool empty() const { return data_ == nullptr; }
    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    int64_t rowBytes() const { return rowBytes_; }
    Pixel8* row(int32_t y) { return reinterpret_cast<Pixel8*>(bytes() + y * rowBytes_); }
    const Pixel8* row(int32_t y) const {
        return reinterpret_cast<const Pixel8*>(bytes() + y * rowBytes_);
    }
    Pixel8& at(int32_t x, int32_t y) { return row(y)[x]; }
    const Pixel8& at(int32_t x, int32_t y) const { return row(y)[x]; }
    // True when both have the same size and the same pixel bytes (padding ignored).
    bool samePixels(const Image& other) const;

    // A record for the boundary; hostRef is null until the host registers it for a call.
    LayerImage record() const;

private:
    uint8_t* bytes() const { return reinterpret_cast<uint8_t*>(data_); }
    void release();

    void* block_ = nullptr; // the allocation; data_ is its first 64-byte boundary
    uint64_t capacity_ = 0; // bytes of block_
    Pixel8* data_ = nullptr;
    int32_t width_ = 0;
    int32_t height_ = 0;
    int64_t rowBytes_ = 0;
};

// Freed image memory is kept for the next images of about its size (at most 4 blocks, 512 MB),
// so repeated renders skip the kernel's zeroing of fresh pages. This gives it all back now.
void releaseImageCache();

} // namespace obs::minihost
