/*
 * Joins the build's constants into two display lines, each ending in its own newline.
 */
#include "build_info.h"

namespace obs::build_info {

std::string versionLine() {
    return "obscurandelle " + std::string(kVersion) + " (commit " + std::string(kCommit) + ")\n";
}

std::string builtWithLine() {
    std::string line = "built with:";
    // With no libraries the line is just "built with:".
    for (size_t i = 0; i < kLibrariesBuiltWith.size(); ++i) {
        const Library& l = kLibrariesBuiltWith[i];
        line += (i == 0 ? " " : ", ") + std::string(l.name) + " " + std::string(l.version);
    }
    return line + "\n";
}

} // namespace obs::build_info
