#include <cstdlib>
#include <cstring>

#include <sys/mman.h>

#include "minihost/host.h"

namespace minihost {

namespace {

constexpr int64_t kRowAlign = 64;

int64_t alignedRowBytes(int32_t width) {
    return (int64_t(width) * 4 + kRowAlign - 1) / kRowAlign * kRowAlign;
}

} // namespace

Image::Image(Image&& other) noexcept {
    *this = std::move(other);
}

Image& Image::operator=(Image&& other) noexcept {
    if (this != &other) {
        release();
        block_ = std::exchange(other.block_, nullptr);
        data_ = std::exchange(other.data_, nullptr);
        width_ = std::exchange(other.width_, 0);
        height_ = std::exchange(other.height_, 0);
        rowBytes_ = std::exchange(other.rowBytes_, 0);
    }
    return *this;
}

Image::~Image() {
    release();
}

void Image::release() {
    std::free(block_);
    block_ = nullptr;
    data_ = nullptr;
    width_ = height_ = 0;
    rowBytes_ = 0;
}

Result<Image> Image::create(int32_t width, int32_t height, const Limits& limits) {
    if (width <= 0 || height <= 0 || width > limits.maxSide || height > limits.maxSide) {
        return Status::error(ErrBadCallbackParam, "image size " + std::to_string(width) + "x" +
                                                      std::to_string(height) + " is outside 1.." +
                                                      std::to_string(limits.maxSide) + " per side");
    }
    const int64_t rowBytes = alignedRowBytes(width);
    const uint64_t bytes = uint64_t(rowBytes) * uint64_t(height);
    if (bytes > limits.memoryCap) {
        return Status::error(ErrOutOfMemory,
                             "image of " + std::to_string(bytes) + " bytes is over the memory cap");
    }
    // calloc: large blocks come as fresh zero pages, so clearing costs nothing up front.
    void* block = std::calloc(1, bytes + kRowAlign);
    if (block == nullptr) {
        return Status::error(ErrOutOfMemory,
                             "cannot allocate " + std::to_string(bytes) + " bytes for an image");
    }
    // Large images in 2 MiB pages where the system allows it: a render touches every page of
    // its fresh output and padded image once, and 4 KiB pages make that a fault per 1024 pixels.
    constexpr uintptr_t kHuge = uintptr_t(2) << 20;
    const uintptr_t first = (reinterpret_cast<uintptr_t>(block) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t last = (reinterpret_cast<uintptr_t>(block) + bytes + kRowAlign) & ~(kHuge - 1);
    if (last > first) {
        madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE); // a hint only
    }
    Image image;
    image.block_ = block;
    const uintptr_t p = reinterpret_cast<uintptr_t>(block);
    image.data_ = reinterpret_cast<Pixel8*>((p + kRowAlign - 1) / kRowAlign * kRowAlign);
    image.width_ = width;
    image.height_ = height;
    image.rowBytes_ = rowBytes;
    return image;
}

Result<Image> Image::fromRgba8(std::span<const uint8_t> rgba, int32_t width, int32_t height,
                               int64_t strideBytes, const Limits& limits) {
    if (strideBytes == 0) {
        strideBytes = int64_t(width) * 4;
    }
    auto made = create(width, height, limits);
    if (!made) {
        return made.status();
    }
    if (strideBytes < int64_t(width) * 4 ||
        uint64_t(strideBytes) * uint64_t(height - 1) + uint64_t(width) * 4 > rgba.size()) {
        return Status::error(ErrBadCallbackParam, "the RGBA buffer is smaller than its image");
    }
    Image& image = *made;
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* s = rgba.data() + y * strideBytes;
        Pixel8* d = image.row(y);
        for (int32_t x = 0; x < width; ++x, s += 4) {
            d[x] = Pixel8{s[3], s[0], s[1], s[2]};
        }
    }
    return made;
}

std::vector<uint8_t> Image::toRgba8() const {
    std::vector<uint8_t> out(size_t(width_) * size_t(height_) * 4);
    toRgba8(out);
    return out;
}

void Image::toRgba8(std::span<uint8_t> dest) const {
    if (dest.size() < size_t(width_) * size_t(height_) * 4) {
        return;
    }
    uint8_t* d = dest.data();
    for (int32_t y = 0; y < height_; ++y) {
        const Pixel8* s = row(y);
        for (int32_t x = 0; x < width_; ++x, d += 4) {
            d[0] = s[x].red;
            d[1] = s[x].green;
            d[2] = s[x].blue;
            d[3] = s[x].alpha;
        }
    }
}

Result<Image> Image::clone() const {
    if (empty()) {
        return Image();
    }
    auto made = create(width_, height_,
                       Limits{.maxSide = std::max(width_, height_),
                              .memoryCap = ~uint64_t(0),
                              .maxHandleBytes = 0});
    if (made) {
        std::memcpy(made->data_, data_, size_t(rowBytes_) * size_t(height_));
    }
    return made;
}

bool Image::samePixels(const Image& other) const {
    if (width_ != other.width_ || height_ != other.height_) {
        return false;
    }
    for (int32_t y = 0; y < height_; ++y) {
        if (std::memcmp(row(y), other.row(y), size_t(width_) * 4) != 0) {
            return false;
        }
    }
    return true;
}

LayerImage Image::record() const {
    return LayerImage{width_, height_, rowBytes_, data_, nullptr};
}

} // namespace minihost
