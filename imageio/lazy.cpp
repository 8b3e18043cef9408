// imageio's API in every program that links it: each call forwards to the implementation in the
// module, which the first of them loads.
#include <dlfcn.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "atomic_file.h"
#include "exr_output.h"
#include "exr_reader.h"
#include "failures.h"
#include "file_commit.h"
#include "format_table.h"
#include "jpeg_output.h"
#include "jpeg_reader.h"
#include "minihost/imaging/thread_pool.h"
#include "png_output.h"
#include "png_reader.h"
#include "prescan.h"
#include "tiff_output.h"
#include "tiff_reader.h"

#include "minihost/parts.h"
#include "module.h"

namespace obs::imageio {
namespace {

namespace fs = std::filesystem;
using minihost::Result;
using minihost::Status;

// The module's minihost references bind to this program's minihost (module.h): naming one of
// Image's functions links them all in, even into a program that makes no image itself.
[[gnu::used]] const auto kImageCode = &minihost::Image::create;
// The same of the temporaries' table and the file size limit's count, which the module's
// writers share with ours.
[[gnu::used]] const auto kTemporaries = &discardLiveTemporaries;
[[gnu::used]] const auto kLimitHits = &fileSizeLimitHits;
[[gnu::used]] const auto kAtomicFileDone = &AtomicFile::commit;

struct Loaded {
    const module::Table* table = nullptr;
    std::string error{}; // why there is none
};

// A program that is never installed (a test, a benchmark) may name the module its build made,
// with OBS_IMAGEIO_BUILD_MODULE (imageio/CMakeLists.txt); an installed one has no such name.
extern "C" [[gnu::weak]] const char* const obs_imageio_build_module;

// What a missing module's message adds: where to get it (imageio/CMakeLists.txt).
#ifdef OBS_IMAGEIO_MODULE_HINT
constexpr std::string_view kModuleHint = "; " OBS_IMAGEIO_MODULE_HINT;
#else
constexpr std::string_view kModuleHint = "";
#endif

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
                                               " ($OBSCURANDELLE_IMAGEIO names another)" +
                                               std::string(kModuleHint));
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
// setThreads' count, applied to the module when it loads.
std::atomic<int32_t> gThreads{0};

const Loaded& loaded() {
    static const Loaded* result = [] {
        const Loaded* r = new Loaded(load());
        if (r->table != nullptr && gThreads.load() > 0) {
            r->table->setThreads(gThreads.load());
        }
        gLoadedTable.store(r->table, std::memory_order_release);
        return r;
    }();
    return *result;
}

Status unavailable(ErrorKind kind) {
    return Status::error(int32_t(kind), "cannot load the image library: " + loaded().error);
}

const module::Table* table() {
    return loaded().table;
}

} // namespace

namespace detail {
minihost::imaging::ThreadPool& writerPool() {
    using minihost::imaging::ThreadPool;
    static const std::unique_ptr<ThreadPool> workers = startPool(gThreads.load());
    return *workers;
}
} // namespace detail

