// obs_imageio: image files in and out, as 8-bit straight-alpha layers in minihost's Image.
//
// The working encoding is the effect's: 8 bits a channel, display-encoded sRGB, straight alpha.
// Colour goes through OpenColorIO (the config of $OCIO, else OpenImageIO's built-in one).
//
// Reading: any format OpenImageIO reads. A file without alpha becomes opaque; premultiplied files
// (OpenEXR, TIFF with associated alpha) are un-premultiplied. The file's colour space comes from
// ReadOptions, else its metadata, else its depth (half and float: scene-linear; integers: sRGB);
// pixels in any other space than sRGB are converted to it before they are quantised to 8 bits.
// Sides and bytes are checked against the limits in 64-bit arithmetic from the header alone,
// before any pixel memory is allocated. The file's depth and its metadata come with the layer.
//
// Writing: the format follows the output's extension. The file is written under a temporary
// name in the same folder and renamed into place, so a reader never sees half a file. Formats
// without alpha are refused unless a background to flatten over is given. Half and float
// outputs are written scene-linear and integer ones sRGB unless told otherwise; OpenEXR gets
// associated alpha, every other format straight alpha.
//
// The position: where the image's top-left corner sits on its canvas, in image pixels, stored
// where the format carries one (PNG oFFs, signed; TIFF XPosition/YPosition, which cannot be
// negative; the OpenEXR data window, with the display window as the canvas) and read back from
// the same place.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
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
    NeedsBackground,  // the format keeps no alpha and no background was given
    Exists,           // the output exists and was to be kept
    BadColorspace,    // a colour space the config does not know, or no conversion between two
    Cancelled = ErrInterrupted, // the cancel flag was set before the file was put in place
};

inline ErrorKind errorKind(const minihost::Status& status) {
    return ErrorKind(status.code);
}

// Sample depths of files: the effect works in 8 bits whatever the file's.
enum class Depth : int32_t { Uint8, Uint16, Half, Float };
std::string depthName(Depth depth); // "8", "16", "half", "float"
std::optional<Depth> depthFromName(std::string_view name);

// What a file says about itself beyond its pixels (artist, description, resolution, frame rate,
// Exif, ...), carried from an input to an output; opaque outside this library.
struct Metadata;
// One attribute of it as text ("" when absent), for messages and tests.
std::string metadataValue(const Metadata& metadata, std::string_view name);

struct Layer {
    minihost::Image image;
    int32_t offsetX = 0; // the file's image position (0 when it has none)
    int32_t offsetY = 0;
    std::string format{};       // OpenImageIO's format name: "png", "openexr", ...
    Depth depth = Depth::Uint8; // the file's
    std::string colorspace{};   // the space the file's pixels were in, by the config's name
    bool converted = false;     // they were converted from it to sRGB
    std::shared_ptr<const Metadata> metadata{};
};

struct ReadOptions {
    std::string colorspace{}; // the file's colour space, whatever its metadata says; empty: theirs
};

// The limits that apply: maxSide for each side, memoryCap for width * height * 4 bytes.
minihost::Result<Layer> readImage(const std::string& path, const minihost::Limits& limits = {},
                                  const ReadOptions& options = {});
// The same from bytes in memory; the format is recognised from the content.
minihost::Result<Layer> decodeImage(std::span<const uint8_t> bytes,
                                    const minihost::Limits& limits = {});

// What a write did beyond writing the pixels as given.
struct WriteReport {
    std::string colorspace{};         // the output's colour space
    bool converted = false;           // the pixels were converted to it from sRGB
    Depth depth = Depth::Uint8;       // the depth written
    std::vector<std::string> notes{}; // what could not be stored as asked, one line each
};

struct WriteOptions {
    int32_t offsetX = 0; // the position to store
    int32_t offsetY = 0;
    // The canvas the position is on (the OpenEXR display window, at 0,0); 0: the image itself.
    int32_t canvasWidth = 0;
    int32_t canvasHeight = 0;
    std::optional<Depth> depth{}; // asked for: the nearest the format stores, with a note
    // Otherwise this one (an input's), as the format allows, without a note; else half for
    // OpenEXR and 8 bits for the others.
    std::optional<Depth> sourceDepth{};
    std::string colorspace{}; // default: scene-linear for half and float, else sRGB
    // Formats without alpha get the image flattened over this colour; without it they are
    // refused, since the shadow would be lost.
    std::optional<Pixel8> background{};
    std::shared_ptr<const Metadata> metadata{}; // carried where the format can hold it
    std::string software{};                     // the Software tag, when not empty
    bool keepExisting = false; // an existing output stays; the write fails with Exists
    WriteReport* report = nullptr;
    // Checked once the temporary file is complete: when set, it is removed and nothing replaces
    // the output.
    const std::atomic<bool>* cancel = nullptr;
};

// True when the extension of `path` names a format we write (one of writableExtensions()).
bool canWrite(const std::string& path);
// The extensions of the formats we write, lower case without the dot.
std::span<const std::string_view> writableExtensions();
// True when the format of `path`'s extension stores alpha.
bool keepsAlpha(const std::string& path);
// Removes temporary files that earlier writes of `path` left when they were killed (only names
// of our own pattern whose writer has gone); returns how many.
int removeLeftovers(const std::string& path);
// Writes `image` atomically at `path` in the format of its extension.
minihost::Status writeImage(const std::string& path, const minihost::Image& image,
                            const WriteOptions& options = {});
// Encodes `image` in memory in the format of `extension` ("png", "tif", ...).
minihost::Result<std::vector<uint8_t>> encodeImage(const minihost::Image& image,
                                                   std::string_view extension = "png",
                                                   const WriteOptions& options = {});

} // namespace obs::imageio
