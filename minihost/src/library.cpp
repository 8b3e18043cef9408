/*
 * Loads effect plug-ins, from a shared object or from functions linked into the program, and turns
 * what they announce into effect descriptors. Both ways end in collect, which calls the
 * registration function with a Registration and a callback; accepted descriptors and the reason
 * for a refusal gather there. Only after registration ends without a refusal are entry point names
 * resolved and the list handed to the Library, which owns the dlopen handle behind those pointers.
 */
#include <dlfcn.h>

#include <cstring>

#include "minihost/host.h"

namespace obs::minihost {

namespace {

// Counts bytes without the terminator: a text of 1024 bytes passes, one of 1025 is refused.
constexpr size_t kMaxDescriptorText = 1024;

// What registerEffect collects during one PluginDataEntryFunction call.
struct Registration {
    const Locale* locale = nullptr;
    std::vector<EffectDescriptor> descriptors;
    std::string refusal; // why the last announcement was refused
};

// Copies the text only after finding its terminator within the limit. Failure sets ok to false and
// success leaves it alone, so a caller can convert several texts and test once.
std::string boundedText(const char* text, bool& ok) {
    if (text == nullptr) {
        ok = false;
        return {};
    }
    const void* end = std::memchr(text, 0, kMaxDescriptorText + 1);
    if (end == nullptr) {
        ok = false;
        return {};
    }
    return std::string(text);
}

// Spells the four bytes from the highest down, so 0x65464B54 gives 'eFKT'. Bytes outside printable
// ASCII become '?', which keeps the message readable.
std::string kindText(int32_t kind) {
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = char((uint32_t(kind) >> shift) & 0xFF);
        s += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return s;
}

// Stops at the first check that fails, leaving a reason in the Registration and adding no
// descriptor. Accepted effects are appended in call order.
int32_t registerEffectCallback(void* registrationRef, const char* nameKey, const char* matchName,
                               const char* categoryKey, const char* entryPointName, int32_t kind,
                               int32_t versionMajor, int32_t versionMinor, int32_t reservedInfo) {
    auto* reg = static_cast<Registration*>(registrationRef);
    if (reg == nullptr) {
        return ErrBadCallbackParam;
    }
    bool ok = true;
    const std::string name = boundedText(nameKey, ok);
    const std::string match = boundedText(matchName, ok);
    const std::string category = boundedText(categoryKey, ok);
    const std::string entry = boundedText(entryPointName, ok);
    if (!ok) {
        reg->refusal = "a descriptor text is null or longer than " +
                       std::to_string(kMaxDescriptorText) + " bytes";
        return ErrBadCallbackParam;
    }
    if (kind != EffectKindEffect) {
        reg->refusal = "the library announces kind '" + kindText(kind) + "', not 'eFKT'";
        return ErrBadCallbackParam;
    }
    // Only the major version must match; the minor one is just recorded.
    if (versionMajor != InterfaceVersionMajor) {
        reg->refusal = "the library was built for interface version " +
                       std::to_string(versionMajor) + "." + std::to_string(versionMinor) +
                       "; this host speaks version " + std::to_string(InterfaceVersionMajor);
        return ErrBadCallbackParam;
    }
    auto nameParts = splitKeyText(name);
    auto categoryParts = splitKeyText(category);
    if (!nameParts || !categoryParts) {
        reg->refusal = "the display name or category is not a key-with-default text";
        return ErrBadCallbackParam;
    }
    if (match.empty() || entry.empty()) {
        reg->refusal = "the identifying name or entry point name is empty";
        return ErrBadCallbackParam;
    }
    EffectDescriptor d;
    d.nameKey = nameParts->first;
    d.categoryKey = categoryParts->first;
    // A translation wins over the default after '='. For 'k=Blur' the lookup uses 'k', and 'Blur'
    // is shown when there is no locale or it lacks that key.
    const std::string* nameTr = reg->locale ? reg->locale->find(d.nameKey) : nullptr;
    const std::string* catTr = reg->locale ? reg->locale->find(d.categoryKey) : nullptr;
    d.displayName = nameTr ? *nameTr : nameParts->second;
    d.category = catTr ? *catTr : categoryParts->second;
    d.matchName = match;
    d.entryPointName = entry;
    d.kind = kind;
    d.versionMajor = versionMajor;
    d.versionMinor = versionMinor;
    d.reservedInfo = reservedInfo;
    reg->descriptors.push_back(std::move(d));
    return 0;
}

// Runs the registration entry and checks what it announced. `resolve` finds an entry point.
template <class Resolve>
Status collect(PluginDataEntryFn registration, const Locale* locale, const std::string& where,
               Resolve resolve, std::vector<EffectDescriptor>& out) {
    Registration reg;
    reg.locale = locale;
    const int32_t rc = registration(&reg, &registerEffectCallback);
    if (rc != 0) {
        std::string why = where + ": registration returned " + std::to_string(rc);
        if (!reg.refusal.empty()) {
            why += " (" + reg.refusal + ")";
        }
        return Status::error(ErrBadCallbackParam, why);
    }
    // A plug-in may ignore the callback's result and still return 0. Later accepted calls do not
    // clear the refusal, so one refused effect rejects the whole library.
    if (!reg.refusal.empty()) {
        return Status::error(ErrBadCallbackParam, where + ": " + reg.refusal);
    }
    if (reg.descriptors.empty()) {
        return Status::error(ErrBadCallbackParam, where + ": the library announces no effect");
    }
    for (EffectDescriptor& d : reg.descriptors) {
        d.entry = resolve(d.entryPointName);
        if (d.entry == nullptr) {
            return Status::error(ErrBadCallbackParam,
                                 where + ": entry point '" + d.entryPointName + "' not found");
        }
    }
    // Written only after every entry point was found, so out stays untouched on failure.
    out = std::move(reg.descriptors);
    return Status::success();
}

} // namespace

std::string loadablePath(const std::string& path) {
    if (path.empty() || path.find('/') != std::string::npos) {
        return path;
    }
    // dlopen searches the library directories for a name without a slash; the prefix makes it a
    // file in the current directory.
    return "./" + path;
}

// Closing the handle can unload the code behind the descriptors' entry pointers, so they must not
// be called after the Library is gone.
Library::~Library() {
    if (handle_ != nullptr) {
        dlclose(handle_);
    }
}

Result<LibraryPtr> Library::open(const std::string& path, const Locale* locale) {
    // Discards an older pending error, so the text read below belongs to this dlopen.
    dlerror();
    // RTLD_NOW makes unresolved functions fail here rather than at a later call; RTLD_LOCAL keeps
    // the plug-in's symbols from resolving references in libraries loaded afterwards.
    void* handle = dlopen(loadablePath(path).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        return Status::error(ErrBadCallbackParam,
                             path + ": cannot be opened: " + (why ? why : "unknown reason"));
    }
    std::shared_ptr<Library> lib(new Library());
    lib->handle_ = handle; // closed by ~Library on every path from here
    lib->path_ = path;
    auto registration =
        reinterpret_cast<PluginDataEntryFn>(dlsym(handle, "PluginDataEntryFunction"));
    if (registration == nullptr) {
        return Status::error(ErrBadCallbackParam,
                             path + ": symbol PluginDataEntryFunction not found");
    }
    Status s = collect(
        registration, locale, path,
        [handle](const std::string& name) {
            return reinterpret_cast<FilterMainFn>(dlsym(handle, name.c_str()));
        },
        lib->descriptors_);
    if (!s.ok()) {
        return s;
    }
    return LibraryPtr(std::move(lib));
}

Result<LibraryPtr> Library::fromFunctions(PluginDataEntryFn registration, FilterMainFn filterMain,
                                          const Locale* locale) {
    if (registration == nullptr || filterMain == nullptr) {
        return Status::error(ErrBadCallbackParam, "no registration or command entry given");
    }
    std::shared_ptr<Library> lib(new Library());
    lib->path_ = "(linked)";
    // The resolver ignores the announced name: every effect gets the same filterMain, already
    // checked for null.
    Status s = collect(
        registration, locale, lib->path_, [filterMain](const std::string&) { return filterMain; },
        lib->descriptors_);
    if (!s.ok()) {
        return s;
    }
    return LibraryPtr(std::move(lib));
}

} // namespace obs::minihost
