// One description per format we read or write: what the writer stores and how, read by the
// writers and by `obscurandelle formats` alike.
#pragma once

#include <span>
#include <string_view>

namespace obs::imageio::detail {

struct FormatDescription {
    std::string_view name;                        // OpenImageIO's: "png", "openexr", ...
    std::span<const std::string_view> extensions; // all the format's, the usual first
    std::span<const std::string_view> written;    // those an output may end in
    bool reads = false;
    bool alpha = false;        // its writer keeps the alpha channel
    std::string_view depths;   // the depths the format holds (f: floating point)
    std::string_view position; // where the image's position is stored, "" where nowhere
    std::string_view settings; // what --compression chooses
    std::string_view quirks;   // what the writer does beyond the pixels as given
    bool ownWriter = false;    // written here, without the image module
};

std::span<const FormatDescription> formatDescriptions();
// The format whose output extension `ext` (lower case, no dot) is, or null.
const FormatDescription* writerFor(std::string_view ext);

} // namespace obs::imageio::detail
