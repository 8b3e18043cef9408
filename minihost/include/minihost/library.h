// The loader: an effect library and the effects it announces.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "abi/interface.h"
#include "minihost/locale.h"
#include "minihost/status.h"

namespace obs::minihost {

struct EffectDescriptor {
    std::string nameKey;     // key part of the display-name text
    std::string displayName; // the locale's translation of nameKey, else its default text
    std::string matchName;   // identifying name, plain text
    std::string categoryKey;
    std::string category; // translated like displayName
    std::string entryPointName;
    int32_t kind = 0;
    int32_t versionMajor = 0;
    int32_t versionMinor = 0;
    int32_t reservedInfo = 0;
    FilterMainFn entry = nullptr; // resolved by entryPointName
};

// The path dlopen must be given to load the file `path` names: a name without a slash means the
// file in the current folder, as it does for any other file, not one found on the library search
// path ("libc.so.6" becomes "./libc.so.6").
std::string loadablePath(const std::string& path);

class Library;
using LibraryPtr = std::shared_ptr<const Library>;

class Library {
public:
    // dlopen(loadablePath(path), RTLD_NOW | RTLD_LOCAL), PluginDataEntryFunction, the descriptors,
    // their entry points. Refused (ErrBadCallbackParam with a message) when the library cannot be
    // opened, lacks a symbol, announces nothing, announces a kind other than 'eFKT' or a text
    // without its key-with-default form, or its registration returns nonzero.
    static Result<LibraryPtr> open(const std::string& path, const Locale* locale = nullptr);
    // The same from functions linked into the caller; every entry point name resolves to
    // `filterMain`.
    static Result<LibraryPtr> fromFunctions(PluginDataEntryFn registration, FilterMainFn filterMain,
                                            const Locale* locale = nullptr);

    ~Library(); // unloads
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    const std::string& path() const { return path_; }
    const std::vector<EffectDescriptor>& descriptors() const { return descriptors_; }

private:
    Library() = default;
    std::string path_;
    void* handle_ = nullptr;
    std::vector<EffectDescriptor> descriptors_;
};

} // namespace obs::minihost
