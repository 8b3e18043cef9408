/*
 * Keeps attributes as a flat list of name, type name, count and raw value bytes, and turns single
 * values back into text. The setters append without looking for an earlier entry, while a lookup
 * takes the first match, so the first value set under a name wins. Helpers beside it filter names
 * by prefix, format the local time and hand colour and metadata to a layer.
 */
#include "metadata.h"

#include <cstring>
#include <ctime>
#include <memory>
#include <utility>

namespace obs::imageio {

const Metadata::Attribute* Metadata::find(std::string_view name) const {
    for (const Attribute& a : attributes) {
        if (a.name == name) {
            return &a;
        }
    }
    return nullptr;
}

void Metadata::setText(std::string name, std::string text) {
    attributes.push_back({std::move(name), "string", 1, std::move(text)});
}

void Metadata::setFloat(std::string name, float value) {
    std::string bytes(sizeof value, '\0');
    // The bytes are in the machine's own order, as metadataValue copies them back.
    std::memcpy(bytes.data(), &value, sizeof value);
    attributes.push_back({std::move(name), "float", 1, std::move(bytes)});
}

namespace detail {
// Matches prefixes, case-sensitively: "tiff:Compression" is refused, "ImageDescription" passes.
bool carried(std::string_view name) {
    static const std::string_view kEncoding[] = {
        "oiio:",    "tiff:", "openexr:", "png:", "jpeg:",       "exr:",
        "targa:",   "bmp:",  "dpx:",     "gif:", "compression", "planarconfig",
        "Software", "webp:", "heif:",    "sgi:", "pnm:",        "fits:",
    };
    for (auto p : kEncoding) {
        if (name.substr(0, p.size()) == p) {
            return false;
        }
    }
    return true;
}
std::string dateTimeNow() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y:%m:%d %H:%M:%S", &local);
    return text;
}

void setLayerColour(Layer& layer, std::string space, bool converted, Metadata metadata) {
    layer.colorspace = std::move(space);
    layer.converted = converted;
    metadata.fromConvertedPixels = converted;
    layer.metadata = std::make_shared<Metadata>(std::move(metadata));
}

} // namespace detail

std::string metadataValue(const Metadata& metadata, std::string_view name) {
    const Metadata::Attribute* a = metadata.find(name);
    if (a == nullptr) {
        return "";
    }
    if (a->type == "string") {
        return a->value;
    }
    if (a->type == "float" && a->count == 1 && a->value.size() == sizeof(float)) {
        float v;
        std::memcpy(&v, a->value.data(), sizeof v);
        std::string text = std::to_string(v);
        // "72.000000" shrinks to "72." and then "72", while "300.000000" keeps its own zeros
        // because the point stops the trimming.
        text.erase(text.find_last_not_of('0') + 1);
        if (!text.empty() && text.back() == '.') {
            text.pop_back();
        }
        return text;
    }
    if (a->type == "int" && a->count == 1 && a->value.size() == sizeof(int32_t)) {
        int32_t v;
        std::memcpy(&v, a->value.data(), sizeof v);
        return std::to_string(v);
    }
    return "";
}

} // namespace obs::imageio
