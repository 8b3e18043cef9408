// The image module's own reader and writer, called directly: what the program did with a format
// before it moved to the format's own library, to judge the new reader and writer by.
#pragma once

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "imageio/imageio.h"
#include "module.h"

extern "C" const char* const obs_imageio_build_module;

namespace obs::test {

// The seed files of the image fuzz target whose names start with `prefix` ("tiff_").
inline std::vector<std::string> seedFiles(const std::string& corpus, const std::string& prefix) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        if (entry.path().filename().string().rfind(prefix, 0) == 0) {
            files.push_back(entry.path().string());
        }
    }
    return files;
}

inline const imageio::module::Table& imageModule() {
    static const imageio::module::Table* table = [] {
        void* handle = ::dlopen(obs_imageio_build_module, RTLD_NOW | RTLD_LOCAL);
        auto entry = handle ? reinterpret_cast<imageio::module::EntryPoint>(
                                  ::dlsym(handle, imageio::module::kEntryPoint))
                            : nullptr;
        return entry ? entry() : nullptr;
    }();
    if (table == nullptr) {
        ADD_FAILURE() << "the image module " << obs_imageio_build_module << " does not load";
        std::abort();
    }
    return *table;
}

// The same layer, as the module read it: every pixel, the position, depth and colour space.
inline void expectSameLayer(const imageio::Layer& ours, const imageio::Layer& module,
                            const std::string& what, int tolerance) {
    EXPECT_EQ(ours.format, module.format) << what;
    EXPECT_EQ(ours.offsetX, module.offsetX) << what;
    EXPECT_EQ(ours.offsetY, module.offsetY) << what;
    EXPECT_EQ(ours.depth, module.depth) << what;
    EXPECT_EQ(ours.colorspace, module.colorspace) << what;
    EXPECT_EQ(ours.converted, module.converted) << what;
    ASSERT_EQ(ours.image.width(), module.image.width()) << what;
    ASSERT_EQ(ours.image.height(), module.image.height()) << what;
    int worst = 0;
    for (int y = 0; y < ours.image.height(); ++y) {
        for (int x = 0; x < ours.image.width(); ++x) {
            const Pixel8 a = ours.image.at(x, y), b = module.image.at(x, y);
            worst = std::max({worst, std::abs(a.alpha - b.alpha), std::abs(a.red - b.red),
                              std::abs(a.green - b.green), std::abs(a.blue - b.blue)});
        }
    }
    EXPECT_LE(worst, tolerance) << what;
}

// `path` read with our reader and the module's, in the file's own space and in linear: the layers
// alike (exact in sRGB, within a code converted), and `more(ours, theirs, what)` for what the
// caller compares beside them.
template <typename More> void expectReadsAsTheModule(const std::string& path, More more) {
    for (const std::string space : {"", "linear"}) {
        auto ours = imageio::readImage(path, {}, {.colorspace = space});
        auto theirs = imageModule().readImage(path, {}, {.colorspace = space});
        ASSERT_TRUE(ours.ok()) << path << ": " << ours.status().message;
        ASSERT_TRUE(theirs.ok()) << path << ": " << theirs.status().message;
        expectSameLayer(*ours, *theirs, path + " " + space, space.empty() ? 0 : 1);
        more(*ours, *theirs, path + " " + space);
    }
}

// Asked to stop, the reader of `path` stops before its first rows.
inline void expectStopsBeforeItsRows(const std::string& path) {
    std::atomic<bool> stop{true};
    const auto stopped = imageio::readImage(path, {}, {.cancel = &stop});
    EXPECT_EQ(imageio::errorKind(stopped.status()), imageio::ErrorKind::Cancelled)
        << path << ": " << stopped.status().message;
}

} // namespace obs::test
