// The boundary between obs_imageio's forwarders (lazy.cpp, linked into every program) and its
// implementation over OpenImageIO, a module loaded on first use (module.cpp).
//
// minihost::Image objects cross the boundary in both directions, so the module holds no copy of
// minihost: it is linked without it and its minihost references bind to the program's own code
// (the programs export minihost's symbols, host_exports.list). One image memory cache, whichever
// side frees an image. The module's own symbols are hidden; it exports the entry point alone.
#pragma once

#include <cstdint>

#include "imageio/imageio.h"

namespace obs::imageio::module {

// Changes with every change of the table or of a type it passes by value or by reference.
inline constexpr uint32_t kVersion = 8;
inline constexpr const char* kEntryPoint = "obs_imageio_module_v1";

// The sizes of what crosses, so that a module built from other headers is refused, not called.
inline constexpr uint64_t layoutKey() {
    uint64_t key = 0;
    for (uint64_t s : {sizeof(Layer), sizeof(ReadOptions), sizeof(WriteOptions),
                       sizeof(WriteReport), sizeof(FormatInfo), sizeof(minihost::Image),
                       sizeof(minihost::Limits), sizeof(minihost::Status)}) {
        key = key * 1000003 + s;
    }
    return key;
}

struct Table {
    uint32_t version;
    uint64_t layout;
    minihost::Result<Layer> (*readImage)(const std::string&, const minihost::Limits&,
                                         const ReadOptions&);
    minihost::Result<Layer> (*decodeImage)(std::span<const uint8_t>, const minihost::Limits&);
    minihost::Result<ImageSize> (*imageSize)(std::span<const uint8_t>, const minihost::Limits&);
    minihost::Result<ImageSize> (*readImageSize)(const std::string&, const minihost::Limits&);
    std::span<const std::string_view> (*readableFormats)();
    uint64_t (*metadataBudget)(const minihost::Limits&);
    std::string (*metadataValue)(const Metadata&, std::string_view);
    void (*setThreads)(int32_t);
    bool (*canWrite)(const std::string&);
    std::span<const std::string_view> (*writableExtensions)();
    bool (*keepsAlpha)(const std::string&);
    int (*removeLeftovers)(const std::string&);
    void (*discardTemporaries)() noexcept;
    minihost::Status (*writeImage)(const std::string&, const minihost::Image&, const WriteOptions&);
    minihost::Result<std::vector<uint8_t>> (*encodeImage)(const minihost::Image&, std::string_view,
                                                          const WriteOptions&);
};

using EntryPoint = const Table* (*)();

} // namespace obs::imageio::module
