// The OpenCV peer and the bandwidth floor on the reference workload, at all cores and at one
// thread: the median of several runs after a warm-up, the three candidates alternating.
//
//   peer_bench [runs]      (default 9 runs after 2 warm-ups)
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bench/common/timing.h"
#include "bench/peer/bandwidth.h"
#include "bench/peer/opencv_shadow.h"
#include "examples/reference_layer.h"

using namespace obs::bench;

namespace {

// The lists grow together, so index i in each one belongs to the same timed run. Medians are later
// taken per list, each possibly from a different run, so the stage medians need not add up to the
// median total.
struct Samples {
    std::vector<double> total, prepare, blur, warp, finish;

    void add(double seconds, const PeerStageTimes& t) {
        total.push_back(seconds);
        prepare.push_back(t.prepare);
        blur.push_back(t.blur);
        warp.push_back(t.warp);
        finish.push_back(t.finish);
    }
};

double ms(double seconds) {
    return seconds * 1e3;
}

void printPeer(const char* name, const Samples& s) {
    std::printf("  %-22s %8.1f ms   (padded copy %.1f, blur %.1f, warp %.1f, finish %.1f)\n", name,
                ms(median(s.total)), ms(median(s.prepare)), ms(median(s.blur)), ms(median(s.warp)),
                ms(median(s.finish)));
}

} // namespace

int main(int argc, char** argv) {
    // Text that is not a number makes atoi give 0, which becomes 1 here, as does a negative count,
    // so the medians below have at least one sample.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    const int warmups = 2;
    const ReferenceWorkload w;

    RgbaImage layer;
    const double drawSeconds =
        timeOnce([&] { layer = makeReferenceLayer(w.layerWidth, w.layerHeight); });
    std::printf("reference layer %dx%d drawn in %.1f ms, checksum %016llx\n", layer.width,
                layer.height, ms(drawSeconds),
                static_cast<unsigned long long>(checksum(layer.rgba)));
    std::printf("output %dx%d, layer at (%d, %d); median of %d runs after %d warm-ups\n",
                w.outputWidth, w.outputHeight, w.originX, w.originY, runs, warmups);

    const PeerShadowParams regular = peerParams(w, false);
    const PeerShadowParams glass = peerParams(w, true);
    StreamBench stream(StreamGeometry{w.layerWidth, w.layerHeight, w.outputWidth, w.outputHeight,
                                      w.originX, w.originY});
    // Both outputs live outside the loops, so after the first call of each kind their pixels are
    // reused. No scratch is passed to the render calls, so the working images are allocated inside
    // each timed call.
    RgbaImage outRegular;
    RgbaImage outGlass;

    // hardware_concurrency may return 0 when the count is unknown. The value only labels the
    // all-cores bandwidth row; it sets no thread count.
    const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
    for (int threads : {0, 1}) {
        const int opencvThreads = setPeerThreads(threads);
        Samples sr;
        Samples sg;
        std::vector<double> sb;
        // With 9 runs, i goes from 0 to 10: passes 0 and 1 are timed but dropped, and 2 to 10 are
        // kept. Running all three candidates in each pass spreads a slow drift of the machine over
        // them evenly.
        for (int i = 0; i < warmups + runs; ++i) {
            PeerStageTimes t;
            const double r = timeOnce([&] { renderPeerShadow(layer, regular, outRegular, &t); });
            if (i >= warmups) {
                sr.add(r, t);
            }
            // This call is handed the same t as the Regular one, so sr.add has to copy the Regular
            // stage times before it.
            const double g = timeOnce([&] { renderPeerShadow(layer, glass, outGlass, &t); });
            if (i >= warmups) {
                sg.add(g, t);
            }
            const double b = stream.runSeconds(threads);
            if (i >= warmups) {
                sb.push_back(b);
            }
        }
        std::printf("%s (OpenCV threads %d):\n", threads == 1 ? "one thread" : "all cores",
                    opencvThreads);
        printPeer("OpenCV Regular", sr);
        printPeer("OpenCV Glass Edge", sg);
        const double b = median(sb);
        // Decimal units: 500 MB moved in a median of 0.05 s prints as 10.0 GB/s.
        std::printf("  %-22s %8.1f ms   (%.1f GB/s over %.0f MB read and written, %d threads)\n",
                    "bandwidth pass", ms(b), streamBytes(stream.geometry()) / b / 1e9,
                    streamBytes(stream.geometry()) / 1e6, threads == 1 ? 1 : cores);
    }
    // These cover the last images rendered, which come from the one-thread pass because the loop
    // ends with 1.
    std::printf("output checksums: Regular %016llx, Glass Edge %016llx\n",
                static_cast<unsigned long long>(checksum(outRegular.rgba)),
                static_cast<unsigned long long>(checksum(outGlass.rgba)));
    return 0;
}
