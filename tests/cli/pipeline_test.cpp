// The built command in a compositing pipeline: colour spaces, depth, metadata, positions read
// by tools nobody here wrote (oiiotool, ImageMagick), outputs that must not lose data, signals,
// the clipping warning, and a scene-linear sequence end to end.
//
// The layer is 40x30, clear except an opaque square over pixels 10..19 on both axes. With the
// light at L and Projection Distance 50 %, the shadow at a layer point q comes from the layer
// point L + (q - L) / 2, so with the light at (0, 0) it covers layer pixels 20..38, away from it.
#include <gtest/gtest.h>

#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>
#include <OpenImageIO/imageio.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "files_and_runs.h"
#include "imageio/imageio.h"
#include "layers.h"

namespace {

namespace fs = std::filesystem;
using obs::test::run;
using obs::test::TempDir;

const std::string kCli = OBS_CLI;
const std::string kOiiotool = "/usr/bin/oiiotool";
const std::string kConvert = "/usr/bin/convert"; // Debian's ImageMagick, not a stand-in
const std::string kIdentify = "/usr/bin/identify";

#define NEED_TOOL(path)                                                                            \
    if (!fs::exists(path)) {                                                                       \
        GTEST_SKIP() << path << " is missing: run scripts/bootstrap.sh";                           \
    }

double srgbEncode(double v) {
    return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
}
double srgbDecode(double e) {
    return e <= 0.04045 ? e / 12.92 : std::pow((e + 0.055) / 1.055, 2.4);
}
// A linear value after the effect's 8-bit sRGB working encoding.
double throughEightBitSrgb(double v) {
    return srgbDecode(std::lround(std::clamp(srgbEncode(v), 0.0, 1.0) * 255) / 255.0);
}

// Writes float RGBA samples (straight) through OpenImageIO, as another program would, with
// the given attributes.
void writeFile(const std::string& path, int w, int h, const std::vector<float>& rgba,
               OIIO::TypeDesc type,
               const std::vector<std::pair<std::string, std::string>>& attributes = {}) {
    auto out = OIIO::ImageOutput::create(path);
    ASSERT_TRUE(out) << path;
    OIIO::ImageSpec spec(w, h, 4, type);
    spec.alpha_channel = 3;
    for (const auto& [k, v] : attributes) {
        spec.attribute(k, v);
    }
    std::vector<float> data = rgba;
    if (fs::path(path).extension() == ".exr") { // associated, as OpenEXR stores it
        for (size_t i = 0; i < data.size(); i += 4) {
            for (int c = 0; c < 3; ++c) {
                data[i + c] *= data[i + 3];
            }
        }
    } else {
        spec.attribute("oiio:UnassociatedAlpha", 1);
    }
    ASSERT_TRUE(out->open(path, spec)) << out->geterror();
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, data.data()));
    ASSERT_TRUE(out->close());
}

// The square layer of the header: `value` (linear for EXR, encoded otherwise) inside.
std::vector<float> squareSamples(float value, int w = 40, int h = 30) {
    std::vector<float> px(size_t(w) * h * 4, 0.0f);
    for (int y = 10; y < 20; ++y) {
        for (int x = 10; x < 20; ++x) {
            float* p = &px[(size_t(y) * w + x) * 4];
            p[0] = p[1] = p[2] = value;
            p[3] = 1;
        }
    }
    return px;
}

OIIO::ImageSpec specOf(const std::string& path) {
    auto in = OIIO::ImageInput::open(path);
    EXPECT_TRUE(in) << path << ": " << OIIO::geterror();
    return in ? in->spec() : OIIO::ImageSpec();
}

// RGBA at (x, y) in the file's own coordinates (the data window's), black and clear outside.
std::vector<float> pixelAt(OIIO::ImageBuf& buf, int x, int y) {
    std::vector<float> p(4, 0.0f);
    buf.getpixel(x, y, 0, p.data(), 4);
    return p;
}

