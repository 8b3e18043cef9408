// imageio's API in every program that links it: each call forwards to the implementation in the
// module, which the first of them loads.
#include <dlfcn.h>

#include <atomic>
#include <cstdlib>

#include "minihost/parts.h"
#include "module.h"

namespace obs::imageio {
namespace {

using minihost::Result;
using minihost::Status;

// The module's minihost references bind to this program's minihost (module.h): naming one of
// Image's functions links them all in, even into a program that makes no image itself.
[[gnu::used]] const auto kImageCode = &minihost::Image::create;

struct Loaded {
    const module::Table* table = nullptr;
    std::string error{}; // why there is none
};

// A program that is never installed (a test, a benchmark) may name the module its build made,
// with OBS_IMAGEIO_BUILD_MODULE (imageio/CMakeLists.txt); an installed one has no such name.
extern "C" [[gnu::weak]] const char* const obs_imageio_build_module;

// The module's path, or why there is none.
Result<std::string> modulePath() {
    if (const char* path = std::getenv("OBSCURANDELLE_IMAGEIO"); path != nullptr && *path != 0) {
        return std::string(path);
    }
    using minihost::parts::Part;
    if (auto found = minihost::parts::find(Part::ImageModule)) {
        return *found;
    }
    if (&obs_imageio_build_module != nullptr) {
        return std::string(obs_imageio_build_module);
    }
    return Status::error(ErrInternalFault, "no " + std::string(minihost::parts::kImageModuleFile) +
                                               " at " + minihost::parts::looked(Part::ImageModule) +
                                               " ($OBSCURANDELLE_IMAGEIO names another)");
}

Loaded load() {
    const auto found = modulePath();
    if (!found) {
        return {nullptr, found.status().message};
    }
    const std::string& path = *found;
    // Local, so that what OpenImageIO brings stays out of the global scope and no library loaded
    // later (the effect) binds to it. Never closed: its images and metadata outlive any caller.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        return {nullptr, why != nullptr ? why : path + ": not loadable"};
    }
    const auto entry = reinterpret_cast<module::EntryPoint>(::dlsym(handle, module::kEntryPoint));
    const module::Table* table = entry != nullptr ? entry() : nullptr;
    if (table == nullptr || table->version != module::kVersion ||
        table->layout != module::layoutKey()) {
        return {nullptr, path + " is not the image module of this build"};
    }
    return {table};
}

// Loaded once; callers that come meanwhile wait for it. Never destroyed, so that the destructors
// of other statics may still call in.
// The table once loaded, for a signal handler, which must not load it nor wait for its load.
std::atomic<const module::Table*> gLoadedTable{nullptr};

const Loaded& loaded() {
    static const Loaded* result = [] {
        const Loaded* r = new Loaded(load());
        gLoadedTable.store(r->table, std::memory_order_release);
        return r;
    }();
    return *result;
}

Status unavailable(ErrorKind kind) {
    return Status::error(int32_t(kind), "cannot load the image library: " + loaded().error);
}

} // namespace

Status loadLibrary() {
    return loaded().table != nullptr ? Status::success() : unavailable(ErrorKind::Unreadable);
}

Result<Layer> readImage(const std::string& path, const minihost::Limits& limits,
                        const ReadOptions& options) {
    const module::Table* t = loaded().table;
    return t != nullptr ? t->readImage(path, limits, options)
                        : Result<Layer>(unavailable(ErrorKind::Unreadable));
}

Result<Layer> decodeImage(std::span<const uint8_t> bytes, const minihost::Limits& limits) {
    const module::Table* t = loaded().table;
    return t != nullptr ? t->decodeImage(bytes, limits)
                        : Result<Layer>(unavailable(ErrorKind::Unreadable));
}

Result<ImageSize> imageSize(std::span<const uint8_t> bytes, const minihost::Limits& limits) {
    const module::Table* t = loaded().table;
    return t != nullptr ? t->imageSize(bytes, limits)
                        : Result<ImageSize>(unavailable(ErrorKind::Unreadable));
}

Result<ImageSize> readImageSize(const std::string& path, const minihost::Limits& limits) {
    const module::Table* t = loaded().table;
    return t != nullptr ? t->readImageSize(path, limits)
                        : Result<ImageSize>(unavailable(ErrorKind::Unreadable));
}

std::span<const std::string_view> readableFormats() {
    const module::Table* t = loaded().table;
    return t != nullptr ? t->readableFormats() : std::span<const std::string_view>();
}

uint64_t metadataBudget(const minihost::Limits& limits) {
    const module::Table* t = loaded().table;
    return t != nullptr ? t->metadataBudget(limits) : 0;
}

// Metadata comes only from a read, so the module is loaded when there is any.
std::string metadataValue(const Metadata& metadata, std::string_view name) {
    return loaded().table->metadataValue(metadata, name);
}

void setThreads(int32_t threads) {
    if (const module::Table* t = loaded().table) {
        t->setThreads(threads);
    }
}

bool canWrite(const std::string& path) {
    const module::Table* t = loaded().table;
    return t != nullptr && t->canWrite(path);
}

std::span<const std::string_view> writableExtensions() {
    const module::Table* t = loaded().table;
    return t != nullptr ? t->writableExtensions() : std::span<const std::string_view>();
}

bool keepsAlpha(const std::string& path) {
    const module::Table* t = loaded().table;
    return t != nullptr && t->keepsAlpha(path);
}

int removeLeftovers(const std::string& path) {
    const module::Table* t = loaded().table;
    return t != nullptr ? t->removeLeftovers(path) : 0;
}

// No table means no write under way, so nothing to remove.
void discardTemporaries() noexcept {
    if (const module::Table* t = gLoadedTable.load(std::memory_order_acquire)) {
        t->discardTemporaries();
    }
}

Status writeImage(const std::string& path, const minihost::Image& image,
                  const WriteOptions& options) {
    const module::Table* t = loaded().table;
    return t != nullptr ? t->writeImage(path, image, options) : unavailable(ErrorKind::WriteFailed);
}

Result<std::vector<uint8_t>> encodeImage(const minihost::Image& image, std::string_view extension,
                                         const WriteOptions& options) {
    const module::Table* t = loaded().table;
    return t != nullptr ? t->encodeImage(image, extension, options)
                        : Result<std::vector<uint8_t>>(unavailable(ErrorKind::WriteFailed));
}

std::vector<FormatInfo> formatTable() {
    const module::Table* t = loaded().table;
    return t != nullptr ? t->formatTable() : std::vector<FormatInfo>();
}

} // namespace obs::imageio