namespace {

using namespace detail;

// A file open for reading, read at offsets.
class FileSource final : public Source {
public:
    explicit FileSource(int fd) : fd_(fd) {
        struct stat st {};
        size_ = ::fstat(fd, &st) == 0 ? uint64_t(st.st_size) : 0;
    }
    ~FileSource() override { ::close(fd_); }
    size_t pread(void* into, size_t size, int64_t offset) override {
        return preadFully(fd_, into, size, offset);
    }
    uint64_t size() const override { return size_; }

private:
    int fd_;
    uint64_t size_ = 0;
};

class MemorySource final : public Source {
public:
    explicit MemorySource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    size_t pread(void* into, size_t size, int64_t offset) override {
        if (size == 0 || offset < 0 || uint64_t(offset) >= bytes_.size()) {
            return 0; // an empty read may come with no buffer
        }
        const size_t n = std::min(size, bytes_.size() - size_t(offset));
        std::memcpy(into, bytes_.data() + offset, n);
        return n;
    }
    uint64_t size() const override { return bytes_.size(); }

private:
    std::span<const uint8_t> bytes_;
};

// The file at `path` opened for reading, once it is known to be a regular file.
Result<std::unique_ptr<FileSource>> openFile(const std::string& path) {
    if (Status e = regularFile(path); !e.ok()) {
        return e;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return fail(ErrorKind::Unreadable, path + ": cannot be opened: " + std::strerror(errno));
    }
    return std::make_unique<FileSource>(fd);
}

// What the first bytes say: the format, or why nothing is read; null with success for one we
// read. Formats we do not read are refused here, without the module.
Result<const ReadFormat*> recognise(Source& source, const std::string& name) {
    uint8_t head[kHeadBytes] = {};
    const size_t got = source.pread(head, sizeof head, 0);
    if (source.size() == 0) {
        return fail(ErrorKind::Corrupt, name + ": truncated or corrupt: the file is empty");
    }
    const ReadFormat* format = formatOf({head, got});
    if (!format) {
        return fail(ErrorKind::Unreadable, name + ": not an image format we read (we read " +
                                               readableTitles() + ", told by their content)");
    }
    return format;
}

bool isPng(const ReadFormat* format) {
    return format->name == "png";
}

bool isExr(const ReadFormat* format) {
    return format->name == "openexr";
}

bool isTiff(const ReadFormat* format) {
    return format->name == "tiff";
}

bool isJpeg(const ReadFormat* format) {
    return format->name == "jpeg";
}

bool ownReader(const ReadFormat* format) {
    return isPng(format) || isExr(format) || isTiff(format) || isJpeg(format);
}

// The format of `source` once the walk has passed its headers, when our own reader takes it;
// `declined` when the module is to.
Result<const ReadFormat*> ownFormat(Source& source, const std::string& name,
                                    const minihost::Limits& limits, bool& declined) {
    declined = true;
    auto format = recognise(source, name);
    if (!format) {
        declined = false;
        return format.status();
    }
    if (!ownReader(*format)) {
        return fail(ErrorKind::Unreadable, name);
    }
    declined = false;
    if (Status e = prescan(**format, source, name, limits); !e.ok()) {
        return e;
    }
    return format;
}

// The layer from `source` when our own reader takes it; `declined` when the module is to.
Result<Layer> readOwn(Source& source, const std::string& name, const minihost::Limits& limits,
                      const ReadOptions& options, bool& declined) {
    auto format = ownFormat(source, name, limits, declined);
    if (!format) {
        return format.status();
    }
    if (isExr(*format)) {
        return readExr(source, name, limits, options, declined);
    }
    if (isJpeg(*format)) {
        return readJpeg(source, name, limits, options, declined);
    }
    return isTiff(*format) ? readTiff(source, name, limits, options, declined)
                           : readPng(source, name, limits, options, declined);
}

// The sides of a PNG's header, an OpenEXR's data window, a TIFF's first image or a JPEG's frame,
// once the walk has passed them.
Result<ImageSize> ownSize(Source& source, const std::string& name, const minihost::Limits& limits,
                          bool& declined) {
    auto format = ownFormat(source, name, limits, declined);
    if (!format) {
        return format.status();
    }
    if (isExr(*format)) {
        return exrSize(source, name, limits);
    }
    if (isTiff(*format)) {
        return tiffSize(source, name, limits);
    }
    if (isJpeg(*format)) {
        return jpegSize(source, name, limits);
    }
    uint8_t ihdr[8];
    source.pread(ihdr, sizeof ihdr, 16);
    auto be = [](const uint8_t* p) {
        return int32_t(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]);
    };
    return ImageSize{be(ihdr), be(ihdr + 4)};
}

std::string extensionOf(const std::string& path) {
    std::string ext = fs::path(path).extension().string();
    return ext.empty() ? ext : lower(std::string_view(ext).substr(1));
}

} // namespace

Status loadLibrary() {
    return Status::success(); // the formats' own libraries are linked in; the module loads on use
}

Result<Layer> readImage(const std::string& path, const minihost::Limits& limits,
                        const ReadOptions& options) {
    bool declined = false;
    if (auto file = openFile(path); !file) {
        return file.status();
    } else if (auto own = readOwn(**file, path, limits, options, declined); !declined) {
        return own;
    }
    const module::Table* t = table();
    return t != nullptr ? t->readImage(path, limits, options)
                        : Result<Layer>(unavailable(ErrorKind::Unreadable));
}

Result<Layer> decodeImage(std::span<const uint8_t> bytes, const minihost::Limits& limits) {
    if (bytes.empty()) {
        return fail(ErrorKind::Corrupt, "upload: truncated or corrupt: no bytes");
    }
    bool declined = false;
    MemorySource memory(bytes);
    if (auto own = readOwn(memory, "upload", limits, {}, declined); !declined) {
        return own;
    }
    const module::Table* t = table();
    return t != nullptr ? t->decodeImage(bytes, limits)
                        : Result<Layer>(unavailable(ErrorKind::Unreadable));
}

Result<ImageSize> imageSize(std::span<const uint8_t> bytes, const minihost::Limits& limits) {
    bool declined = false;
    MemorySource memory(bytes);
    if (auto own = ownSize(memory, "upload", limits, declined); !declined) {
        return own;
    }
    const module::Table* t = table();
    return t != nullptr ? t->imageSize(bytes, limits)
                        : Result<ImageSize>(unavailable(ErrorKind::Unreadable));
}