// The colour of `path` after the effect: the layer alone (opacity 0) keeps the pixels.
TEST(FileColour, LinearFilesComeBackLinearWithTheLevelsOfTheWorkingEncoding) {
    TempDir dir;
    // A dark scene-linear ramp of 1024 steps from 0 to 0.05.
    constexpr int kSteps = 1024;
    std::vector<float> ramp(kSteps * 4);
    for (int i = 0; i < kSteps; ++i) {
        ramp[i * 4 + 0] = ramp[i * 4 + 1] = ramp[i * 4 + 2] = 0.05f * float(i) / (kSteps - 1);
        ramp[i * 4 + 3] = 1;
    }
    writeFile(dir.file("ramp.exr"), kSteps, 1, ramp, OIIO::TypeDesc::HALF);
    { // the samples as the file holds them, in half precision
        OIIO::ImageBuf src(dir.file("ramp.exr"));
        ASSERT_TRUE(src.read(0, 0, true, OIIO::TypeDesc::FLOAT));
        for (int i = 0; i < kSteps; ++i) {
            ramp[i * 4] = pixelAt(src, i, 0)[0];
        }
    }
    struct Case {
        std::string name;
        std::vector<std::string> args;
        bool linearOut;    // values come back scene-linear (else display-encoded codes / 255)
        bool readAsLinear; // the input is taken as scene-linear
    } cases[] = {
        {"metadata and depth", {}, true, true},
        {"sRGB output asked", {"--output-colorspace", "sRGB"}, false, true},
        {"input said to be sRGB", {"--input-colorspace", "sRGB"}, true, false},
    };
    for (const auto& c : cases) {
        const std::string out = dir.file("out.exr");
        // The effect's own output: the levels are those of its working encoding.
        std::vector<std::string> args = {"render", dir.file("ramp.exr"), "-o",    out, "--opacity",
                                         "0",      "--precision",        "effect"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = run(kCli, args);
        ASSERT_EQ(r.exitCode, 0) << c.name << ": " << r.err;
        EXPECT_EQ(r.err.find("converted from linear to sRGB") != std::string::npos, c.readAsLinear)
            << c.name << ": " << r.err;
        EXPECT_EQ(r.err.find("output converted from sRGB to linear") != std::string::npos,
                  c.linearOut)
            << c.name << ": " << r.err;
        const OIIO::ImageSpec spec = specOf(out);
        EXPECT_EQ(spec.format, OIIO::TypeDesc::HALF) << c.name;
        std::string tag = spec.get_string_attribute("oiio:ColorSpace");
        std::transform(tag.begin(), tag.end(), tag.begin(), ::tolower);
        if (c.linearOut) { // OpenImageIO's OpenEXR reader says "Linear" of every file
            EXPECT_EQ(tag, "linear") << c.name;
        }
        OIIO::ImageBuf buf(out);
        ASSERT_TRUE(buf.read(0, 0, true, OIIO::TypeDesc::FLOAT)) << buf.geterror();
        std::set<float> levels, wantLevels;
        for (int i = 0; i < kSteps; ++i) {
            const double v = ramp[i * 4];
            // An input taken as encoded is quantised as it stands; one taken as linear goes
            // through the sRGB encoding first.
            const double code = c.readAsLinear
                                    ? std::lround(std::clamp(srgbEncode(v), 0.0, 1.0) * 255)
                                    : std::lround(v * 255);
            const double encoded = code / 255.0;
            const double want = c.linearOut ? srgbDecode(encoded) : encoded;
            const float got = pixelAt(buf, i, 0)[0];
            EXPECT_NEAR(got, want, 2e-3 * want + 1e-5) << c.name << " at " << i;
            levels.insert(got);
            wantLevels.insert(float(code));
        }
        EXPECT_EQ(levels.size(), wantLevels.size()) << c.name;
    }
    // A colour space the config does not know is a usage error naming it.
    auto bad = run(kCli, {"render", dir.file("ramp.exr"), "-o", dir.file("x.exr"),
                          "--input-colorspace", "NoSuchSpace"});
    EXPECT_EQ(bad.exitCode, 2) << bad.err;
    EXPECT_NE(bad.err.find("NoSuchSpace"), std::string::npos) << bad.err;
    EXPECT_FALSE(fs::exists(dir.file("x.exr")));
}

TEST(FileDepth, OutputsKeepTheInputsDepthUnlessTold) {
    TempDir dir;
    writeFile(dir.file("deep.png"), 40, 30, squareSamples(0.5f), OIIO::TypeDesc::UINT16);
    writeFile(dir.file("flat.png"), 40, 30, squareSamples(0.5f), OIIO::TypeDesc::UINT8);
    writeFile(dir.file("lin.exr"), 40, 30, squareSamples(0.5f), OIIO::TypeDesc::HALF);
    writeFile(dir.file("deep.tif"), 40, 30, squareSamples(0.5f), OIIO::TypeDesc::UINT16);
    struct Case {
        std::string in, out;
        std::vector<std::string> args;
        OIIO::TypeDesc want;
    } cases[] = {
        {"deep.png", "a.png", {}, OIIO::TypeDesc::UINT16},
        {"deep.png", "b.tif", {}, OIIO::TypeDesc::UINT16},
        {"deep.tif", "c.tif", {}, OIIO::TypeDesc::UINT16},
        {"flat.png", "d.png", {}, OIIO::TypeDesc::UINT8},
        {"flat.png", "e.png", {"--depth", "16"}, OIIO::TypeDesc::UINT16},
        {"flat.png", "f.exr", {"--depth", "float"}, OIIO::TypeDesc::FLOAT},
        {"flat.png", "g.exr", {}, OIIO::TypeDesc::HALF},
        {"lin.exr", "h.exr", {}, OIIO::TypeDesc::HALF},
        {"lin.exr", "i.tif", {"--depth", "8"}, OIIO::TypeDesc::UINT8},
        {"lin.exr", "k.tif", {}, OIIO::TypeDesc::HALF},
        {"lin.exr", "l.tif", {"--depth", "float"}, OIIO::TypeDesc::FLOAT},
        {"deep.png", "j.png", {"--depth", "8"}, OIIO::TypeDesc::UINT8},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"render", dir.file(c.in), "-o", dir.file(c.out)};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = run(kCli, args);
        ASSERT_EQ(r.exitCode, 0) << c.in << " -> " << c.out << ": " << r.err;
        EXPECT_EQ(specOf(dir.file(c.out)).format.basetype, c.want.basetype)
            << c.in << " -> " << c.out;
        // The square's value survives at every depth: an input deeper than 8 bits keeps its own
        // in an output deeper than 8 bits, the others that of the 8-bit working encoding.
        OIIO::ImageBuf buf(dir.file(c.out));
        ASSERT_TRUE(buf.read(0, 0, true, OIIO::TypeDesc::FLOAT));
        const bool linIn = c.in == "lin.exr";
        const bool linOut = c.want == OIIO::TypeDesc::HALF || c.want == OIIO::TypeDesc::FLOAT;
        const bool own = c.in != "flat.png" && c.want != OIIO::TypeDesc::UINT8;
        const double value = linIn ? srgbEncode(0.5) : 0.5; // display-encoded
        const double encoded = own ? value : std::lround(value * 255) / 255.0;
        EXPECT_NEAR(pixelAt(buf, 15, 15)[0], linOut ? srgbDecode(encoded) : encoded,
                    own ? 1e-4 : 2e-3)
            << c.in << " -> " << c.out;
    }
    auto bad =
        run(kCli, {"render", dir.file("flat.png"), "-o", dir.file("x.png"), "--depth", "12"});
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_NE(bad.err.find("--depth"), std::string::npos) << bad.err;
}

TEST(FileMetadata, NamedFieldsAndSoftwareReachTheOutput) {
    TempDir dir;
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"Artist", "A. Painter"}, {"ImageDescription", "logo, final"}, {"Copyright", "(c) us"}};
    struct Case {
        std::string in, out;
    } cases[] = {{"in.png", "o1.png"},
                 {"in.tif", "o2.tif"},
                 {"in.exr", "o3.exr"},
                 {"in.png", "o4.exr"},
                 {"in.exr", "o5.tif"}};
    for (const char* in : {"in.png", "in.tif", "in.exr"}) {
        writeFile(dir.file(in), 40, 30, squareSamples(0.5f), OIIO::TypeDesc::UINT8, fields);
    }
    for (const auto& c : cases) {
        auto r = run(kCli, {"render", dir.file(c.in), "-o", dir.file(c.out)});
        ASSERT_EQ(r.exitCode, 0) << c.out << ": " << r.err;
        const OIIO::ImageSpec spec = specOf(dir.file(c.out));
        for (const auto& [k, v] : fields) {
            EXPECT_EQ(std::string(spec.get_string_attribute(k)), v)
                << c.in << " -> " << c.out << " " << k;
        }
        const std::string software = spec.get_string_attribute("Software");
        EXPECT_EQ(software, "Obscurandelle " OBS_VERSION) << c.out;
    }
}

