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
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "minihost/host.h"

namespace obs::imageio {

enum class ErrorKind {
    Missing,     // no such file
    Unreadable,  // cannot be opened, or not an image format we know
    Corrupt,     // the header or the pixels do not decode (truncated files land here)
    TooLarge,    // a side is 0 or beyond the limit, or the pixels beyond the memory cap
    WriteFailed, // the output cannot be created, written or renamed into place
    Cancelled,   // the cancel flag was set before the file was put in place
};

struct Error {
    ErrorKind kind = ErrorKind::Unreadable;
    std::string message; // one line, names the file
};

// A value or an Error.
template <class T> class Expected {
public:
    Expected(T value) : v_(std::move(value)) {}
    Expected(Error error) : v_(std::move(error)) {}
    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    T& operator*() { return value(); }
    T* operator->() { return &value(); }
    const Error& error() const { return std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

struct Layer {
    minihost::Image image;
    int32_t offsetX = 0; // the file's image position (0 when it has none)
    int32_t offsetY = 0;
    std::string format; // OpenImageIO's format name: "png", "openexr", ...
};

// The limits that apply: maxSide for each side, memoryCap for width * height * 4 bytes.
Expected<Layer> readImage(const std::string& path, const minihost::Limits& limits = {});
// The same from bytes in memory; the format is recognised from the content.
Expected<Layer> decodeImage(std::span<const uint8_t> bytes, const minihost::Limits& limits = {});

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
std::optional<Error> writeImage(const std::string& path, const minihost::Image& image,
                                const WriteOptions& options = {});
// Encodes `image` in memory in the format of `extension` ("png", "tif", ...).
Expected<std::vector<uint8_t>> encodeImage(const minihost::Image& image,
                                           std::string_view extension = "png",
                                           const WriteOptions& options = {});

} // namespace obs::imageio
