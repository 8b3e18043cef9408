// OpenEXR's attribute names and the image module's for the same things (metadata.h keeps the
// module's), and those that describe the encoding, not the image.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace obs::imageio::detail {

inline constexpr std::pair<std::string_view, std::string_view> kExrNames[] = {
    {"comments", "ImageDescription"},         {"owner", "Copyright"},      {"capDate", "DateTime"},
    {"pixelAspectRatio", "PixelAspectRatio"}, {"expTime", "ExposureTime"}, {"aperture", "FNumber"},
};

inline std::string ourName(std::string_view file) {
    for (const auto& [exr, ours] : kExrNames) {
        if (file == exr) {
            return std::string(ours);
        }
    }
    return std::string(file);
}

inline std::string exrName(std::string_view ours) {
    for (const auto& [exr, name] : kExrNames) {
        if (ours == name) {
            return std::string(exr);
        }
    }
    return std::string(ours);
}

inline bool isStructural(std::string_view file) {
    for (std::string_view s : {"channels", "compression", "dataWindow", "displayWindow",
                               "lineOrder", "screenWindowCenter", "screenWindowWidth", "tiles",
                               "chunkCount", "type", "name", "version", "dwaCompressionLevel"}) {
        if (file == s) {
            return true;
        }
    }
    return false;
}

} // namespace obs::imageio::detail
