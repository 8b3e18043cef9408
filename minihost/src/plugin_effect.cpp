/*
 * Finds the effect library near the module that contains a given address, then loads it and brings
 * an instance up. An environment variable overrides the search. pluginEffectPath tests the
 * candidate paths in order, and openEffect takes a path through loading, creation and start,
 * adding the path to the message of whichever step fails.
 */
#include "minihost/plugin_effect.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace obs::minihost {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLibraryName = "libObscurandelle.so";
constexpr int kFoldersUp = 4;

// The file the dynamic loader mapped `address` from, absolute; empty when it cannot tell.
fs::path moduleFile(const void* address) {
    Dl_info info{};
    if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
        return {};
    }
    // Resolving symbolic links makes the search begin in the folder that really holds the module.
    // If that fails, the loader's own name is used as it stands.
    std::error_code ec;
    fs::path file = fs::canonical(info.dli_fname, ec);
    return ec ? fs::path(info.dli_fname) : file;
}

} // namespace

std::vector<std::string> pluginEffectCandidates(const void* addressInPlugin) {
    // A non-empty value is the only candidate, so a wrong path is reported instead of being hidden
    // by a library found elsewhere.
    if (const char* env = std::getenv("OBSCURANDELLE_EFFECT"); env && *env) {
        return {env};
    }
    std::vector<std::string> found;
    fs::path folder = moduleFile(addressInPlugin).parent_path();
    // Visits at most four folders with three places in each, nearest first. An unknown module
    // gives an empty folder and no candidates.
    for (int up = 0; up < kFoldersUp && !folder.empty(); ++up) {
        for (const fs::path& sub :
             {fs::path(), fs::path("obscurandelle"), fs::path("lib") / "obscurandelle"}) {
            found.push_back((folder / sub / kLibraryName).string());
        }
        // The root is its own parent, so without this stop a shallow path would list the same
        // places again.
        if (folder == folder.parent_path()) {
            break;
        }
        folder = folder.parent_path();
    }
    return found;
}

Result<std::string> pluginEffectPath(const void* addressInPlugin) {
    const std::vector<std::string> candidates = pluginEffectCandidates(addressInPlugin);
    std::string looked;
    for (const std::string& path : candidates) {
        std::error_code ec;
        if (fs::is_regular_file(path, ec)) {
            return path;
        }
        looked += (looked.empty() ? "" : ", ") + path;
    }
    return Status::error(ErrBadCallbackParam, "cannot find the effect library " +
                                                  std::string(kLibraryName) + " (looked at " +
                                                  (looked.empty() ? "nothing" : looked) +
                                                  "); set OBSCURANDELLE_EFFECT to its path");
}

Result<InstancePtr> openEffect(const std::string& path, InstanceOptions options) {
    // The locale is read from options here, before the next step moves options away; the two steps
    // cannot be swapped.
    auto library = Library::open(path, options.locale.get());
    if (!library) {
        return Status::error(library.status().code, "cannot load the effect library " + path +
                                                        ": " + library.status().message);
    }
    auto instance = Instance::create(*library, std::move(options));
    if (!instance) {
        return Status::error(instance.status().code, "cannot use the effect library " + path +
                                                         ": " + instance.status().message);
    }
    // An instance is handed out only after start has succeeded, so callers never receive one that
    // is not set up.
    if (Status s = (*instance)->start(); !s.ok()) {
        return Status::error(s.code, "the effect library " + path + " does not set up: " +
                                         s.message + " (code " + std::to_string(s.code) + ")");
    }
    return std::move(*instance);
}

} // namespace obs::minihost
