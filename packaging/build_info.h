// What this build is: its version, its commit and the libraries it was built with
// (packaging/build_info.cmake records them at every build), and the lines that show them.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace obs::build_info {

struct Library {
    std::string_view name;
    std::string_view version;
};

extern const std::string_view kVersion;
// The commit's short hash, "-modified" after it when the tree differed; "unknown" outside git.
extern const std::string_view kCommit;
extern const std::span<const Library> kLibrariesBuiltWith;

// "obscurandelle VERSION (commit 0123456789ab)\n"
std::string versionLine();
// "built with: OpenImageIO 2.4.7, zlib 1.2.13, GNU C++ 12.2.0\n"
std::string builtWithLine();

} // namespace obs::build_info
