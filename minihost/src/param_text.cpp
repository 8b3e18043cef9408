#include "minihost/param_text.h"

#include <cstdio>

#include "minihost/host.h"

namespace obs::minihost {
namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace

std::string_view paramTypeName(int32_t type) {
    switch (type) {
    case ParamTypeColor:
        return "color";
    case ParamTypeFixedSlider:
        return "slider";
    case ParamTypePoint:
        return "point";
    case ParamTypePopup:
        return "popup";
    case ParamTypeCheckbox:
        return "checkbox";
    case ParamTypeLayer:
        return "layer";
    default:
        return "unknown";
    }
}

std::string displayName(const ParamInfo& param) {
    const bool blank = param.name.find_first_not_of(' ') == std::string::npos;
    return blank && !param.label.empty() ? param.label : param.name;
}

std::string colorText(Pixel8 color) {
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", color.red, color.green, color.blue);
    return text;
}

std::optional<Pixel8> colorFromText(std::string_view text) {
    if (text.size() != 7 || text[0] != '#') {
        return std::nullopt;
    }
    uint8_t bytes[3];
    for (size_t i = 0; i < 3; ++i) {
        const int hi = hexDigit(text[1 + 2 * i]), lo = hexDigit(text[2 + 2 * i]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        bytes[i] = uint8_t(hi * 16 + lo);
    }
    return Pixel8{255, bytes[0], bytes[1], bytes[2]};
}

} // namespace obs::minihost
