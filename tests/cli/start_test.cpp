// The image library is loaded by the commands that touch image files and by no other: the loader's
// own account of the files it opened (LD_DEBUG=files) says which did, and a module that cannot be
// loaded leaves the others working while the file commands fail with its reason.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "files_and_runs.h"
#include "imageio/imageio.h"
#include "layers.h"

namespace {

using Outcome = obs::test::Run;
using obs::test::run;
using obs::test::TempDir;

const std::string kCli = OBS_CLI;
const std::string kModule = OBS_IMAGEIO_MODULE_FILE;
const std::string kEffect = OBS_EFFECT_FILE;
const std::string kMissing = "/nonexistent/libobs_imageio_oiio.so";

// Runs the command with the loader's account of the files it opens written under `dir` (one
// file a process, the checker's own processes included); true when any opened the image library.
bool loadsImageLibrary(const std::vector<std::string>& args, Outcome& r) {
    TempDir dir;
    r = run(kCli, args, {"LD_DEBUG=files", "LD_DEBUG_OUTPUT=" + dir.file("ld")});
    bool loaded = false;
    size_t accounts = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        const auto bytes = obs::test::readBytes(entry.path().string());
        const std::string text(bytes.begin(), bytes.end());
        loaded = loaded || text.find("libOpenImageIO") != std::string::npos ||
                 text.find("libobs_imageio_oiio") != std::string::npos;
        ++accounts;
    }
    EXPECT_GT(accounts, 0u) << "no account of the loader";
    return loaded;
}

// Commands that read or write no image file.
const std::vector<std::vector<std::string>> kWithoutFiles = {
    {"about"},
    {"params"},
    {"--help"},
    {"help", "render"},
    {"render", "--help"},
    {"--version"},
    {"check", "--list"},
    {"formats", "--help"},
    {"farm", "--help"},
    {"preview", "--help"},
};

std::string joined(const std::vector<std::string>& args) {
    std::string s;
    for (const auto& a : args) {
        s += (s.empty() ? "" : " ") + a;
    }
    return s;
}

