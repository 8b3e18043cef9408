// What a file's own bytes say before any reader sees them: which of the formats we read it is,
// and whether its sizes fit the budgets. Readers allocate what a header declares, so every size
// a header can declare is checked here first.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "imageio/imageio.h"

namespace obs::imageio::detail {

// Bytes a reader and the walk read from: a file or memory, read at offsets.
class Source {
public:
    virtual ~Source() = default;
    virtual size_t pread(void* into, size_t size, int64_t offset) = 0;
    virtual uint64_t size() const = 0;
};

struct ReadFormat {
    std::string_view name;  // OpenImageIO's
    std::string_view title; // for messages
};

// The format the first bytes are, or null when they are none we read.
const ReadFormat* formatOf(std::span<const uint8_t> head);
constexpr size_t kHeadBytes = 8; // enough for every signature
// "PNG, JPEG, TIFF and OpenEXR"
std::string readableTitles();

// Why an image of w x h pixels cannot be a layer, or success when it can. A side of 0 or below
// is ErrorKind::Empty, a size beyond the limits TooLarge.
minihost::Status sizeProblem(const std::string& name, int64_t w, int64_t h,
                             const minihost::Limits& limits);
// The same of a window from (x0, y0) to (x1, y1), corners included: one whose far corner lies
// before its near one is empty, said by its corners.
minihost::Status windowProblem(const std::string& name, int64_t x0, int64_t y0, int64_t x1,
                               int64_t y1, const minihost::Limits& limits);
// Why a decoder that needs `scratch` bytes beside the layer's own cannot run, or success.
minihost::Status scratchProblem(const std::string& name, int64_t w, int64_t h, uint64_t scratch,
                                std::string_view what, const minihost::Limits& limits);
// More channels than a layer can use: colour, alpha and the passes of a render fit in 64, and
// 64 float channels keep a pixel of the decoder's at 256 bytes.
constexpr int kMaxChannels = 64;
minihost::Status channelProblem(const std::string& name, std::string_view title, int channels);

// The file's structure walked from `io` as far as a reader allocates from it: the chunks of a
// PNG, the markers of a JPEG up to its first scan, the headers of an OpenEXR, the sides in a
// TIFF's first directory (the rest of a TIFF is judged from the header its reader has opened).
// Damage found here is Corrupt, sizes beyond a budget TooLarge.
minihost::Status prescan(const ReadFormat& format, Source& io, const std::string& name,
                         const minihost::Limits& limits);

} // namespace obs::imageio::detail
