// The peer from file to file, for the file rows of scripts/bench.sh: OpenCV's own imread, the
// peer's shadow, OpenCV's own imwrite, the way a user without our tools would script it.
//
//   peer_files inputs DIR        writes the inputs of the rows: DIR/layer4k.png, DIR/layer4k.exr
//                                (3840x2160) and DIR/hd.0001.png .. DIR/hd.0048.png (1920x1080)
//   peer_files render IN OUT OURS [--frames A-B]
//                                renders IN (or the frames of the pattern IN, %04d) into OUT
//
// The output size is taken from OURS, our renderer's output of the same input, read before the
// clock starts; the layer's place in it (which only moves the composite) from the proportions of
// the reference workload. The light and the other values are the reference workload's, the light
// scaled with the layer. EXR is read and written as 32-bit float, 8-bit images in between.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "bench/peer/opencv_shadow.h"
#include "examples/reference_layer.h"

using namespace obs::bench;

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "peer_files: %s\n", what.c_str());
    std::exit(1);
}

bool isExr(const std::string& path) {
    return path.size() > 4 && path.compare(path.size() - 4, 4, ".exr") == 0;
}

// OpenCV keeps b, g, r, a; the peer r, g, b, a.
cv::Mat toMat(const RgbaImage& img, bool exr) {
    cv::Mat rgba(img.height, img.width, CV_8UC4, const_cast<uint8_t*>(img.rgba.data()));
    cv::Mat bgra;
    cv::cvtColor(rgba, bgra, cv::COLOR_RGBA2BGRA);
    if (exr) {
        cv::Mat f;
        bgra.convertTo(f, CV_32FC4, 1.0 / 255.0);
        return f;
    }
    return bgra;
}

RgbaImage fromMat(const cv::Mat& read) {
    cv::Mat bytes = read;
    if (read.depth() != CV_8U) {
        read.convertTo(bytes, CV_8U, read.depth() == CV_16U ? 1.0 / 257.0 : 255.0);
    }
    if (bytes.channels() != 4) {
        fail("the input has no alpha channel");
    }
    RgbaImage img = RgbaImage::blank(bytes.cols, bytes.rows);
    cv::Mat rgba(img.height, img.width, CV_8UC4, img.rgba.data());
    cv::cvtColor(bytes, rgba, cv::COLOR_BGRA2RGBA);
    return img;
}

void write(const std::string& path, const cv::Mat& m) {
    if (!cv::imwrite(path, m)) {
        fail("cannot write " + path);
    }
}

std::string frameName(const std::string& pattern, int frame) {
    char name[4096];
    std::snprintf(name, sizeof name, pattern.c_str(), frame);
    return name;
}

int inputs(const std::string& dir) {
    const RgbaImage big = makeReferenceLayer(3840, 2160);
    write(dir + "/layer4k.png", toMat(big, false));
    write(dir + "/layer4k.exr", toMat(big, true));
    const cv::Mat hd = toMat(makeReferenceLayer(1920, 1080), false);
    for (int f = 1; f <= 48; ++f) {
        write(frameName(dir + "/hd.%04d.png", f), hd);
    }
    return 0;
}

int render(const std::string& in, const std::string& out, const std::string& ours, int first,
           int last) {
    const cv::Mat like = cv::imread(frameName(ours, first), cv::IMREAD_UNCHANGED);
    if (like.empty()) {
        fail("cannot read " + frameName(ours, first));
    }
    const ReferenceWorkload w;
    const auto start = std::chrono::steady_clock::now();
    RgbaImage output;
    PeerScratch scratch;
    for (int f = first; f <= last; ++f) {
        const cv::Mat read = cv::imread(frameName(in, f), cv::IMREAD_UNCHANGED);
        if (read.empty()) {
            fail("cannot read " + frameName(in, f));
        }
        const RgbaImage layer = fromMat(read);
        const double scale = double(layer.width) / w.layerWidth;
        PeerShadowParams p = peerParams(w, false);
        p.lightX = w.lightX * scale;
        p.lightY = w.lightY * scale;
        p.outputWidth = like.cols;
        p.outputHeight = like.rows;
        p.originX = int32_t(std::lround(double(like.cols - layer.width) * w.originX /
                                        double(w.outputWidth - w.layerWidth)));
        p.originY = int32_t(std::lround(double(like.rows - layer.height) * w.originY /
                                        double(w.outputHeight - w.layerHeight)));
        if (!renderPeerShadow(layer, p, output, nullptr, &scratch)) {
            fail("the shadow was refused");
        }
        write(frameName(out, f), toMat(output, isExr(out)));
    }
    const double sec =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.3f\n", sec);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "inputs") {
        return inputs(argv[2]);
    }
    if ((argc == 5 || argc == 7) && std::string(argv[1]) == "render") {
        int first = 1, last = 1;
        if (argc == 7) {
            if (std::string(argv[5]) != "--frames" ||
                std::sscanf(argv[6], "%d-%d", &first, &last) != 2) {
                fail("--frames A-B");
            }
        }
        return render(argv[2], argv[3], argv[4], first, last);
    }
    std::fprintf(stderr, "usage: peer_files inputs DIR | peer_files render IN OUT OURS "
                         "[--frames A-B]\n");
    return 2;
}