TEST(LazyImageLibrary, OnlyCommandsThatTouchImageFilesLoadIt) {
    std::vector<std::vector<std::string>> commands = kWithoutFiles;
    commands.push_back({"check", kEffect}); // the whole battery: the checker reads no image
    for (const auto& args : commands) {
        Outcome r;
        EXPECT_FALSE(loadsImageLibrary(args, r)) << joined(args);
        EXPECT_EQ(r.exitCode, 0) << joined(args) << ": " << r.err;
        EXPECT_FALSE(r.out.empty()) << joined(args);
    }
    // The four formats are read and written without it; the same account shows it for a format
    // the module still writes, so its absence means something.
    TempDir dir;
    const std::string in = dir.file("in.png");
    const auto layer = obs::test::box(16, 16, 4, 4, 12, 12, Pixel8{255, 255, 255, 255});
    ASSERT_TRUE(obs::imageio::writeImage(in, layer).ok());
    Outcome r;
    EXPECT_FALSE(loadsImageLibrary({"render", in, "-o", dir.file("out.png")}, r));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Nor OpenEXR, either way.
    EXPECT_FALSE(loadsImageLibrary({"render", in, "-o", dir.file("out.exr")}, r));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(loadsImageLibrary({"render", dir.file("out.exr"), "-o", dir.file("back.png")}, r));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(loadsImageLibrary({"render", in, "-o", dir.file("out.tif")}, r));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(loadsImageLibrary(
        {"render", dir.file("out.tif"), "-o", dir.file("out.jpg"), "--background", "white"}, r));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(loadsImageLibrary({"render", dir.file("out.jpg"), "-o", dir.file("j.png")}, r));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(loadsImageLibrary({"render", in, "-o", dir.file("out.tga")}, r));
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST(LazyImageLibrary, AnUnloadableModuleStopsOnlyTheFileCommands) {
    TempDir dir;
    const std::string in = dir.file("in.png");
    const auto layer = obs::test::box(16, 16, 4, 4, 12, 12, Pixel8{255, 255, 255, 255});
    ASSERT_TRUE(obs::imageio::writeImage(in, layer).ok());

    for (const auto& args : kWithoutFiles) {
        const Outcome r = run(kCli, args, {"OBSCURANDELLE_IMAGEIO=" + kMissing});
        EXPECT_EQ(r.exitCode, 0) << joined(args) << ": " << r.err;
    }
    // formats lists what this installation writes: not the exotic writers, and says why.
    const Outcome listed = run(kCli, {"formats"}, {"OBSCURANDELLE_IMAGEIO=" + kMissing});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_NE(listed.out.find("targa       -     no*"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("png         yes   yes"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("written through the image module: cannot load the image library: " +
                              kMissing),
              std::string::npos)
        << listed.out;
    struct Case {
        std::string module; // what $OBSCURANDELLE_IMAGEIO names
        std::vector<std::string> args;
        std::string why; // in the message after "cannot load the image library: "
    };
    const std::string out = dir.file("out.tga");
    const std::vector<Case> cases = {
        {kMissing, {"render", in, "-o", out}, kMissing},
        // A loadable library that is not the module: refused before anything of it is called.
        {kEffect, {"render", in, "-o", out}, kEffect + " is not the image module of this build"},
    };
    for (const Case& c : cases) {
        const Outcome r = run(kCli, c.args, {"OBSCURANDELLE_IMAGEIO=" + c.module});
        EXPECT_EQ(r.exitCode, 3) << joined(c.args) << ": " << r.err;
        EXPECT_NE(r.err.find("cannot load the image library: " + c.why), std::string::npos)
            << joined(c.args) << ": " << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    }
    EXPECT_EQ(dir.count(), 1u) << "only the input: nothing was written";
}

// A TIFF of one 64-bit floating-point grey sample (0.5), which only the module reads.
std::vector<uint8_t> doubleTiff() {
    struct Entry {
        uint16_t tag, type; // 3: SHORT, 4: LONG
        uint32_t value;
    };
    constexpr uint32_t kPixels = 8 + 2 + 10 * 12 + 4;
    constexpr Entry kEntries[] = {{256, 3, 1}, {257, 3, 1},       {258, 3, 64}, {259, 3, 1},
                                  {262, 3, 1}, {273, 4, kPixels}, {277, 3, 1},  {278, 3, 1},
                                  {279, 3, 8}, {339, 3, 3}};
    std::vector<uint8_t> b = {'I', 'I', 42, 0, 8, 0, 0, 0, 10, 0};
    auto put = [&](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            b.push_back(uint8_t(v >> (8 * i)));
        }
    };
    for (const Entry& e : kEntries) {
        put(e.tag, 2);
        put(e.type, 2);
        put(1, 4); // one value, in the entry itself
        put(e.value, 4);
    }
    b.insert(b.end(), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xE0, 0x3F});
    return b;
}

// Every call without the module, with the failure it gives; true when each is the one it should be.
bool failsWithoutModule() {
    namespace io = obs::imageio;
    TempDir dir, inputs;
    const auto image = obs::test::filled(4, 4, Pixel8{255, 1, 2, 3});
    // Samples of 64-bit floats are left to the module, as are the exotic writers.
    const std::string leftOver = inputs.file("double.tif");
    obs::test::writeBytes(leftOver, doubleTiff());
    const auto read = io::readImage(leftOver);
    const auto decoded = io::decodeImage(doubleTiff());
    const auto written = io::writeImage(dir.file("out.tga"), image);
    const auto encoded = io::encodeImage(image, "tga");
    std::fprintf(stderr, "%s|%s|%s|%s\n", read.status().message.c_str(),
                 decoded.status().message.c_str(), written.message.c_str(),
                 encoded.status().message.c_str());
    return !read.ok() && io::errorKind(read.status()) == io::ErrorKind::Unreadable &&
           !decoded.ok() && io::errorKind(decoded.status()) == io::ErrorKind::Unreadable &&
           io::errorKind(written) == io::ErrorKind::WriteFailed && !encoded.ok() &&
           io::errorKind(encoded.status()) == io::ErrorKind::WriteFailed &&
           // The four formats and the format table need no module.
           io::loadLibrary().ok() && io::canWrite("x.png") && !io::formatTable().empty() &&
           io::encodeImage(image, "png").ok() && io::encodeImage(image, "exr").ok() &&
           io::encodeImage(image, "tif").ok() &&
           io::encodeImage(image, "jpg", {.background = Pixel8{255, 0, 0, 0}}).ok() &&
           dir.count() == 0;
}

// In a process of its own, so that the module is first looked for there.
TEST(LazyImageLibraryDeathTest, ReadsFailUnreadableAndWritesWriteFailed) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::setenv("OBSCURANDELLE_IMAGEIO", kMissing.c_str(), 1);
            std::_Exit(failsWithoutModule() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0),
        "(cannot load the image library: /nonexistent/libobs_imageio_oiio.so: [^|]*\\|){3}");
}

