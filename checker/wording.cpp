/*
 * Turns parameter values, numbers and texts into short pieces for report lines, with functions
 * that keep no state and do not depend on each other.
 */
#include "wording.h"

#include <algorithm>
#include <cstdio>

namespace obs::checker::detail {

namespace mh = obs::minihost;

// Upper-case digits without padding: 255 becomes 0xFF.
std::string hex(uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
    return buf;
}

// Text that starts with a break gives an empty string, and text without one comes back whole.
std::string firstLine(const std::string& text) {
    // Line breaks may be real ones or the host's "#{cr}" markup.
    const size_t end = std::min(text.find_first_of("\r\n"), text.find("#{cr}"));
    return end == std::string::npos ? text : text.substr(0, end);
}

// A value holding none of the listed types reads "none". Numbers are shortened for reading:
// 0.12345678 appears as 0.123457.
std::string describe(const mh::ParamValue& v) {
    char buf[96];
    if (const auto* c = std::get_if<Pixel8>(&v)) {
        std::snprintf(buf, sizeof buf, "argb(%u,%u,%u,%u)", c->alpha, c->red, c->green, c->blue);
    } else if (const auto* d = std::get_if<double>(&v)) {
        std::snprintf(buf, sizeof buf, "%.6g", *d);
    } else if (const auto* p = std::get_if<mh::PointValue>(&v)) {
        std::snprintf(buf, sizeof buf, "(%.6g, %.6g)", p->x, p->y);
    } else if (const auto* i = std::get_if<int32_t>(&v)) {
        std::snprintf(buf, sizeof buf, "%d", *i);
    } else if (const auto* b = std::get_if<bool>(&v)) {
        std::snprintf(buf, sizeof buf, "%s", *b ? "on" : "off");
    } else {
        std::snprintf(buf, sizeof buf, "none");
    }
    return buf;
}

} // namespace obs::checker::detail
