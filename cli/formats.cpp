// `obscurandelle formats`, and the message for an input no reader takes: what the image library
// in this build reads and writes, by format, with its file extensions.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

#include "app.h"
#include "imageio/imageio.h"

namespace obs::cli {
namespace {

using Format = imageio::FormatInfo;

// The text after the last dot, in lower case and without the dot: a/Shot.PNG gives png. A name
// with no dot, or with only a leading one such as .png, gives an empty string.
std::string lowerExtension(const std::string& path) {
    std::string ext = std::filesystem::path(path).extension().string();
    if (!ext.empty()) {
        ext.erase(0, 1);
    }
    for (char& c : ext) {
        // std::tolower is undefined for negative values, which a plain char can hold for non-ASCII
        // bytes, hence the cast.
        c = char(std::tolower(static_cast<unsigned char>(c)));
    }
    return ext;
}

} // namespace

// A returned string is the whole error line; nullopt leaves the explaining to the read itself. One
// pass over the table both looks for the extension and gathers the readable formats, so the list
// is complete only when no reader matched.
std::optional<std::string> unsupportedInput(const std::string& path) {
    if (!imageio::loadLibrary().ok()) {
        return std::nullopt; // the read's own message says why nothing is read
    }
    const std::string ext = lowerExtension(path);
    std::string readable;
    for (const Format& f : imageio::formatTable()) {
        if (!f.reads) {
            continue;
        }
        if (std::find(f.extensions.begin(), f.extensions.end(), ext) != f.extensions.end()) {
            return std::nullopt; // a reader exists; its own message says what is wrong
        }
        // Each format is listed by its first extension alone, which keeps the message short.
        if (!f.extensions.empty()) {
            readable += (readable.empty() ? "" : ", ") + f.extensions.front();
        }
    }
    std::string upper = ext;
    for (char& c : upper) {
        c = char(std::toupper(static_cast<unsigned char>(c)));
    }
    return path + ": " + (ext.empty() ? std::string("a file without an extension") : upper) +
           " is not an image format this build reads; it reads " + readable +
           " (obscurandelle formats lists them)";
}

int RunFormats(std::span<const std::string> args) {
    // The command takes no arguments, so the first one settles the outcome: help, or a usage
    // error.
    for (const std::string& a : args) {
        if (a == "--help" || a == "-h") {
            std::puts("usage: obscurandelle formats\n"
                      "Lists the image formats render reads and writes, with their file\n"
                      "extensions, whether a written file keeps the alpha channel and the bit\n"
                      "depths the format holds (f: floating point). render writes the format of\n"
                      "the output's extension.");
            return ExitOk;
        }
        return fail(ExitUsage, "unknown argument " + a + " (see obscurandelle formats --help)");
    }
    if (auto loaded = imageio::loadLibrary(); !loaded.ok()) {
        return fail(ExitFile, loaded.message);
    }
    std::string text = "format      read  write  alpha  depths       extensions\n";
    std::string absent; // formats whose writer is the image module, which cannot be loaded
    std::string why;
    for (const Format& f : imageio::formatTable()) {
        // The order of the && matters: the lambda takes the first extension, so the list must not
        // be empty, and it notes a missing writer in `absent`, which must happen only for formats
        // that claim to write.
        const bool writes = f.writes && !f.extensions.empty() && [&] {
            // The writer is asked for by file name, so a made-up one carries the extension, such
            // as x.png.
            const minihost::Status there = imageio::writerAvailable("x." + f.extensions.front());
            if (!there.ok()) {
                absent += (absent.empty() ? "" : ", ") + f.name;
                why = there.message.substr(there.message.find("cannot load"));
            }
            return there.ok();
        }();
        char row[160];
        std::string exts;
        for (const std::string& e : f.extensions) {
            exts += (exts.empty() ? "" : " ") + e;
        }
        // Searching back from index 40 cuts at a space, so no extension is split; the column holds
        // at most 40 characters plus the dots.
        if (exts.size() > 40) {
            exts = exts.substr(0, exts.rfind(' ', 40)) + " ...";
        }
        // These column widths match the header text above, so the two must change together.
        std::snprintf(row, sizeof row, "%-11s %-5s %-6s %-6s %-12s %s\n", f.name.c_str(),
                      f.reads ? "yes" : "-",
                      writes     ? "yes"
                      : f.writes ? "no*"
                                 : "-",
                      f.writes ? (f.alpha ? "yes" : "no") : "-", f.depths.c_str(), exts.c_str());
        text += row;
    }
    if (!absent.empty()) {
        text += "* " + absent + ": written through the image module: " + why + "\n";
    }
    std::fputs(text.c_str(), stdout);
    return ExitOk;
}

} // namespace obs::cli