// First calls from several threads at once: one load, every call served.
TEST(LazyImageLibrary, FirstCallsFromManyThreadsShareOneLoad) {
    const auto image = obs::test::box(8, 8, 2, 2, 6, 6, Pixel8{255, 10, 20, 30});
    std::vector<int> ok(4, 0);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < ok.size(); ++i) {
        threads.emplace_back([&, i] {
            auto png = obs::imageio::encodeImage(image, "png");
            if (png) {
                auto back = obs::imageio::decodeImage(*png);
                ok[i] = back && back->image.samePixels(image);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(ok, std::vector<int>(ok.size(), 1));
}

// The files the loader opened for a run of `program` (LD_DEBUG=files), one process's account
// after another.
std::string filesOpened(const std::string& program, const std::vector<std::string>& args,
                        Outcome& r, std::vector<std::string> env = {}) {
    TempDir dir;
    env.insert(env.end(), {"LD_DEBUG=files", "LD_DEBUG_OUTPUT=" + dir.file("ld")});
    r = run(program, args, env);
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        const auto bytes = obs::test::readBytes(entry.path().string());
        text.append(bytes.begin(), bytes.end());
    }
    return text;
}

// The build folder: the command sits in its cli/.
std::string buildFolder() {
    return std::filesystem::path(kCli).parent_path().parent_path().string();
}

// A program that is copied or installed finds its parts beside itself only: no path of the build
// tree is compiled into what is installed, for anyone who could recreate that path to supply
// the code it opens.
TEST(Parts, NoBuildPathIsCompiledIntoWhatIsInstalled) {
    const std::string decoder =
        (std::filesystem::path(kCli).parent_path() / "obscurandelle-decode").string();
    for (const std::string& file : {kCli, decoder}) {
        // Debug sections name the folder the objects were compiled in: a debugger's data, not a
        // path the program opens, and an installed program goes without them.
        TempDir dir;
        const std::string stripped = dir.file("stripped");
        const Outcome s = run("/usr/bin/objcopy", {"--strip-debug", file, stripped});
        ASSERT_EQ(0, s.exitCode) << s.err;
        const auto bytes = obs::test::readBytes(stripped);
        ASSERT_FALSE(bytes.empty()) << file;
        const std::string text(bytes.begin(), bytes.end());
        // The sanitizers' metadata names the source of each global, generated ones in the build
        // tree among them: a name for their reports, never opened.
        for (size_t at = text.find(buildFolder()); at != std::string::npos;
             at = text.find(buildFolder(), at + 1)) {
            const std::string found = text.substr(at, text.find('\0', at) - at);
            const bool sourceName = found.ends_with(".cpp") || found.ends_with(".h");
            EXPECT_TRUE(sourceName) << file << " holds the build folder's path: " << found;
        }
    }
}

TEST(Parts, AnInstalledCopyUsesItsOwnParts) {
    namespace fs = std::filesystem;
    ::unsetenv("OBSCURANDELLE_EFFECT");
    ::unsetenv("OBSCURANDELLE_IMAGEIO");
    TempDir prefix;
    fs::create_directories(prefix.path() / "bin");
    fs::create_directories(prefix.path() / "lib/obscurandelle");
    const fs::path cli = prefix.path() / "bin/obscurandelle",
                   parts = prefix.path() / "lib/obscurandelle";
    fs::copy_file(kCli, cli);
    fs::copy_file(kEffect, parts / "libObscurandelle.so");
    fs::copy_file(kModule, parts / "libobs_imageio_oiio.so");
    fs::copy_file(fs::path(kCli).parent_path() / "obscurandelle-decode",
                  parts / "obscurandelle-decode");

    Outcome r;
    const std::string about = filesOpened(cli.string(), {"about"}, r);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(r.out.empty());
    EXPECT_NE(about.find((parts / "libObscurandelle.so").string()), std::string::npos) << about;

    const std::string in = prefix.file("in.png"), out = prefix.file("out.png");
    const auto layer = obs::test::box(64, 64, 16, 16, 48, 48, Pixel8{255, 255, 255, 255});
    ASSERT_TRUE(obs::imageio::writeImage(in, layer).ok());
    const std::string render =
        filesOpened(cli.string(), {"render", in, "-o", prefix.file("out.tga")}, r);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_GT(fs::file_size(prefix.file("out.tga")), 64u * 64u);
    EXPECT_NE(render.find((parts / "libobs_imageio_oiio.so").string()), std::string::npos)
        << render;
    EXPECT_EQ((about + render).find(buildFolder()), std::string::npos)
        << "a file of the build tree was opened";
}

// A copy with nothing beside it says where it looked, and opens nothing of the build tree
// beside what it is told to.
TEST(Parts, ACopyWithoutItsPartsSaysWhereItLooked) {
    namespace fs = std::filesystem;
    ::unsetenv("OBSCURANDELLE_EFFECT");
    ::unsetenv("OBSCURANDELLE_IMAGEIO");
    TempDir dir;
    const fs::path cli = dir.path() / "obscurandelle";
    fs::copy_file(kCli, cli);
    const std::string in = dir.file("in.png");
    ASSERT_TRUE(obs::imageio::writeImage(in, obs::test::filled(8, 8, Pixel8{255, 1, 2, 3})).ok());

    Outcome r;
    const std::string about = filesOpened(cli.string(), {"about"}, r);
    EXPECT_EQ(r.exitCode, 4) << r.err;
    EXPECT_NE(r.err.find("cannot load the effect library " + dir.file("libObscurandelle.so")),
              std::string::npos)
        << r.err;
    const std::string render = filesOpened(
        cli.string(), {"render", in, "-o", dir.file("out.tga"), "--effect", kEffect}, r);
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_NE(r.err.find("cannot load the image library: no libobs_imageio_oiio.so at " +
                         dir.file("libobs_imageio_oiio.so") +
                         " ($OBSCURANDELLE_IMAGEIO names another)"),
              std::string::npos)
        << r.err;
    std::string opened = about + render;
    for (size_t at; (at = opened.find(kEffect)) != std::string::npos;) {
        opened.erase(at, kEffect.size());
    }
    EXPECT_EQ(opened.find(buildFolder()), std::string::npos)
        << "a file of the build tree was opened: " << opened;
}

// The symbols of a program's dynamic table, defined or undefined.
std::set<std::string> dynamicSymbols(const std::string& file, bool defined) {
    std::set<std::string> names;
    const std::string cmd = "nm -D --format=posix " +
                            std::string(defined ? "--defined-only " : "--undefined-only ") + file;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return names;
    }
    char line[4096];
    while (std::fgets(line, sizeof line, p) != nullptr) {
        std::string name(line);
        name = name.substr(0, name.find(' '));
        names.insert(name.substr(0, name.find('@')));
    }
    ::pclose(p);
    return names;
}

// The module carries no minihost of its own (one image memory cache), binds what it uses of it to
// the program, and exports nothing the program or the effect could bind to by accident.
TEST(ImageModule, BindsMinihostToTheProgramAndExportsOnlyItsEntryPoint) {
    const auto exported = dynamicSymbols(kModule, true);
    ASSERT_FALSE(exported.empty()) << "nm -D " << kModule;
    EXPECT_EQ(exported, std::set<std::string>{"obs_imageio_module_v1"});

    const auto program = dynamicSymbols(kCli, true);
    size_t minihostUsed = 0;
    for (const std::string& s : dynamicSymbols(kModule, false)) {
        // minihost's, and the program's table of temporaries and its files' writers.
        if (s.rfind("_ZN3obs", 0) == 0) {
            EXPECT_TRUE(s.rfind("_ZN3obs8minihost", 0) == 0 ||
                        s.rfind("_ZN3obs7imageio10AtomicFile", 0) == 0 ||
                        s.rfind("_ZN3obs7imageio13CheckedWriter", 0) == 0 ||
                        s.rfind("_ZN3obs7imageio17fileSizeLimitHits", 0) == 0 ||
                        s.rfind("_ZN3obs7imageio22discardLiveTemporaries", 0) == 0)
                << s << " is not minihost's nor the program's files'";
            EXPECT_TRUE(program.count(s)) << s << " is not exported by " << kCli;
            ++minihostUsed;
        }
    }
    EXPECT_GT(minihostUsed, 0u) << "the module makes images, with the program's Image";

    // What the effect imports must come from the C library (or a sanitizer's runtime, whose
    // variables a sanitized program holds), never from the program's own code.
    const auto effectNeeds = dynamicSymbols(kEffect, false);
    ASSERT_FALSE(effectNeeds.empty());
    for (const std::string& s : effectNeeds) {
        const bool runtime = s.rfind("__asan_", 0) == 0 || s.rfind("__ubsan_", 0) == 0 ||
                             s.rfind("__tsan_", 0) == 0 || s.rfind("__sanitizer_", 0) == 0;
        EXPECT_TRUE(runtime || !program.count(s))
            << kCli << " exports " << s << ", which the effect imports";
    }
}

} // namespace
