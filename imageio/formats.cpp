// The format table: what OpenImageIO in this build reads and writes, by format, with its file
// extensions.
#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <map>
#include <set>

#include "common.h"

namespace obs::imageio {
namespace {

std::vector<std::string> splitOn(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= s.size()) {
        const size_t end = std::min(s.find(sep, start), s.size());
        if (end > start) {
            out.push_back(s.substr(start, end - start));
        }
        start = end + 1;
    }
    return out;
}

// The formats render reads, by OpenImageIO's names: the one place the table learns it.
std::set<std::string> readers() {
    const auto names = readableFormats();
    return {names.begin(), names.end()};
}

} // namespace

std::vector<FormatInfo> formatTable() {
    // Pseudo-formats with no files of their own.
    const std::set<std::string> hidden = {"null", "term"};
    std::map<std::string, FormatInfo> byName;
    for (const std::string& entry : splitOn(OIIO::get_string_attribute("extension_list"), ';')) {
        const size_t colon = entry.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        FormatInfo& f = byName[entry.substr(0, colon)];
        f.name = entry.substr(0, colon);
        f.extensions = splitOn(entry.substr(colon + 1), ',');
    }
    for (const std::string& name : readers()) {
        byName[name].name = name;
        byName[name].reads = true;
    }
    for (const std::string& name : splitOn(OIIO::get_string_attribute("output_format_list"), ',')) {
        FormatInfo& f = byName[name];
        f.name = name;
        // Only the writers render uses, not all the image library has.
        f.writes = std::any_of(f.extensions.begin(), f.extensions.end(),
                               [](const std::string& e) { return canWrite("x." + e); });
        if (auto out = OIIO::ImageOutput::create(name)) {
            f.alpha = out->supports("alpha") != 0;
        }
    }
    OIIO::geterror();
    std::vector<FormatInfo> out;
    for (auto& [name, f] : byName) {
        if (!hidden.count(name) && (f.reads || f.writes)) {
            out.push_back(std::move(f));
        }
    }
    return out;
}

} // namespace obs::imageio
