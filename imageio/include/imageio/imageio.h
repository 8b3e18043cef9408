// obs_imageio: image files in and out, as 8-bit straight-alpha layers in minihost's Image.
//
// The working encoding is the effect's: 8 bits a channel, display-encoded sRGB, straight alpha.
// Colour goes through OpenColorIO (the config of $OCIO, else OpenImageIO's built-in one). A config
// $OCIO names that does not load fails every read and write with BadConfig and the reason.
//
// Reading: PNG, JPEG, TIFF and OpenEXR, told by their first bytes whatever the name says, each
// through its own reader only; any other file is refused before a reader sees it. Every size
// a header declares (sides, channels, the decoder's rows, strips, tiles or coefficients, chunks
// and metadata) is checked against the limits before the reader allocates it. A file without
// alpha becomes opaque, and the layer says so; channels beyond colour and alpha (an OpenEXR's Z)
// are left out, and the layer names them; premultiplied files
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
//
// PNG, OpenEXR, TIFF and JPEG go through their own libraries. OpenImageIO and what it links (some
// 260 libraries, a quarter of a second to load), for the exotic writers, the variants those
// readers leave and PNG under a config $OCIO names, come in on the first call that needs them, from
// a module found relative to the program (libobs_imageio_oiio.so, where minihost/parts.h looks;
// $OBSCURANDELLE_IMAGEIO names another).
// When the module cannot be loaded, reads fail Unreadable and writes WriteFailed, with "cannot
// load the image library: " and the loader's reason.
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
    TooLarge,         // a side beyond the limit, or the pixels beyond the memory cap
    Empty,            // not a usable image: a side of 0, or an inverted window (no pixels)
    WriteFailed,      // the output cannot be created, written or renamed into place
    NeedsBackground,  // the format keeps no alpha and no background was given
    Exists,           // the output exists and was to be kept
    BadColorspace,    // a colour space the config does not know, or no conversion between two
    BadConfig,        // the colour config $OCIO names cannot be loaded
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
    std::string format{};               // OpenImageIO's format name: "png", "openexr", ...
    Depth depth = Depth::Uint8;         // the file's
    std::string colorspace{};           // the space the file's pixels were in, by the config's name
    bool converted = false;             // they were converted from it to sRGB
    bool opaque = false;                // the file has no alpha: every pixel taken as fully opaque
    std::vector<std::string> leftOut{}; // the file's channels the layer does not take, by name
    std::shared_ptr<const Metadata> metadata{};
};

struct ReadOptions {
    std::string colorspace{}; // the file's colour space, whatever its metadata says; empty: theirs
    // Looked at between bands of rows: when set, the read stops with ErrorKind::Cancelled.
    const std::atomic<bool>* cancel = nullptr;
};

// The limits that apply: maxSide for each side; memoryCap for width * height * 4 bytes plus what
// the decoder holds beside them; metadataBudget(limits) for everything a file holds beside its
// pixels (text, profiles, Exif, attributes), counted inflated.
minihost::Result<Layer> readImage(const std::string& path, const minihost::Limits& limits = {},
                                  const ReadOptions& options = {});
// The same from bytes in memory; the format is recognised from the content.
minihost::Result<Layer> decodeImage(std::span<const uint8_t> bytes,
                                    const minihost::Limits& limits = {});
// The sides the header of the image in `bytes` states, read by the reader its content names
// with the checks decodeImage makes before any pixel is decoded; for a reservation ahead of it.
struct ImageSize {
    int32_t width = 0;
    int32_t height = 0;
};
minihost::Result<ImageSize> imageSize(std::span<const uint8_t> bytes,
                                      const minihost::Limits& limits = {});
// The same of the file at `path`, with readImage's checks and failures up to its first pixel:
// the size of its layer without decoding it.
minihost::Result<ImageSize> readImageSize(const std::string& path,
                                          const minihost::Limits& limits = {});

// The formats readImage and decodeImage read, by OpenImageIO's names ("png", "jpeg", "tiff",
// "openexr").
std::span<const std::string_view> readableFormats();
// 1/16 of the memory cap, at most 64 MiB.
uint64_t metadataBudget(const minihost::Limits& limits);

// What a write did beyond writing the pixels as given.
struct WriteReport {
    std::string colorspace{};         // the output's colour space
    bool converted = false;           // the pixels were converted to it from sRGB
    Depth depth = Depth::Uint8;       // the depth written
    std::vector<std::string> notes{}; // what could not be stored as asked, one line each
};

// How hard the encoder works for a smaller file; every setting is lossless (JPEG keeps its
// quality). Default: files no larger than the formats' usual settings give, in the least time.
enum class Compression : int32_t { Fast, Default, Small };
std::string compressionName(Compression compression); // "fast", "default", "small"
std::optional<Compression> compressionFromName(std::string_view name);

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
    // Looked at between bands of rows while encoding and once more before the rename: when set,
    // the temporary is removed at once and nothing replaces the output.
    const std::atomic<bool>* cancel = nullptr;
    Compression compression = Compression::Default;
};

// The threads the writers may use to convert and compress, for the whole process: 0 means one
// per core. It holds for the writes that start after it; set it before the first.
void setThreads(int32_t threads);

// True when the extension of `path` names a format we write (one of writableExtensions()).
bool canWrite(const std::string& path);
// Whether the writer of `path`'s format can be had: loads the image module for a format only
// it writes, and fails (WriteFailed) as that write would when it cannot be loaded.
minihost::Status writerAvailable(const std::string& path);
// The extensions of the formats we write, lower case without the dot.
std::span<const std::string_view> writableExtensions();
// True when the format of `path`'s extension stores alpha.
bool keepsAlpha(const std::string& path);
// Removes temporary files that earlier writes of `path` left when they were killed (only names
// of our own pattern whose writer has gone); returns how many.
int removeLeftovers(const std::string& path);
// Removes the temporaries of the writes under way, for a process about to die of a signal:
// async-signal-safe, and those writes fail afterwards.
void discardTemporaries() noexcept;
// Writes `image` atomically at `path` in the format of its extension. A write that fails or is
// cancelled leaves no temporary behind; one that finds the disk full says so.
minihost::Status writeImage(const std::string& path, const minihost::Image& image,
                            const WriteOptions& options = {});
// Encodes `image` in memory in the format of `extension` ("png", "tif", ...).
minihost::Result<std::vector<uint8_t>> encodeImage(const minihost::Image& image,
                                                   std::string_view extension = "png",
                                                   const WriteOptions& options = {});

// One image format of the library: what we read and write of it, with its file extensions.
struct FormatInfo {
    std::string name; // OpenImageIO's: "png", "openexr", ...
    std::vector<std::string> extensions;
    bool reads = false;
    bool writes = false;  // one of writableExtensions()
    bool alpha = false;   // its writer keeps the alpha channel
    std::string depths{}; // the depths the format holds: "8 16", "16f 32f" (f: floating point)
};
std::vector<FormatInfo> formatTable(); // by name; pseudo-formats without files left out

// Loads the image library now, or waits for the load under way; the failure every call here
// would give when it cannot be loaded.
minihost::Status loadLibrary();

} // namespace obs::imageio
