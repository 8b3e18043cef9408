// Names of depths and compressions, which need no image library: compiled into the forwarders
// and the module alike.
#include <cctype>

#include "imageio/imageio.h"

namespace obs::imageio {
namespace {

bool sameLetters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        // The cast keeps bytes above 127 from reaching tolower as negative ints, which is
        // undefined where char is signed.
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

} // namespace

std::string depthName(Depth depth) {
    switch (depth) {
    case Depth::Uint8:
        return "8";
    case Depth::Uint16:
        return "16";
    case Depth::Half:
        return "half";
    case Depth::Float:
        return "float";
    }
    // Reached only by a value outside the four enumerators, which is then named like Uint8.
    return "8";
}

std::optional<Depth> depthFromName(std::string_view name) {
    // Parsing searches depthName's own strings, so a new depth must join this list too or its name
    // gives nullopt.
    for (Depth d : {Depth::Uint8, Depth::Uint16, Depth::Half, Depth::Float}) {
        // The match is exact: "half" gives Depth::Half, "Half" gives nullopt.
        if (depthName(d) == name) {
            return d;
        }
    }
    return std::nullopt;
}

std::string compressionName(Compression compression) {
    switch (compression) {
    case Compression::Fast:
        return "fast";
    case Compression::Small:
        return "small";
    case Compression::Default:
        break;
    }
    return "default";
}

std::optional<Compression> compressionFromName(std::string_view name) {
    for (Compression c : {Compression::Fast, Compression::Default, Compression::Small}) {
        // Case is ignored here, unlike in depthFromName: "FAST" gives Compression::Fast, while an
        // empty name matches nothing.
        if (sameLetters(name, compressionName(c))) {
            return c;
        }
    }
    return std::nullopt;
}

} // namespace obs::imageio
