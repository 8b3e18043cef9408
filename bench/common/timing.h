// Wall-clock timing for the benchmarks: the median of several runs after untimed warm-ups.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace obs::bench {

inline double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Lower median, so that an even number of runs still reports a time that was measured.
inline double median(std::vector<double> samples) {
    if (samples.empty()) {
        return 0.0;
    }
    const auto mid = samples.begin() + (samples.size() - 1) / 2;
    std::nth_element(samples.begin(), mid, samples.end());
    return *mid;
}

template <class F> double timeOnce(F&& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return secondsSince(start);
}

template <class F> double medianSeconds(F&& run, int warmups, int runs) {
    for (int i = 0; i < warmups; ++i) {
        run();
    }
    std::vector<double> samples;
    samples.reserve(size_t(std::max(runs, 1)));
    for (int i = 0; i < std::max(runs, 1); ++i) {
        samples.push_back(timeOnce(run));
    }
    return median(std::move(samples));
}

} // namespace obs::bench
