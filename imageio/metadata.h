// What a file says beside its pixels, in a form of no image library's: each reader and writer
// translates to and from its format's own, so an input read by one writer's library reaches
// an output written by another's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "imageio/imageio.h"

namespace obs::imageio {

struct Metadata {
    struct Attribute {
        std::string name;  // OpenImageIO's conventions: "Artist", "XResolution", "ICCProfile"
        std::string type;  // "string", "float", "int", "uint8[3144]", ... (OpenImageIO's names)
        int count = 1;     // values of that type
        std::string value; // the text of a string, else the values' bytes
    };
    std::vector<Attribute> attributes;
    bool fromConvertedPixels = false; // an ICC profile or chromaticities no longer describe them

    const Attribute* find(std::string_view name) const;
    void setText(std::string name, std::string text);
    void setFloat(std::string name, float value);
};

namespace detail {
// The file's own attributes worth carrying: not how it was encoded (compression, strips,
// chunking, the reader's notes), which belongs to the file that is written.
bool carried(std::string_view name);
// This moment as the DateTime of a file written without one: "2027:01:04 03:04:41", local time.
std::string dateTimeNow();
// The layer's colour as read: its space, whether its pixels were converted to the working
// encoding, and its metadata, marked as coming from converted pixels when they were.
void setLayerColour(Layer& layer, std::string space, bool converted, Metadata metadata);
} // namespace detail

} // namespace obs::imageio
