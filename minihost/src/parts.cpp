/*
 * Locates the program's companion files relative to its own executable, for both an installed
 * layout and a build tree. candidates lists the paths in order of preference, find returns the
 * first that exists, and looked words the same list for an error message, so message and search
 * cannot disagree.
 */
#include "minihost/parts.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace obs::minihost::parts {
namespace {

namespace fs = std::filesystem;

// The folder a build tree keeps `part` in, from the folder of its command (cli/).
fs::path buildFolder(const fs::path& cli, Part part) {
    switch (part) {
    case Part::Effect:
        return cli.parent_path();
    case Part::ImageModule:
        return cli.parent_path() / "imageio";
    case Part::Decoder:
        return cli;
    }
    return cli;
}

} // namespace

std::string_view fileName(Part part) {
    switch (part) {
    case Part::Effect:
        return kEffectFile;
    case Part::ImageModule:
        return kImageModuleFile;
    case Part::Decoder:
        return kDecoderFile;
    }
    return {};
}

std::vector<std::string> candidates(Part part, std::string_view file) {
    const fs::path name = file.empty() ? fileName(part) : file;
    std::error_code ec;
    // The link names the running executable itself, whatever the working directory. If it cannot
    // be read the list is empty, which looked reports in words of its own.
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return {};
    }
    const fs::path dir = self.parent_path();
    std::vector<fs::path> found = {dir / name};
    if (dir.filename() == "bin") {
        found.push_back(dir.parent_path() / kInstalledFolder / name);
    } else if (dir.filename() == "cli") {
        found.push_back(buildFolder(dir, part) / name);
    }
    // Drops repeats but keeps the order. In a build tree the decoder's folder is cli itself, so
    // its second path equals the first.
    std::vector<std::string> out;
    for (const fs::path& p : found) {
        if (std::find(out.begin(), out.end(), p.string()) == out.end()) {
            out.push_back(p.string());
        }
    }
    return out;
}

std::optional<std::string> find(Part part, std::string_view file) {
    for (const std::string& p : candidates(part, file)) {
        std::error_code ec;
        // The error_code form does not throw; a path that cannot be examined counts as absent and
        // the search goes on.
        if (fs::exists(p, ec)) {
            return p;
        }
    }
    return std::nullopt;
}

std::string looked(Part part, std::string_view file) {
    const auto all = candidates(part, file);
    if (all.empty()) {
        return "nowhere (the program's own path cannot be read)";
    }
    std::string text;
    for (size_t i = 0; i < all.size(); ++i) {
        text += (i == 0 ? "" : i + 1 == all.size() ? " or " : ", ") + all[i];
    }
    return text;
}

} // namespace obs::minihost::parts
