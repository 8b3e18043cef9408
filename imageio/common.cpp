#include "common.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace obs::imageio {
namespace {
using detail::lower;
using detail::whyNotLoaded;

// $OCIO's value, or "" when it is unset or empty (OpenColorIO's own reading of it).
std::string ocioValue() {
    const char* v = std::getenv("OCIO");
    return v != nullptr ? v : "";
}

// The colour config and the names it gives the two spaces every conversion goes through.
struct Colour {
    std::string named;        // the config $OCIO names; "": the built-in one
    OIIO::ColorConfig config; // that config, else the built-in one
    std::string broken;       // why the config $OCIO names did not load ("" when it did)
    std::string srgb;         // display-encoded sRGB: the working encoding
    std::string linear;       // scene-linear
    std::mutex mutex;         // the config is asked by one caller at a time

    Colour() : named(ocioValue()), config(named) {
        // The image library falls back on its built-in config without saying so; a config asked
        // for by name that did not load is refused instead.
        const std::string account = config.geterror();
        if (!named.empty() && config.configname() != named) {
            broken = whyNotLoaded(named, detail::oneLine(account));
        }
    }
};

Colour& colour() {
    static Colour c;
    static std::once_flag named;
    std::call_once(named, [] {
        if (!c.broken.empty()) {
            return;
        }
        const auto names = c.config.getColorSpaceNames();
        auto find = [&](auto&& fits) -> std::string {
            for (const auto& n : names) {
                if (fits(lower(n))) {
                    return n;
                }
            }
            return "";
        };
        c.srgb = find([](const std::string& n) { return n == "srgb"; });
        if (c.srgb.empty()) { // configs name it "sRGB - Texture", "srgb_tx", "Utility - sRGB - ..."
            c.srgb = find([](const std::string& n) {
                return n.find("srgb") != n.npos && n.find("lin") == n.npos &&
                       n.find("display") == n.npos;
            });
        }
        const char* role = c.config.getColorSpaceNameByRole("scene_linear");
        c.linear = role ? role : find([](const std::string& n) { return n == "linear"; });
    });
    return c;
}

// "the built-in colour config", or the one $OCIO names, for messages.
std::string configTitle(const Colour& c) {
    return c.named.empty() ? "the built-in colour config"
                           : "the colour config $OCIO names (" + c.named + ")";
}

} // namespace

namespace detail {

using minihost::Result;
using minihost::Status;
using OIIO::TypeDesc;

const std::string& srgbSpace() {
    return colour().srgb;
}

// The config's own name for `name` (a colour space, an alias or a role), or "" when unknown.
// OpenImageIO's readers say "Linear" and "sRGB" whatever the config calls them.
std::string resolveSpace(std::string_view name) {
    Colour& c = colour();
    if (!c.broken.empty()) {
        return ""; // unknownSpace says why
    }
    std::lock_guard<std::mutex> lock(c.mutex);
    const std::string want = lower(name);
    if (want == "linear" || want == "scene_linear" || want == "scene-linear") {
        return c.linear;
    }
    if (want == "srgb") {
        return c.srgb;
    }
    for (const auto& n : c.config.getColorSpaceNames()) {
        if (lower(n) == want) {
            return n;
        }
        for (const auto& a : c.config.getAliases(n)) {
            if (lower(a) == want) {
                return n;
            }
        }
    }
    if (const char* r = c.config.getColorSpaceNameByRole(name)) {
        return r;
    }
    return "";
}

Status unknownSpace(const std::string& name, std::string_view space) {
    Colour& c = colour();
    if (!c.broken.empty()) {
        return fail(ErrorKind::BadConfig, name + ": " + configTitle(c) +
                                              " cannot be loaded: " + c.broken +
                                              "; name a config that loads, or unset $OCIO for "
                                              "the built-in one");
    }
    std::string known;
    std::lock_guard<std::mutex> lock(c.mutex);
    for (const auto& n : c.config.getColorSpaceNames()) {
        known += (known.empty() ? "" : ", ") + n;
    }
    return fail(ErrorKind::BadColorspace,
                name + ": the colour space \"" + std::string(space) + "\" is not in " +
                    configTitle(c) + " (it knows " + known +
                    (c.named.empty() ? "; set $OCIO for another config)" : ")"));
}

// A processor from one space to another, or null when they are the same.
Result<OIIO::ColorProcessorHandle> processor(const std::string& name, const std::string& from,
                                             const std::string& to) {
    if (from == to) {
        return OIIO::ColorProcessorHandle();
    }
    Colour& c = colour();
    std::lock_guard<std::mutex> lock(c.mutex);
    auto p = c.config.createColorProcessor(from, to);
    c.config.geterror();
    if (!p) {
        return fail(ErrorKind::BadColorspace, name + ": no colour conversion from " + from +
                                                  " to " + to + " in " + configTitle(c));
    }
    return p;
}

Depth depthOf(TypeDesc t) {
    switch (t.basetype) {
    case TypeDesc::UINT8:
    case TypeDesc::INT8:
        return Depth::Uint8;
    case TypeDesc::HALF:
        return Depth::Half;
    case TypeDesc::FLOAT:
    case TypeDesc::DOUBLE:
        return Depth::Float;
    default:
        return Depth::Uint16; // 10, 12 and 16 bits, 32-bit integers
    }
}

TypeDesc typeOf(Depth d) {
    switch (d) {
    case Depth::Uint8:
        return TypeDesc::UINT8;
    case Depth::Uint16:
        return TypeDesc::UINT16;
    case Depth::Half:
        return TypeDesc::HALF;
    case Depth::Float:
        return TypeDesc::FLOAT;
    }
    return TypeDesc::UINT8;
}

bool isFloat(Depth d) {
    return d == Depth::Half || d == Depth::Float;
}

OIIO::ParamValueList toAttributes(const Metadata& metadata) {
    OIIO::ParamValueList out;
    for (const auto& a : metadata.attributes) {
        const TypeDesc type(a.type);
        if (type == TypeDesc::STRING) {
            out.push_back(OIIO::ParamValue(a.name, OIIO::string_view(a.value)));
        } else if (type != TypeDesc::UNKNOWN &&
                   a.value.size() == type.size() * size_t(std::max(a.count, 0))) {
            out.push_back(OIIO::ParamValue(a.name, type, a.count, a.value.data()));
        }
    }
    return out;
}

void fromAttributes(const OIIO::ParamValueList& attributes, Metadata& metadata) {
    for (const auto& p : attributes) {
        const std::string name = p.name().string();
        if (!carried(name)) {
            continue;
        }
        if (p.type() == TypeDesc::STRING && p.nvalues() == 1) {
            metadata.setText(name, p.get_string());
        } else if (p.type().basetype != TypeDesc::STRING && p.type().basetype != TypeDesc::PTR) {
            const char* data = static_cast<const char*>(p.data());
            metadata.attributes.push_back(
                {name, p.type().c_str(), p.nvalues(), std::string(data, data + p.datasize())});
        }
    }
}
} // namespace detail

} // namespace obs::imageio
