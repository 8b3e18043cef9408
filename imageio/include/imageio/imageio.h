// obs_imageio: image files in and out, as 8-bit straight-alpha layers in minihost's Image.
//
// Reading: any format OpenImageIO reads. A file without alpha becomes opaque; 16-bit and float
// files are converted (values clamped to 0..1, no colour-space transform); premultiplied files
// (OpenEXR, TIFF with associated alpha) are un-premultiplied. Sides and bytes are checked against
// the limits in 64-bit arithmetic from the header alone, before any pixel memory is allocated.
//
// Writing: the format follows the output's extension. The file is written under a temporary
// name in the same folder and renamed into place, so a reader never sees half a file. Formats
// without alpha get the image flattened over black.
//
// The layer offset: where the layer's top-left corner sits in the output, in output pixels.
// It is stored as the file's image position where the format carries one (PNG oFFs, TIFF
// XPosition/YPosition, OpenEXR data window) and read back from the same place.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "minihost/host.h"

namespace obs::imageio {

// Failures come as a minihost::Status whose code tells what went wrong (errorKind reads it) and
// whose message is one line naming the file. A cancelled write has the host's interrupt code, as
// an interrupted render does.
enum class ErrorKind : int32_t {
    Missing = 0x4F10, // no such file
    Unreadable,       // cannot be opened, or not an image format we know
    Corrupt,          // the header or the pixels do not decode (truncated files land here)
    TooLarge,         // a side is 0 or beyond the limit, or the pixels beyond the memory cap
    WriteFailed,      // the output cannot be created, written or renamed into place
    Cancelled = ErrInterrupted, // the cancel flag was set before the file was put in place
};

inline ErrorKind errorKind(const minihost::Status& status) {
    return ErrorKind(status.code);
}

struct Layer {
    minihost::Image image;
    int32_t offsetX = 0; // the file's image position (0 when it has none)
    int32_t offsetY = 0;
    std::string format; // OpenImageIO's format name: "png", "openexr", ...
};

// The limits that apply: maxSide for each side, memoryCap for width * height * 4 bytes.
minihost::Result<Layer> readImage(const std::string& path, const minihost::Limits& limits = {});
// The same from bytes in memory; the format is recognised from the content.
minihost::Result<Layer> decodeImage(std::span<const uint8_t> bytes,
                                    const minihost::Limits& limits = {});

struct WriteOptions {
    int32_t offsetX = 0; // the layer offset to store
    int32_t offsetY = 0;
    // Checked once the temporary file is complete: when set, it is removed and nothing replaces
    // the output.
    const std::atomic<bool>* cancel = nullptr;
};

// True when the extension of `path` names a format we can write.
bool canWrite(const std::string& path);
// Writes `image` atomically at `path` in the format of its extension.
minihost::Status writeImage(const std::string& path, const minihost::Image& image,
                            const WriteOptions& options = {});
// Encodes `image` in memory in the format of `extension` ("png", "tif", ...).
minihost::Result<std::vector<uint8_t>> encodeImage(const minihost::Image& image,
                                                   std::string_view extension = "png",
                                                   const WriteOptions& options = {});

} // namespace obs::imageio