// Where other tools put the output: the layer over its own shadow, once, at the layer's pixels.
TEST(FilePosition, OiiotoolAndImageMagickPlaceTheOutputUnderTheLayer) {
    NEED_TOOL(kOiiotool);
    NEED_TOOL(kConvert);
    TempDir dir;
    writeFile(dir.file("layer.png"), 40, 30, squareSamples(1.0f), OIIO::TypeDesc::UINT8);
    const std::vector<std::string> shadow = {
        "--light-source", "0,0",  "--projection-distance", "50",
        "--opacity",      "100%", "--resize-layer"};
    struct Probe {
        int x, y; // layer pixels
        float alpha, red;
    } probes[] = {
        {15, 15, 1, 1}, // the layer
        {22, 22, 1, 0}, // shadow, where a copy misplaced by the origin would put the layer
        {35, 35, 1, 0}, // shadow beyond the layer's frame
        {5, 5, 0, 0},   // clear
        {-2, -2, 0, 0}, // clear, in the output's margin up and left
    };
    for (const std::string& ext : std::vector<std::string>{"exr", "png"}) {
        const std::string out = dir.file("out." + ext);
        std::vector<std::string> args = {"render", dir.file("layer.png"), "-o", out};
        args.insert(args.end(), shadow.begin(), shadow.end());
        auto r = run(kCli, args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        ASSERT_NE(r.out.find("89x69, layer at (3, 3)"), std::string::npos) << r.out;
        const std::string comp = dir.file("comp-" + ext + ".exr");
        auto o = run(kOiiotool, {dir.file("layer.png"), out, "--over", "-o", comp});
        ASSERT_EQ(o.exitCode, 0) << o.err;
        OIIO::ImageBuf buf(comp);
        ASSERT_TRUE(buf.read(0, 0, true, OIIO::TypeDesc::FLOAT)) << buf.geterror();
        EXPECT_EQ(buf.spec().x, -3) << ext;
        EXPECT_EQ(buf.spec().y, -3) << ext;
        for (const auto& p : probes) {
            const auto px = pixelAt(buf, p.x, p.y);
            EXPECT_NEAR(px[3], p.alpha, 0.01) << ext << " at " << p.x << "," << p.y;
            EXPECT_NEAR(px[0], p.red, 0.01) << ext << " at " << p.x << "," << p.y;
        }
    }
    // ImageMagick reads the PNG's signed oFFs as the page offset and merges by it.
    auto id = run(kIdentify, {"-format", "%X %Y", dir.file("out.png")});
    ASSERT_EQ(id.exitCode, 0) << id.err;
    EXPECT_EQ(id.out, "-3 -3");
    auto m = run(kConvert, {dir.file("out.png"), dir.file("layer.png"), "-background", "none",
                            "-layers", "merge", "+repage", dir.file("merged.png")});
    ASSERT_EQ(m.exitCode, 0) << m.err;
    auto merged = obs::imageio::readImage(dir.file("merged.png"));
    ASSERT_TRUE(merged.ok()) << merged.status().message;
    ASSERT_EQ(merged->image.width(), 89);
    for (const auto& p : probes) {
        const Pixel8 px = merged->image.at(p.x + 3, p.y + 3);
        EXPECT_NEAR(px.alpha, p.alpha * 255, 3) << "ImageMagick at " << p.x << "," << p.y;
        if (p.alpha > 0) {
            EXPECT_NEAR(px.red, p.red * 255, 3) << "ImageMagick at " << p.x << "," << p.y;
        }
    }
    // TIFF cannot hold the negative position: written at (0, 0), with a warning saying so.
    std::vector<std::string> args = {"render", dir.file("layer.png"), "-o", dir.file("out.tif")};
    args.insert(args.end(), shadow.begin(), shadow.end());
    auto t = run(kCli, args);
    ASSERT_EQ(t.exitCode, 0) << t.err;
    EXPECT_NE(t.err.find("TIFF position cannot be negative"), std::string::npos) << t.err;
    EXPECT_EQ(specOf(dir.file("out.tif")).x, 0);
}

TEST(FileSafety, OutputsThatWouldLoseDataAreRefused) {
    TempDir dir;
    writeFile(dir.file("layer.png"), 40, 30, squareSamples(1.0f), OIIO::TypeDesc::UINT8);
    const auto original = obs::test::readBytes(dir.file("layer.png"));
    ASSERT_EQ(::link(dir.file("layer.png").c_str(), dir.file("linked.png").c_str()), 0);
    fs::create_directory(dir.file("sub"));
    // The same file by any name: the path itself, a detour, a hard link.
    for (const std::string& out :
         {dir.file("layer.png"), dir.file("sub/../layer.png"), dir.file("linked.png")}) {
        auto r = run(kCli, {"render", dir.file("layer.png"), "-o", out});
        EXPECT_EQ(r.exitCode, 2) << out << ": " << r.err;
        EXPECT_NE(r.err.find("is the input"), std::string::npos) << r.err;
        EXPECT_EQ(obs::test::readBytes(dir.file("layer.png")), original) << out;
    }
    // No alpha: refused, naming --background; flattened over the colour it names.
    auto jpg = run(kCli, {"render", dir.file("layer.png"), "-o", dir.file("out.jpg")});
    EXPECT_EQ(jpg.exitCode, 2) << jpg.err;
    EXPECT_NE(jpg.err.find("--background"), std::string::npos) << jpg.err;
    EXPECT_FALSE(fs::exists(dir.file("out.jpg")));
    auto flat = run(kCli, {"render", dir.file("layer.png"), "-o", dir.file("out.jpg"),
                           "--background", "#ffffff"});
    ASSERT_EQ(flat.exitCode, 0) << flat.err;
    auto back = obs::imageio::readImage(dir.file("out.jpg"));
    ASSERT_TRUE(back.ok());
    EXPECT_NEAR(back->image.at(2, 2).red, 255, 3);

    // --no-clobber keeps what exists, and says so.
    obs::test::writeBytes(dir.file("kept.png"), {'o', 'l', 'd'});
    for (const char* flag : {"-n", "--no-clobber"}) {
        auto r = run(kCli, {"render", dir.file("layer.png"), "-o", dir.file("kept.png"), flag});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, dir.file("kept.png") + ": exists, kept\n");
        EXPECT_EQ(obs::test::readBytes(dir.file("kept.png")),
                  (std::vector<uint8_t>{'o', 'l', 'd'}));
    }
    auto fresh = run(kCli, {"render", dir.file("layer.png"), "-o", dir.file("new.png"), "-n"});
    EXPECT_EQ(fresh.exitCode, 0) << fresh.err;
    EXPECT_TRUE(obs::imageio::readImage(dir.file("new.png")).ok());
}

bool signalCaught(pid_t pid, int signal) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigCgt:", 0) == 0) {
            return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1u;
        }
    }
    return false;
}