Result<ImageSize> readImageSize(const std::string& path, const minihost::Limits& limits) {
    bool declined = false;
    if (auto file = openFile(path); !file) {
        return file.status();
    } else if (auto own = ownSize(**file, path, limits, declined); !declined) {
        return own;
    }
    const module::Table* t = table();
    return t != nullptr ? t->readImageSize(path, limits)
                        : Result<ImageSize>(unavailable(ErrorKind::Unreadable));
}

std::span<const std::string_view> readableFormats() {
    static constexpr std::string_view names[] = {"png", "jpeg", "tiff", "openexr"};
    return names;
}

void setThreads(int32_t threads) {
    gThreads.store(std::max(threads, 0));
    if (const module::Table* t = gLoadedTable.load(std::memory_order_acquire)) {
        t->setThreads(threads);
    }
}

bool canWrite(const std::string& path) {
    return writerFor(extensionOf(path)) != nullptr;
}

Status writerAvailable(const std::string& path) {
    const FormatDescription* f = writerFor(extensionOf(path));
    if (f == nullptr || f->ownWriter || table() != nullptr) {
        return Status::success();
    }
    std::string ext = extensionOf(path);
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return char(std::toupper(c)); });
    return fail(ErrorKind::WriteFailed, path + ": " + ext +
                                            " files are written through the image module: "
                                            "cannot load the image library: " +
                                            loaded().error);
}

std::span<const std::string_view> writableExtensions() {
    static const std::vector<std::string_view> all = [] {
        std::vector<std::string_view> out;
        for (const FormatDescription& f : formatDescriptions()) {
            out.insert(out.end(), f.written.begin(), f.written.end());
        }
        return out;
    }();
    return all;
}

bool keepsAlpha(const std::string& path) {
    const FormatDescription* f = writerFor(extensionOf(path));
    return f != nullptr && f->alpha;
}

int removeLeftovers(const std::string& path) {
    return AtomicFile::removeLeftovers(path);
}

void discardTemporaries() noexcept {
    discardLiveTemporaries(); // the module's writes are listed in the same table
}

Status writeImage(const std::string& path, const minihost::Image& image,
                  const WriteOptions& options) {
    if (image.empty()) {
        return fail(ErrorKind::WriteFailed, path + ": nothing to write");
    }
    const FormatDescription* f = writerFor(extensionOf(path));
    if (f == nullptr) {
        return fail(ErrorKind::WriteFailed, path +
                                                ": no image format is known for the extension \"" +
                                                fs::path(path).extension().string() + "\"");
    }
    if (f->name == "png" && pngWrites(options)) {
        return writePngFile(path, image, options, writerPool());
    }
    if (f->name == "openexr" && exrWrites(options)) {
        return writeExrFile(path, image, options, writerPool());
    }
    if (f->name == "tiff" && tiffWrites(options)) {
        return writeTiffFile(path, image, options, writerPool());
    }
    if (f->name == "jpeg" && jpegWrites(options)) {
        return writeJpegFile(path, image, options);
    }
    const module::Table* t = table();
    return t != nullptr ? t->writeImage(path, image, options) : unavailable(ErrorKind::WriteFailed);
}

Result<std::vector<uint8_t>> encodeImage(const minihost::Image& image, std::string_view extension,
                                         const WriteOptions& options) {
    if (!image.empty() && lower(extension) == "png" && pngWrites(options)) {
        return encodePngBytes(image, options, writerPool());
    }
    if (!image.empty() && lower(extension) == "exr" && exrWrites(options)) {
        return encodeExrBytes(image, options, writerPool());
    }
    const std::string ext = lower(extension);
    if (!image.empty() && (ext == "tif" || ext == "tiff") && tiffWrites(options)) {
        return encodeTiffBytes(image, options, writerPool());
    }
    if (!image.empty() && (ext == "jpg" || ext == "jpeg") && jpegWrites(options)) {
        return encodeJpegBytes(image, options);
    }
    const module::Table* t = table();
    return t != nullptr ? t->encodeImage(image, extension, options)
                        : Result<std::vector<uint8_t>>(unavailable(ErrorKind::WriteFailed));
}

std::vector<FormatInfo> formatTable() {
    std::vector<FormatInfo> out;
    for (const FormatDescription& f : formatDescriptions()) {
        FormatInfo info{std::string(f.name),
                        {f.extensions.begin(), f.extensions.end()},
                        f.reads,
                        true,
                        f.alpha,
                        std::string(f.depths)};
        out.push_back(std::move(info));
    }
    std::sort(out.begin(), out.end(),
              [](const FormatInfo& a, const FormatInfo& b) { return a.name < b.name; });
    return out;
}

} // namespace obs::imageio
