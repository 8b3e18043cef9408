// A render of any file of the four formats, whatever its layout and metadata, with or without a
// colour config, reads and writes them without mapping the image module: the dynamic loader's
// account of the child's libraries names it only for a format the formats' own libraries do not
// write.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "custom_config.h"
#include "files_and_runs.h"
#include "variant_files.h"

namespace {

using obs::test::TempDir;

const std::string kCli = OBS_CLI;
const std::string kModule = "libobs_imageio_oiio.so";

struct Render {
    std::string in;
    std::function<void(const std::string&)> write; // null: a seed of the fuzz target
    std::string out;
    bool underConfig = false;
    bool loadsModule = false; // a format only the module writes
};

std::vector<Render> renders() {
    using namespace obs::test;
    std::vector<Render> all;
    const std::string outs[] = {"png", "tif", "exr", "jpg"};
    for (const TiffLayoutCase& c : tiffLayouts()) {
        all.push_back(
            {c.name, [c](const std::string& p) { writeTiffLayout(p, c); }, outs[all.size() % 4]});
    }
    for (const char* ext : {"tif", "jpg", "png"}) {
        all.push_back({std::string("camera.") + ext,
                       [](const std::string& p) { writeWithCameraFields(p, 3); }, "exr"});
    }
    for (const bool ycck : {false, true}) {
        all.push_back({ycck ? "ycck.jpg" : "cmyk.jpg",
                       [ycck](const std::string& p) { writeInkJpeg(p, ycck); }, "png"});
    }
    all.push_back({"interlaced.png",
                   [](const std::string& p) { writeInterlacedPng(p, PNG_COLOR_TYPE_RGBA, 16); },
                   "tif"});
    for (const char* seed : {"jpeg_cmyk.jpg", "png_interlaced.png", "tiff_palette.tif"}) {
        all.push_back({seed, nullptr, "png"});
    }
    all.push_back(
        {"camera.png", [](const std::string& p) { writeWithCameraFields(p, 4); }, "png", true});
    all.push_back({"cmyk.jpg", [](const std::string& p) { writeInkJpeg(p, false); }, "png", true});
    // What shows the account would name the module where it is loaded.
    all.push_back({"camera.jpg", [](const std::string& p) { writeWithCameraFields(p, 3); }, "tga",
                   false, true});
    return all;
}

TEST(ModuleFree, RendersOfTheFourFormatsLeaveTheImageModuleUnloaded) {
    ::unsetenv("OCIO");
    TempDir dir;
    const std::string config = dir.file("custom.ocio");
    std::ofstream(config) << obs::test::kCustomConfig;
    int i = 0;
    for (const Render& r : renders()) {
        const std::string in = r.write ? dir.file(std::to_string(i) + "-" + r.in)
                                       : std::string(OBS_FUZZ_IMAGEIO_CORPUS) + "/" + r.in;
        if (r.write) {
            r.write(in);
        }
        const std::string out = dir.file(std::to_string(i++) + "." + r.out);
        std::vector<std::string> env = {"LD_DEBUG=files"};
        if (r.underConfig) {
            env.push_back("OCIO=" + config);
        }
        const auto run =
            obs::test::run(kCli, {"render", in, "-o", out, "--background", "white"}, env);
        const std::string what = r.in + " -> " + r.out + (r.underConfig ? " under $OCIO" : "");
        ASSERT_EQ(run.exitCode, 0)
            << what << ": "
            << run.err.substr(run.err.size() - std::min<size_t>(run.err.size(), 600));
        EXPECT_EQ(run.err.find(kModule) != std::string::npos, r.loadsModule) << what;
    }
}

} // namespace