// True once a temporary beside the output has its permissions: its writer holds its lock and
// is writing.
bool writing(const TempDir& dir) {
    for (const auto& e : fs::directory_iterator(dir.path())) {
        struct stat st {};
        if (e.path().filename().string()[0] == '.' && ::stat(e.path().c_str(), &st) == 0 &&
            (st.st_mode & 07777) != 0) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> hiddenFiles(const TempDir& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        if (e.path().filename().string()[0] == '.') {
            names.push_back(e.path().filename().string());
        }
    }
    return names;
}

// A render long enough to be stopped mid-render and mid-write (a float EXR of 2295x1629).
std::vector<std::string> longRender(const TempDir& dir) {
    return {"render",         dir.file("big.png"), "-o",  dir.file("out.exr"), "--softness", "40",
            "--resize-layer", "--light-source",    "0,0", "--depth",           "float"};
}

void writeBig(const TempDir& dir) {
    auto big = obs::test::box(2000, 1400, 500, 350, 1500, 1050, Pixel8{255, 255, 255, 255});
    ASSERT_TRUE(obs::imageio::writeImage(dir.file("big.png"), big).ok());
}

TEST(FileSignals, EachStopSignalLeavesThePreviousOutput) {
    TempDir dir;
    writeBig(dir);
    const std::vector<uint8_t> old = {'o', 'l', 'd'};
    for (const int sig : {SIGTERM, SIGHUP, SIGINT}) {
        for (const bool midWrite : {false, true}) {
#if defined(OBS_SIGNALS_DEFERRED)
            if (midWrite) {
                continue; // the handler may run after the rename; release and ASan test it
            }
#endif
            const std::string what = std::string(strsignal(sig)) + (midWrite ? " mid-write" : "");
            obs::test::writeBytes(dir.file("out.exr"), old);
            obs::test::Child child(kCli, longRender(dir));
            ASSERT_GT(child.pid(), 0);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!signalCaught(child.pid(), sig) && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            while (midWrite && !writing(dir) && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            ASSERT_EQ(::kill(child.pid(), sig), 0);
            auto r = child.finish();
            EXPECT_EQ(r.signal, 0) << what;
            EXPECT_EQ(r.exitCode, 128 + sig) << what << ": " << r.err;
            EXPECT_NE(r.err.find("interrupted"), std::string::npos) << what << ": " << r.err;
            EXPECT_EQ(obs::test::readBytes(dir.file("out.exr")), old) << what;
            EXPECT_TRUE(hiddenFiles(dir).empty()) << what << ": " << hiddenFiles(dir)[0];
        }
    }
}

// Started under nohup (SIGHUP ignored, as a child inherits it), a hang-up changes nothing.
TEST(FileSignals, AnIgnoredHangUpStaysIgnored) {
    TempDir dir;
    writeBig(dir);
    struct sigaction ignore {
    }, was{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(::sigaction(SIGHUP, &ignore, &was), 0);
    obs::test::Child child(kCli, longRender(dir));
    ::sigaction(SIGHUP, &was, nullptr);
    ASSERT_GT(child.pid(), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!signalCaught(child.pid(), SIGTERM) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(signalCaught(child.pid(), SIGHUP));
    ASSERT_EQ(::kill(child.pid(), SIGHUP), 0);
    auto r = child.finish();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(obs::imageio::readImage(dir.file("out.exr")).ok());
}

TEST(FileSignals, AfterAKillTheNextRunRemovesOnlyItsOwnLeftovers) {
    TempDir dir;
    writeBig(dir);
    const std::vector<uint8_t> old = {'o', 'l', 'd'};
    obs::test::writeBytes(dir.file("out.exr"), old);
    {
        obs::test::Child child(kCli, longRender(dir));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!writing(dir) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
        EXPECT_EQ(child.finish().signal, SIGKILL);
    }
    EXPECT_EQ(obs::test::readBytes(dir.file("out.exr")), old);
    ASSERT_EQ(hiddenFiles(dir).size(), 1u);
    // Beside it: a live writer's temporary (locked), and names not of the pattern.
    const std::string live = dir.file(".out.exr.tmpLIVEwriter12");
    const int fd = ::open(live.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    for (const char* other : {".out.exr.tmpshort", ".other.exr.tmpAAAAAAAAAAAA", "out.exr.tmp"}) {
        obs::test::writeBytes(dir.file(other), {'x'});
    }
    // Writers that died between create and lock leave files without permissions: taken once
    // old enough that no live writer can be there, a fresh one left.
    for (const char* unlocked : {".out.exr.tmpOLDunlocked0", ".out.exr.tmpNEWunlocked0"}) {
        const int u = ::open(dir.file(unlocked).c_str(), O_RDWR | O_CREAT | O_EXCL, 0);
        ASSERT_GE(u, 0);
        ::close(u);
    }
    const struct timespec old2min[2] = {{::time(nullptr) - 120, 0}, {::time(nullptr) - 120, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.file(".out.exr.tmpOLDunlocked0").c_str(), old2min, 0), 0);
    auto r =
        run(kCli, {"render", dir.file("big.png"), "-o", dir.file("out.exr"), "--scale", "1/8"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(obs::imageio::readImage(dir.file("out.exr")).ok());
    std::set<std::string> hidden;
    for (const auto& n : hiddenFiles(dir)) {
        hidden.insert(n);
    }
    EXPECT_EQ(hidden,
              (std::set<std::string>{".out.exr.tmpLIVEwriter12", ".out.exr.tmpshort",
                                     ".other.exr.tmpAAAAAAAAAAAA", ".out.exr.tmpNEWunlocked0"}));
    EXPECT_TRUE(fs::exists(dir.file("out.exr.tmp")));
    ::close(fd);
}

// True while `signal` is pending for the process (sent, its handler not yet run).
bool signalPending(pid_t pid, int signal) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    bool pending = false;
    while (std::getline(status, line)) {
        if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
            pending |= ((std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1u) != 0;
        }
    }
    return pending;
}

// A second signal while the output is written ends the process at once, by the signal, and
// still takes the temporary with it.
TEST(FileSignals, ASecondSignalMidWriteLeavesNoTemporary) {
#if defined(OBS_SIGNALS_DEFERRED)
    GTEST_SKIP() << "the handler may run after the rename; release and ASan test it";
#endif
    TempDir dir;
    // Noise compressed hard: a write long enough for two signals to land in it.
    ASSERT_TRUE(obs::imageio::writeImage(dir.file("noise.png"), obs::test::noise(3000, 2000)).ok());
    const std::vector<uint8_t> old = {'o', 'l', 'd'};
    obs::test::writeBytes(dir.file("out.png"), old);
    obs::test::Child child(kCli, {"render", dir.file("noise.png"), "-o", dir.file("out.png"),
                                  "--compression", "small", "--light-source", "0,0"});
    ASSERT_GT(child.pid(), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!writing(dir) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_EQ(::kill(child.pid(), SIGINT), 0);
    while (signalPending(child.pid(), SIGINT) && std::chrono::steady_clock::now() < deadline) {
    }
    ::kill(child.pid(), SIGINT); // it may have stopped by itself meanwhile
    auto r = child.finish();
    EXPECT_EQ(r.exitCode, 128 + SIGINT) << r.err;
    EXPECT_EQ(obs::test::readBytes(dir.file("out.png")), old);
    EXPECT_TRUE(hiddenFiles(dir).empty()) << hiddenFiles(dir)[0];
}

// The command as `(ulimit -f N; obscurandelle ARGS)` starts it: a file size limit, and SIGXFSZ at
// its default action (ending the process), whatever this process does with it. Returns the exit
// code (128 + the signal for one a signal ended) and stderr.
std::pair<int, std::string> runUnderFileSizeLimit(rlim_t bytes,
                                                  const std::vector<std::string>& args) {
    TempDir logs;
    const std::string errPath = logs.file("stderr");
    std::vector<std::string> argvs = {kCli};
    argvs.insert(argvs.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvs) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    struct rlimit limit {};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = bytes;
    const pid_t pid = ::fork();
    if (pid == 0) {
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(SIGXFSZ, &dfl, nullptr);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int null = ::open("/dev/null", O_WRONLY);
        if (err < 0 || null < 0 || ::dup2(err, 2) < 0 || ::dup2(null, 1) < 0 ||
            ::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            ::_exit(126);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) {
        return {-1, "cannot start " + kCli};
    }
    const auto err = obs::test::readBytes(errPath);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
            std::string(err.begin(), err.end())};
}

// A file size limit (ulimit -f, which batch schedulers pass on to their tasks) is a file problem
// named in our words, whichever library encodes (SGI's writer opens the file itself and drops
// the errors of its writes), for one frame and for a sequence: the process is not ended by
// SIGXFSZ, no temporary is left and the previous outputs stay as they were.
TEST(FileSafety, AFileSizeLimitIsAFileProblem) {
    TempDir dir;
    writeBig(dir);
    const std::vector<uint8_t> old = {'o', 'l', 'd'};
    const struct {
        const char* output;
        std::vector<std::string> frames; // the outputs the run would write
    } cases[] = {
        {"out.png", {"out.png"}}, {"out.jpg", {"out.jpg"}},
        {"out.tif", {"out.tif"}}, {"out.exr", {"out.exr"}},
        {"out.sgi", {"out.sgi"}}, {"seq.%04d.png", {"seq.0001.png", "seq.0002.png"}},
    };
    constexpr rlim_t kLimit = 4096;
    for (const auto& c : cases) {
        for (const std::string& f : c.frames) {
            obs::test::writeBytes(dir.file(f), old);
        }
        std::vector<std::string> args = {"render",
                                         dir.file("big.png"),
                                         "-o",
                                         dir.file(c.output),
                                         "--background",
                                         "white",
                                         "--light-source",
                                         "0,0",
                                         "-q"};
        if (c.frames.size() > 1) {
            args.insert(args.end(), {"--frames", "1-2"});
        }
        const auto [code, err] = runUnderFileSizeLimit(kLimit, args);
        EXPECT_EQ(code, 3) << c.output << ": " << err;
        EXPECT_EQ(err, "obscurandelle: " + dir.file(c.frames.front()) +
                           ": the file would be larger than the file size limit (ulimit -f: " +
                           std::to_string(kLimit) + " bytes) allows; nothing was written\n")
            << c.output;
        for (const std::string& f : c.frames) {
            EXPECT_EQ(obs::test::readBytes(dir.file(f)), old) << f;
        }
        EXPECT_TRUE(hiddenFiles(dir).empty()) << c.output << ": " << hiddenFiles(dir)[0];
    }
}

TEST(FileClipping, TheCutOffShadowIsNamedOnce) {
    TempDir dir;
    writeFile(dir.file("layer.png"), 40, 30, squareSamples(1.0f), OIIO::TypeDesc::UINT8);
    const std::vector<std::string> shadow = {"--light-source", "0,0", "--projection-distance", "50",
                                             "--opacity",      "100%"};
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string output;
        std::string want; // in the one warning line; empty: no warning
    } cases[] = {
        {"single, cut", {}, "a.png", "cut off at the output's edge; --resize-layer"},
        {"single, resized", {"--resize-layer"}, "b.png", ""},
        // The layer's place crosses the border, but Shadow Only leaves it out of the output.
        {"shadow only, resized, the layer's place over the edge",
         {"--light-source", "-20,15", "--shadow-only", "--resize-layer"},
         "c.png",
         ""},
        // The box the effect sizes holds the shadow of at most 75 percent.
        {"resized, the shadow past the box",
         {"--projection-distance", "85", "--resize-layer"},
         "d.png",
         "reaches past the box the effect asks for and is cut off at the bottom edge"},
        {"sequence, cut", {"--frames", "1-3"}, "s.%04d.png", "in frames 1-3; --resize-layer"},
        {"sequence, cut in part",
         {"--frames", "1-3", "--light-source", "1:0,0 2:0,0 3:15,15"},
         "p.%04d.png",
         "in frames 1-2; --resize-layer"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"render", dir.file("layer.png"), "-o", dir.file(c.output)};
        args.insert(args.end(), shadow.begin(), shadow.end());
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = run(kCli, args);
        ASSERT_EQ(r.exitCode, 0) << c.name << ": " << r.err;
        size_t lines = 0;
        for (size_t at = 0; (at = r.err.find("cut off", at)) != std::string::npos; ++at) {
            ++lines;
        }
        EXPECT_EQ(lines, c.want.empty() ? 0u : 1u) << c.name << ": " << r.err;
        if (!c.want.empty()) {
            EXPECT_NE(r.err.find(c.want), std::string::npos) << c.name << ": " << r.err;
        }
    }
}

// The square layer of the header in the channels named, 0.5 in colour and 3 in any other (a
// depth, say); alpha, where named A, the square's.
void writeChannelFile(const std::string& path, const std::vector<std::string>& names,
                      OIIO::TypeDesc type) {
    const std::vector<float> square = squareSamples(0.5f);
    auto out = OIIO::ImageOutput::create(path);
    ASSERT_TRUE(out) << path;
    OIIO::ImageSpec spec(40, 30, int(names.size()), type);
    spec.channelnames = names;
    std::vector<float> px;
    for (size_t p = 0; p < square.size(); p += 4) {
        for (const auto& n : names) {
            const bool colour = n == "R" || n == "G" || n == "B";
            px.push_back(n == "A" ? square[p + 3] : colour ? square[p] : 3.0f);
        }
    }
    ASSERT_TRUE(out->open(path, spec)) << out->geterror();
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, px.data()));
    ASSERT_TRUE(out->close());
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) {
        ++n;
    }
    return n;
}

// An input without alpha casts one rectangular shadow, and channels beyond colour and alpha do
// not reach the output: each is said once a sequence, by name, and never when nothing is lost.
TEST(FileChannels, WhatTheLayerDoesNotTakeIsSaidOnceASequence) {
    const std::string opaque = "has no alpha: taken as fully opaque, it casts a rectangular shadow";
    struct Case {
        std::string name;
        std::string ext;
        std::vector<std::string> channels;
        OIIO::TypeDesc type;
        int frames;
        std::string want; // the one warning; empty: none of either
    } cases[] = {
        {"RGBA EXR", "exr", {"R", "G", "B", "A"}, OIIO::TypeDesc::HALF, 1, ""},
        {"RGB EXR", "exr", {"R", "G", "B"}, OIIO::TypeDesc::HALF, 1, opaque},
        {"RGB PNG sequence", "png", {"R", "G", "B"}, OIIO::TypeDesc::UINT8, 3, opaque},
        {"RGBAZ EXR sequence",
         "exr",
         {"R", "G", "B", "A", "Z"},
         OIIO::TypeDesc::FLOAT,
         2,
         ": Z is not carried to the output"},
        {"RGBA, N and Z EXR",
         "exr",
         {"R", "G", "B", "A", "N", "Z"},
         OIIO::TypeDesc::HALF,
         1,
         ": N and Z are not carried to the output"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        for (int f = 1; f <= c.frames; ++f) {
            char name[32];
            std::snprintf(name, sizeof name, "in.%04d.%s", f, c.ext.c_str());
            writeChannelFile(dir.file(name), c.channels, c.type);
        }
        auto r = run(kCli, {"render", dir.file("in.#." + c.ext), "-o", dir.file("out.#.exr"),
                            "--frames", "1-" + std::to_string(c.frames), "--light-source", "0,0"});
        ASSERT_EQ(r.exitCode, 0) << c.name << ": " << r.err;
        const size_t said = occurrences(r.err, opaque) + occurrences(r.err, "not carried");
        EXPECT_EQ(said, c.want.empty() ? 0u : 1u) << c.name << ": " << r.err;
        EXPECT_EQ(occurrences(r.err, c.want.empty() ? opaque : c.want), c.want.empty() ? 0u : 1u)
            << c.name << ": " << r.err;
    }
}

// The README's recipe: an sRGB PNG layer taken to linear by oiiotool and put over the shadow the
// command renders alone (Shadow Only, to linear EXR) gives the effect's own composite. Both hold
// the same 8-bit values, so the tolerance is the half float's rounding near 1 (0.0005) with room:
// 0.002, where compositing the PNG's encoded values unconverted is off by up to 0.29.
TEST(FilePipeline, TheReadmeRecipePutsAnSrgbLayerOverItsShadow) {
    NEED_TOOL(kOiiotool);
    TempDir dir;
    std::vector<float> px = squareSamples(1.0f);
    for (int y = 10; y < 20; ++y) {
        for (int x = 10; x < 20; ++x) {
            float* p = &px[(size_t(y) * 40 + x) * 4];
            p[0] = 0.2f + 0.07f * float(x - 10);
            p[1] = 0.9f - 0.06f * float(y - 10);
            p[2] = 0.3f;
        }
    }
    writeFile(dir.file("layer.png"), 40, 30, px, OIIO::TypeDesc::UINT8);
    const std::vector<std::string> shadow = {"--light-source", "0,0", "--projection-distance", "50",
                                             "--opacity",      "80%", "--resize-layer"};
    for (const auto& [out, only] : {std::pair{"full.exr", false}, std::pair{"shadow.exr", true}}) {
        std::vector<std::string> args = {"render", dir.file("layer.png"), "-o", dir.file(out)};
        args.insert(args.end(), shadow.begin(), shadow.end());
        if (only) {
            args.push_back("--shadow-only");
        }
        auto r = run(kCli, args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    auto o = run(kOiiotool, {dir.file("layer.png"), "--colorconvert", "sRGB", "linear",
                             dir.file("shadow.exr"), "--over", "-o", dir.file("comp.exr")});
    ASSERT_EQ(o.exitCode, 0) << o.err;
    OIIO::ImageBuf full(dir.file("full.exr")), comp(dir.file("comp.exr"));
    ASSERT_TRUE(full.read(0, 0, true, OIIO::TypeDesc::FLOAT)) << full.geterror();
    ASSERT_TRUE(comp.read(0, 0, true, OIIO::TypeDesc::FLOAT)) << comp.geterror();
    const OIIO::ImageSpec& s = full.spec();
    int shadowPixels = 0;
    for (int y = s.y; y < s.y + s.height; ++y) {
        for (int x = s.x; x < s.x + s.width; ++x) {
            const auto want = pixelAt(full, x, y), got = pixelAt(comp, x, y);
            for (int c = 0; c < 4; ++c) {
                ASSERT_NEAR(got[c], want[c], 0.002) << "at " << x << "," << y << " channel " << c;
            }
            const bool inSquare = x >= 10 && x < 20 && y >= 10 && y < 20;
            shadowPixels += !inSquare && want[3] > 0.5f ? 1 : 0;
        }
    }
    EXPECT_GT(shadowPixels, 100);
}

// End to end: a scene-linear EXR sequence with a keyframed light, rendered to EXR, put over its
// source by oiiotool and compared with the scene worked out here: the source where it is
// opaque, the opaque black shadow where L + (q - L) / 2 falls in the square, clear where
// neither reaches. A pixel within 2 of an edge of either is not judged (softness and the
// effect's rounding); elsewhere the tolerance is a step of the 8-bit sRGB working encoding
// at the value (0.01 at 0.5), and 0.004 on black and alpha (half floats).
TEST(FilePipeline, LinearSequenceOverItsSourceMatchesTheScene) {
    NEED_TOOL(kOiiotool);
    TempDir dir;
    const float grey = 0.5f;
    for (int f = 1; f <= 3; ++f) {
        char name[32];
        std::snprintf(name, sizeof name, "src.%04d.exr", f);
        writeFile(dir.file(name), 40, 30, squareSamples(grey), OIIO::TypeDesc::HALF);
    }
    auto r = run(kCli, {"render", dir.file("src.#.exr"), "-o", dir.file("out.#.exr"), "--frames",
                        "1-3", "--light-source", "1:0,0 3:20,0", "--projection-distance", "50",
                        "--opacity", "100%", "--shadow-color", "#000000", "--resize-layer"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const double lightX[] = {0, 10, 20};
    for (int f = 1; f <= 3; ++f) {
        char src[32], out[32], comp[32];
        std::snprintf(src, sizeof src, "src.%04d.exr", f);
        std::snprintf(out, sizeof out, "out.%04d.exr", f);
        std::snprintf(comp, sizeof comp, "comp.%04d.exr", f);
        auto o = run(kOiiotool, {dir.file(src), dir.file(out), "--over", "-o", dir.file(comp)});
        ASSERT_EQ(o.exitCode, 0) << o.err;
        OIIO::ImageBuf buf(dir.file(comp));
        ASSERT_TRUE(buf.read(0, 0, true, OIIO::TypeDesc::FLOAT)) << buf.geterror();
        const OIIO::ImageSpec& s = buf.spec();
        EXPECT_EQ(s.full_width, 40);
        EXPECT_EQ(s.full_height, 30);
        const double L = lightX[f - 1];
        // Whether a point lies in the square [10, 20) shrunk by `margin` (grown when negative).
        auto inside = [](double x, double y, double margin) {
            return x >= 10 + margin && x < 20 - margin && y >= 10 + margin && y < 20 - margin;
        };
        int judged = 0, shadowPixels = 0;
        for (int y = s.y; y < s.y + s.height; ++y) {
            for (int x = s.x; x < s.x + s.width; ++x) {
                const double cx = x + 0.5, cy = y + 0.5;
                const double sx = L + (cx - L) / 2, sy = cy / 2; // light at (L, 0)
                std::vector<float> want;
                double tol = 0.004;
                if (inside(cx, cy, 0)) {
                    want = {grey, grey, grey, 1};
                    tol = throughEightBitSrgb(grey) - grey + 0.01;
                } else if (!inside(cx, cy, -2) && inside(sx, sy, 1)) {
                    want = {0, 0, 0, 1};
                    ++shadowPixels;
                } else if (!inside(cx, cy, -2) && !inside(sx, sy, -2)) {
                    want = {0, 0, 0, 0};
                } else {
                    continue;
                }
                ++judged;
                const auto got = pixelAt(buf, x, y);
                for (int c = 0; c < 4; ++c) {
                    ASSERT_NEAR(got[c], want[c], std::abs(tol))
                        << "frame " << f << " at " << x << "," << y << " channel " << c;
                }
            }
        }
        EXPECT_GT(shadowPixels, 100) << "frame " << f;
        EXPECT_GT(judged, 1500) << "frame " << f;
    }
}

// The square layer of the header holding `rgb` (straight; linear for EXR), a soft-edged strip
// of half alpha beside it for Glass Edge to tint the shadow with.
std::vector<float> hdrSamples(const float rgb[3]) {
    std::vector<float> px = squareSamples(1.0f);
    for (int y = 10; y < 20; ++y) {
        for (int x = 0; x < 40; ++x) {
            float* p = &px[(size_t(y) * 40 + x) * 4];
            const bool square = x >= 10 && x < 20, strip = x >= 24 && x < 28;
            if (square || strip) {
                std::copy(rgb, rgb + 3, p);
                p[3] = square ? 1.0f : 0.5f;
            }
        }
    }
    return px;
}

// `pattern` at `frame`, its '#' four digits.
std::string frameName(std::string pattern, int frame) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%04d", frame);
    const size_t hash = pattern.find('#');
    return hash == std::string::npos ? pattern : pattern.replace(hash, 1, digits);
}

OIIO::ImageBuf readFloat(const std::string& path) {
    OIIO::ImageBuf buf(path);
    EXPECT_TRUE(buf.read(0, 0, true, OIIO::TypeDesc::FLOAT)) << path << ": " << buf.geterror();
    return buf;
}

std::string windowText(const OIIO::ImageSpec& s) {
    return std::to_string(s.width) + "x" + std::to_string(s.height) + "+" + std::to_string(s.x) +
           "+" + std::to_string(s.y) + " of " + std::to_string(s.full_width) + "x" +
           std::to_string(s.full_height);
}

// A frame of the layer in its own precision (`own`) against the effect's own output (`effect`)
// of the same render: the same window; where a pixel (in the layer's coordinates at the render's
// scale, the 40x30 layer `w` x `h` there) covers only the opaque square, the input's own samples;
// where it covers nothing of the layer, the effect's shadow exactly. Returns how many of each it
// judged.
std::pair<int, int> judgeOwnPrecision(const std::string& name, OIIO::ImageBuf& own,
                                      OIIO::ImageBuf& effect, OIIO::ImageBuf& input, int w, int h) {
    const OIIO::ImageSpec& s = own.spec();
    EXPECT_EQ(windowText(s), windowText(effect.spec())) << name;
    // The full-scale span [lo, hi) a pixel covers along an axis, as the layer is scaled.
    auto span = [](int i, int full, int scaled) {
        return std::pair{double(i) * full / scaled, double(i + 1) * full / scaled};
    };
    int square = 0, shadow = 0;
    for (int y = s.y; y < s.y + s.height; ++y) {
        for (int x = s.x; x < s.x + s.width; ++x) {
            const auto [x0, x1] = span(x, 40, w);
            const auto [y0, y1] = span(y, 30, h);
            const bool inSquare = x0 >= 10 && x1 <= 20 && y0 >= 10 && y1 <= 20;
            const bool offLayer =
                y1 <= 10 || y0 >= 20 || x1 <= 10 || x0 >= 28 || (x0 >= 20 && x1 <= 24);
            const auto got = pixelAt(own, x, y);
            if (inSquare) {
                const auto want = pixelAt(input, int(x0), int(y0));
                ++square;
                for (int c = 0; c < 4; ++c) {
                    EXPECT_EQ(got[c], want[c]) << name << " in the square at " << x << "," << y;
                }
            } else if (offLayer) {
                const auto want = pixelAt(effect, x, y);
                shadow += want[3] > 0 ? 1 : 0;
                for (int c = 0; c < 4; ++c) {
                    EXPECT_EQ(got[c], want[c]) << name << " off the layer at " << x << "," << y;
                }
            }
        }
    }
    return {square, shadow};
}

// An input deeper than 8 bits comes out with the layer untouched over the effect's shadow: HDR
// values survive, the opaque layer is the input's own samples, and where the layer is clear the
// shadow is the effect's; at every scale, on a canvas, in a sequence and from a preset.
TEST(FilePrecision, TheLayerKeepsItsOwnSamplesOverTheEffectsShadow) {
    TempDir dir;
    const float hdr[3] = {4.0f, 2.0f, 0.5f}, deep[3] = {0.9f, 0.6f, 0.3f};
    writeFile(dir.file("hdr.exr"), 40, 30, hdrSamples(hdr), OIIO::TypeDesc::HALF);
    writeFile(dir.file("float.exr"), 40, 30, hdrSamples(hdr), OIIO::TypeDesc::FLOAT);
    writeFile(dir.file("float.tif"), 40, 30, hdrSamples(hdr), OIIO::TypeDesc::FLOAT);
    writeFile(dir.file("deep.png"), 40, 30, hdrSamples(deep), OIIO::TypeDesc::UINT16);
    for (int f = 1; f <= 2; ++f) {
        fs::copy_file(dir.file("hdr.exr"), dir.file(frameName("seq.#.exr", f)));
    }
    const std::string preset = dir.file("look.json");
    {
        const std::string json = R"({"obscurandelle-preset": 1, "values": {"opacity": "100%",)"
                                 R"( "render": "Glass Edge", "light-source": "5,5"}})";
        obs::test::writeBytes(preset, {json.begin(), json.end()});
    }
    const std::vector<std::string> shadow = {
        "--light-source", "0,0", "--projection-distance", "50", "--opacity", "80%",
        "--softness",     "2"};
    struct Case {
        std::string name, in, out;
        std::vector<std::string> args;
        int scaleDen = 1;
    } cases[] = {
        {"half", "hdr.exr", "a.exr", {"--resize-layer"}},
        {"float", "float.exr", "b.exr", {"--resize-layer"}},
        {"float TIFF", "float.tif", "c.tif", {}},
        {"half to TIFF", "hdr.exr", "l.tif", {}},
        {"16-bit PNG", "deep.png", "d.png", {"--resize-layer"}},
        {"layer size", "hdr.exr", "e.exr", {}},
        {"1/2", "hdr.exr", "f.exr", {"--resize-layer", "--scale", "1/2"}, 2},
        {"1/4", "hdr.exr", "g.exr", {"--resize-layer", "--scale", "1/4"}, 4},
        {"canvas", "hdr.exr", "h.exr", {"--resize-layer", "--canvas", "90x70-20-15"}},
        {"glass edge", "hdr.exr", "i.exr", {"--resize-layer", "--render", "Glass Edge"}},
        {"preset", "hdr.exr", "j.exr", {"--resize-layer", "--preset", preset}},
        {"sequence",
         "seq.#.exr",
         "k.#.exr",
         {"--resize-layer", "--frames", "1-2", "--light-source", "1:0,0 2:6,0"}},
    };
    for (const auto& c : cases) {
        for (const std::string precision : {"layer", "effect"}) {
            std::vector<std::string> args = {"render",      dir.file(c.in),
                                             "-o",          dir.file(precision + c.out),
                                             "--precision", precision};
            args.insert(args.end(), shadow.begin(), shadow.end());
            args.insert(args.end(), c.args.begin(), c.args.end());
            auto r = run(kCli, args);
            ASSERT_EQ(r.exitCode, 0) << c.name << ": " << r.err;
        }
        const bool sequence = c.in.find('#') != std::string::npos;
        for (int f = 1; f <= (sequence ? 2 : 1); ++f) {
            auto at = [&](const std::string& name) { return dir.file(frameName(name, f)); };
            OIIO::ImageBuf own = readFloat(at("layer" + c.out));
            OIIO::ImageBuf effect = readFloat(at("effect" + c.out));
            OIIO::ImageBuf input = readFloat(at(c.in));
            const int d = c.scaleDen;
            const auto [square, shadowed] =
                judgeOwnPrecision(c.name, own, effect, input, (40 + d / 2) / d, (30 + d / 2) / d);
            EXPECT_GT(square, 0) << c.name;
            EXPECT_GT(shadowed, 20) << c.name;
            // HDR values survive: the brightest red is the input's own.
            EXPECT_EQ(OIIO::ImageBufAlgo::computePixelStats(own).max[0],
                      OIIO::ImageBufAlgo::computePixelStats(input).max[0])
                << c.name;
            EXPECT_LE(OIIO::ImageBufAlgo::computePixelStats(effect).max[0], 1.0f) << c.name;
        }
    }
    // The composite's bands give the same pixels on one thread as on every core.
    std::vector<std::string> args = {
        "render", dir.file("hdr.exr"), "-o", dir.file("one.exr"), "--threads",
        "1",      "--resize-layer"};
    args.insert(args.end(), shadow.begin(), shadow.end());
    auto r = run(kCli, args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    OIIO::ImageBuf one = readFloat(dir.file("one.exr")), all = readFloat(dir.file("layera.exr"));
    EXPECT_EQ(OIIO::ImageBufAlgo::compare(one, all, 0.0f, 0.0f).nfail, 0u);
}

// Shadow Only leaves nothing to composite, and an 8-bit input nothing to keep: both precisions
// give the same file.
TEST(FilePrecision, ShadowOnlyAndEightBitInputsAreTheEffectsOutputEitherWay) {
    TempDir dir;
    const float hdr[3] = {4.0f, 2.0f, 0.5f}, grey[3] = {0.5f, 0.5f, 0.5f};
    writeFile(dir.file("hdr.exr"), 40, 30, hdrSamples(hdr), OIIO::TypeDesc::HALF);
    writeFile(dir.file("flat.png"), 40, 30, hdrSamples(grey), OIIO::TypeDesc::UINT8);
    struct Case {
        std::string name, in, out;
        std::vector<std::string> args;
    } cases[] = {
        {"shadow only", "hdr.exr", "a.exr", {"--shadow-only", "--resize-layer"}},
        {"8-bit to PNG", "flat.png", "b.png", {"--resize-layer"}},
        {"8-bit to OpenEXR", "flat.png", "c.exr", {"--resize-layer", "--scale", "1/2"}},
        {"8-bit on a canvas", "flat.png", "d.png", {"--canvas", "60x40-10-5"}},
    };
    for (const auto& c : cases) {
        for (const std::string precision : {"layer", "effect"}) {
            std::vector<std::string> args = {
                "render",  dir.file(c.in),   "-o",  dir.file(precision + c.out), "--precision",
                precision, "--light-source", "0,0", "--projection-distance",     "50"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            auto r = run(kCli, args);
            ASSERT_EQ(r.exitCode, 0) << c.name << ": " << r.err;
        }
        if (fs::path(c.out).extension() == ".png") {
            EXPECT_EQ(obs::test::readBytes(dir.file("layer" + c.out)),
                      obs::test::readBytes(dir.file("effect" + c.out)))
                << c.name;
            continue;
        }
        // OpenEXR files carry the time they were made: their pixels are compared.
        OIIO::ImageBuf own = readFloat(dir.file("layer" + c.out));
        OIIO::ImageBuf effect = readFloat(dir.file("effect" + c.out));
        EXPECT_EQ(windowText(own.spec()), windowText(effect.spec())) << c.name;
        const auto diff = OIIO::ImageBufAlgo::compare(own, effect, 0.0f, 0.0f);
        EXPECT_EQ(diff.nfail, 0u) << c.name;
        EXPECT_EQ(diff.maxerror, 0.0) << c.name;
    }
}

// --precision effect gives exactly the effect's 8-bit picture: the same file as the 8-bit layer
// the effect is given, written as an 8-bit PNG and rendered from there.
TEST(FilePrecision, TheEffectsPrecisionIsItsOwnEightBitPicture) {
    TempDir dir;
    const float hdr[3] = {4.0f, 2.0f, 0.5f};
    writeFile(dir.file("hdr.exr"), 40, 30, hdrSamples(hdr), OIIO::TypeDesc::FLOAT);
    auto layer = obs::imageio::readImage(dir.file("hdr.exr"));
    ASSERT_TRUE(layer) << layer.status().message;
    ASSERT_TRUE(obs::imageio::writeImage(dir.file("eight.png"), layer->image).ok());
    const std::vector<std::string> shadow = {
        "--light-source", "0,0",  "--projection-distance", "50", "--resize-layer",
        "--depth",        "float"};
    for (const auto& [in, out, precision] : {std::tuple{"hdr.exr", "effect.exr", "effect"},
                                             std::tuple{"eight.png", "eight.exr", "layer"}}) {
        std::vector<std::string> args = {
            "render",  dir.file(in),          "-o",    dir.file(out), "--precision",
            precision, "--output-colorspace", "linear"};
        args.insert(args.end(), shadow.begin(), shadow.end());
        auto r = run(kCli, args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    OIIO::ImageBuf effect = readFloat(dir.file("effect.exr"));
    OIIO::ImageBuf eight = readFloat(dir.file("eight.exr"));
    EXPECT_EQ(windowText(effect.spec()), windowText(eight.spec()));
    const auto diff = OIIO::ImageBufAlgo::compare(effect, eight, 0.0f, 0.0f);
    EXPECT_EQ(diff.nfail, 0u);
    EXPECT_EQ(diff.maxerror, 0.0);
    EXPECT_FLOAT_EQ(OIIO::ImageBufAlgo::computePixelStats(effect).max[0], 1.0f);
}

// Samples the effect's 8 bits clip or quantise are said in one warning a sequence, with their
// count and range; an input the effect takes as it is says nothing.
TEST(FilePrecision, ClippedAndQuantisedSamplesAreSaidOnceASequence) {
    TempDir dir;
    const float hdr[3] = {4.0f, 2.0f, 0.5f}, grey[3] = {0.5f, 0.5f, 0.5f};
    writeFile(dir.file("hdr.exr"), 40, 30, hdrSamples(hdr), OIIO::TypeDesc::HALF);
    writeFile(dir.file("grey.exr"), 40, 30, hdrSamples(grey), OIIO::TypeDesc::HALF);
    writeFile(dir.file("flat.png"), 40, 30, hdrSamples(grey), OIIO::TypeDesc::UINT8);
    for (int f = 1; f <= 3; ++f) {
        fs::copy_file(dir.file("hdr.exr"), dir.file(frameName("seq.#.exr", f)));
    }
    // The square and the strip: 140 pixels, red 4 and green 2 outside 0-1 in each.
    const std::string range = "the input's samples range from 0 to 4";
    struct Case {
        std::string name, in, out;
        std::vector<std::string> args;
        std::string want; // in the one warning; empty: none
    } cases[] = {
        {"outside 0-1, the layer kept",
         "hdr.exr",
         "a.exr",
         {},
         "280 samples of the input lie outside 0-1 and are clipped to it for the effect's shadow "
         "(the layer keeps them); " +
             range},
        {"outside 0-1, shadow only",
         "hdr.exr",
         "b.exr",
         {"--shadow-only"},
         "280 samples of the input lie outside 0-1"},
        {"the effect's output",
         "hdr.exr",
         "c.exr",
         {"--precision", "effect"},
         "the output is the effect's own 8 bits: 4800 samples quantised to 8 bits, 280 of them "
         "outside 0-1 and clipped; " +
             range},
        {"in range, the effect's output",
         "grey.exr",
         "d.exr",
         {"--precision", "effect"},
         "4800 samples quantised to 8 bits; the input's samples range from 0 to 1"},
        {"a sequence",
         "seq.#.exr",
         "e.#.exr",
         {"--frames", "1-3"},
         "840 samples of the input in frames 1-3 lie outside 0-1"},
        {"a sequence, the effect's output",
         "seq.#.exr",
         "f.#.exr",
         {"--frames", "1-3", "--precision", "effect"},
         "the output is the effect's own 8 bits in frames 1-3: 14400 samples quantised"},
        {"in range, the layer kept", "grey.exr", "g.exr", {}, ""},
        {"8 bits", "flat.png", "h.png", {"--precision", "effect"}, ""},
        // --quiet prints errors only: neither this warning nor the conversion notes.
        {"quiet", "hdr.exr", "i.exr", {"--precision", "effect", "-q"}, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"render", dir.file(c.in), "-o", dir.file(c.out)};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = run(kCli, args);
        ASSERT_EQ(r.exitCode, 0) << c.name << ": " << r.err;
        EXPECT_EQ(occurrences(r.err, "samples range from"), c.want.empty() ? 0u : 1u)
            << c.name << ": " << r.err;
        if (c.name == "quiet") {
            EXPECT_EQ(r.err, "") << c.name;
        }
        if (!c.want.empty()) {
            EXPECT_NE(r.err.find(c.want), std::string::npos) << c.name << ": " << r.err;
        }
    }
}

} // namespace
