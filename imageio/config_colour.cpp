/*
 * Resolves colour space names and builds conversions with OpenColorIO, from the config $OCIO
 * names. The config is loaded once, on first use, and shared by all callers; a failed load is kept
 * as text in `broken` and reported by configSpaceProblem. A caller first turns a name into the
 * config's own spelling with configSpace, where an empty answer means unknown or not loaded, then
 * passes two such names to configConversion.
 */
#include "config_colour.h"

#include <OpenColorIO/OpenColorIO.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include "failures.h"
#include "imageio/imageio.h"

namespace obs::imageio::detail {
namespace {

namespace OCIO = OCIO_NAMESPACE;
using minihost::Result;
using minihost::Status;

// When `broken` is set, `config` is null and the names are empty, so test it before using the
// config. After loading, the fields are only read, which is why lookups take no lock.
struct Config {
    std::string named;
    OCIO::ConstConfigRcPtr config;
    std::string broken;
    std::vector<std::string> names;
    std::string srgb, linear;
    std::mutex mutex; // processors are made one at a time
};

// Tests the lower-cased name but returns the config's own spelling; the first match in config
// order wins.
std::string find(const std::vector<std::string>& names, bool (*fits)(const std::string&)) {
    for (const auto& n : names) {
        if (fits(lower(n))) {
            return n;
        }
    }
    return "";
}

const Config& config() {
    // Initialised once even with several threads calling, and never deleted, so it stays usable
    // while other statics are destroyed. A later change of $OCIO is not noticed.
    static Config* c = [] {
        auto* r = new Config;
        const char* v = std::getenv("OCIO");
        r->named = v != nullptr ? v : "";
        try {
            r->config = OCIO::Config::CreateFromFile(r->named.c_str());
        } catch (const std::exception& e) {
            r->broken = whyNotLoaded(r->named, oneLine(e.what()));
            return r;
        }
        for (int i = 0; i < r->config->getNumColorSpaces(); ++i) {
            r->names.emplace_back(r->config->getColorSpaceNameByIndex(i));
        }
        r->srgb = find(r->names, [](const std::string& n) { return n == "srgb"; });
        if (r->srgb.empty()) { // "sRGB - Texture", "srgb_tx", "Utility - sRGB - ..."
            // "srgb_tx" passes, while "Linear sRGB" is turned away for its "lin" and "sRGB -
            // Display" for its "display".
            r->srgb = find(r->names, [](const std::string& n) {
                return n.find("srgb") != n.npos && n.find("lin") == n.npos &&
                       n.find("display") == n.npos;
            });
        }
        // OpenColorIO looks up roles here as well as names, so the role's space is preferred to
        // one merely called "linear".
        if (auto cs = r->config->getColorSpace("scene_linear")) {
            r->linear = cs->getName();
        } else {
            r->linear = find(r->names, [](const std::string& n) { return n == "linear"; });
        }
        return r;
    }();
    return *c;
}

std::string title(const Config& c) {
    return "the colour config $OCIO names (" + c.named + ")";
}

class Conversion final : public ConfigConversion {
public:
    explicit Conversion(OCIO::ConstCPUProcessorRcPtr cpu) : cpu_(std::move(cpu)) {}
    void apply(float* rgb) const override { cpu_->applyRGB(rgb); }

private:
    OCIO::ConstCPUProcessorRcPtr cpu_;
};

} // namespace

std::string configSpace(std::string_view name) {
    const Config& c = config();
    if (!c.broken.empty()) {
        return "";
    }
    const std::string want = lower(name);
    // Answered before the search below, so these names follow the scene_linear role even if the
    // config has another space called "linear".
    if (want == "linear" || want == "scene_linear" || want == "scene-linear") {
        return c.linear;
    }
    if (want == "srgb") {
        return c.srgb;
    }
    for (const auto& n : c.names) {
        if (lower(n) == want) {
            return n;
        }
        auto cs = c.config->getColorSpace(n.c_str());
        for (size_t i = 0; cs && i < cs->getNumAliases(); ++i) {
            if (lower(cs->getAlias(i)) == want) {
                return n;
            }
        }
    }
    // The copy is needed because a string_view need not end in a null character.
    if (auto cs = c.config->getColorSpace(std::string(name).c_str())) { // a role
        return cs->getName();
    }
    return "";
}

const std::string& configSrgb() {
    return config().srgb;
}

Status configSpaceProblem(const std::string& file, std::string_view space) {
    const Config& c = config();
    if (!c.broken.empty()) {
        return fail(ErrorKind::BadConfig, file + ": " + title(c) +
                                              " cannot be loaded: " + c.broken +
                                              "; name a config that loads, or unset $OCIO for "
                                              "the built-in one");
    }
    std::string known;
    for (const auto& n : c.names) {
        known += (known.empty() ? "" : ", ") + n;
    }
    return fail(ErrorKind::BadColorspace, file + ": the colour space \"" + std::string(space) +
                                              "\" is not in " + title(c) + " (it knows " + known +
                                              ")");
}

Result<std::shared_ptr<const ConfigConversion>>
configConversion(const std::string& file, const std::string& from, const std::string& to) {
    // Null inside a successful Result means nothing to convert; callers must not take it for a
    // failure.
    if (from == to) {
        return std::shared_ptr<const ConfigConversion>();
    }
    // The cast is only to lock the mutex, and the object itself was not created const. Both names
    // must come from a loaded config, as `config` is dereferenced unchecked.
    Config& c = const_cast<Config&>(config());
    std::lock_guard<std::mutex> lock(c.mutex);
    // OpenColorIO reports a missing path between spaces by throwing; catching it here keeps the
    // exception from reaching callers that expect a Status.
    try {
        auto processor = c.config->getProcessor(from.c_str(), to.c_str());
        return std::shared_ptr<const ConfigConversion>(
            std::make_shared<Conversion>(processor->getDefaultCPUProcessor()));
    } catch (const std::exception&) {
        return fail(ErrorKind::BadColorspace,
                    file + ": no colour conversion from " + from + " to " + to + " in " + title(c));
    }
}

} // namespace obs::imageio::detail
