#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <sys/mman.h>

#include "minihost/host.h"

namespace obs::minihost {

namespace {

constexpr int64_t kRowAlign = 64;

int64_t alignedRowBytes(int32_t width) {
    return (int64_t(width) * 4 + kRowAlign - 1) / kRowAlign * kRowAlign;
}

// Large blocks of freed images, kept for the next images of about their size. A render frees
// its padded image and, once the caller is done with it, its output; the next render gets the
// same blocks back already mapped, instead of fresh pages the kernel must zero on first touch.
// Bounded in count and bytes; the oldest block goes first.
class BlockCache {
public:
    static constexpr uint64_t kMinBytes = uint64_t(1) << 20; // smaller blocks: malloc reuses them
    static constexpr size_t kMaxBlocks = 4;
    static constexpr uint64_t kMaxBytes = uint64_t(512) << 20;

    struct Block {
        void* p = nullptr;
        uint64_t bytes = 0;
    };

    // A block of at least `bytes`, and at most an eighth more so a small image does not pin a
    // large block; {} when none is kept.
    Block take(uint64_t bytes) {
        if (bytes < kMinBytes) {
            return {};
        }
        std::lock_guard lock(mu_);
        size_t best = blocks_.size();
        for (size_t i = 0; i < blocks_.size(); ++i) {
            const uint64_t b = blocks_[i].bytes;
            if (b >= bytes && b - bytes <= bytes / 8 &&
                (best == blocks_.size() || b < blocks_[best].bytes)) {
                best = i;
            }
        }
        if (best == blocks_.size()) {
            return {};
        }
        const Block got = blocks_[best];
        blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(best));
        held_ -= got.bytes;
        return got;
    }

    // Keeps `block` or frees it; frees the oldest blocks beyond the bounds.
    void put(Block block) {
        if (block.bytes < kMinBytes || block.bytes > kMaxBytes) {
            std::free(block.p);
            return;
        }
        std::vector<void*> evicted;
        {
            std::lock_guard lock(mu_);
            blocks_.push_back(block);
            held_ += block.bytes;
            while (blocks_.size() > kMaxBlocks || held_ > kMaxBytes) {
                evicted.push_back(blocks_.front().p);
                held_ -= blocks_.front().bytes;
                blocks_.erase(blocks_.begin());
            }
        }
        for (void* p : evicted) {
            std::free(p); // outside the lock: unmapping a large block takes a while
        }
    }

    void clear() {
        std::vector<Block> all;
        {
            std::lock_guard lock(mu_);
            all.swap(blocks_);
            held_ = 0;
        }
        for (const Block& b : all) {
            std::free(b.p);
        }
    }

private:
    std::mutex mu_;
    std::vector<Block> blocks_; // oldest first
    uint64_t held_ = 0;
};

// Never destroyed: images may be freed during static destruction; the blocks stay reachable.
BlockCache& blockCache() {
    static BlockCache* cache = new BlockCache;
    return *cache;
}

} // namespace

void releaseImageCache() {
    blockCache().clear();
}

Image::Image(Image&& other) noexcept {
    *this = std::move(other);
}

Image& Image::operator=(Image&& other) noexcept {
    if (this != &other) {
        release();
        block_ = std::exchange(other.block_, nullptr);
        capacity_ = std::exchange(other.capacity_, 0);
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
    if (block_ != nullptr) {
        blockCache().put({block_, capacity_});
    }
    block_ = nullptr;
    capacity_ = 0;
    data_ = nullptr;
    width_ = height_ = 0;
    rowBytes_ = 0;
}

Result<Image> Image::create(int32_t width, int32_t height, const Limits& limits) {
    Contents contents = Contents::Leftover;
    auto made = createUncleared(width, height, limits, contents);
    if (made && contents != Contents::Zeroed) {
        std::memset(made->data_, 0, size_t(made->rowBytes_) * size_t(made->height_));
    }
    return made;
}

Result<Image> Image::createUncleared(int32_t width, int32_t height, const Limits& limits,
                                     Contents& contents) {
    contents = Contents::Leftover;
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
    Image image;
    image.width_ = width;
    image.height_ = height;
    image.rowBytes_ = rowBytes;
    const BlockCache::Block reused = blockCache().take(bytes + kRowAlign);
    if (reused.p != nullptr) {
        image.block_ = reused.p;
        image.capacity_ = reused.bytes;
        const uintptr_t p = reinterpret_cast<uintptr_t>(reused.p);
        image.data_ = reinterpret_cast<Pixel8*>((p + kRowAlign - 1) / kRowAlign * kRowAlign);
        return image;
    }
    // calloc: large blocks come as fresh zero pages, so clearing costs nothing up front.
    void* block = std::calloc(1, bytes + kRowAlign);
    if (block == nullptr) {
        return Status::error(ErrOutOfMemory,
                             "cannot allocate " + std::to_string(bytes) + " bytes for an image");
    }
    contents = Contents::Zeroed;
    // Large images in 2 MiB pages where the system allows it: a render touches every page of
    // its fresh output and padded image once, and 4 KiB pages make that a fault per 1024 pixels.
    constexpr uintptr_t kHuge = uintptr_t(2) << 20;
    const uintptr_t first = (reinterpret_cast<uintptr_t>(block) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t last = (reinterpret_cast<uintptr_t>(block) + bytes + kRowAlign) & ~(kHuge - 1);
    if (last > first) {
        madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE); // a hint only
    }
    image.block_ = block;
    image.capacity_ = bytes + kRowAlign;
    const uintptr_t p = reinterpret_cast<uintptr_t>(block);
    image.data_ = reinterpret_cast<Pixel8*>((p + kRowAlign - 1) / kRowAlign * kRowAlign);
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
    // The last row starts stride * (height - 1) bytes in; a huge stride must not wrap that.
    uint64_t lastRow = 0, needed = 0;
    if (strideBytes < int64_t(width) * 4 ||
        __builtin_mul_overflow(uint64_t(strideBytes), uint64_t(height - 1), &lastRow) ||
        __builtin_add_overflow(lastRow, uint64_t(width) * 4, &needed) || needed > rgba.size()) {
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
    Contents contents = Contents::Leftover; // every byte is copied over
    auto made = createUncleared(width_, height_,
                                Limits{.maxSide = std::max(width_, height_),
                                       .memoryCap = ~uint64_t(0),
                                       .maxHandleBytes = 0},
                                contents);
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

} // namespace obs::minihost
