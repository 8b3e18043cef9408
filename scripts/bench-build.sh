# Sourced by the benchmark scripts: the Release build they measure, configured, in $build
# (build/release, or the folder $OBS_BENCH_BUILD names), and bench_build TARGET... to build it.
if [ -n "${OBS_BENCH_BUILD:-}" ]; then
    build=$OBS_BENCH_BUILD
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOBS_WERROR=ON >/dev/null
else
    build=build/release
    cmake --preset release >/dev/null
fi
bench_build() {
    cmake --build "$build" -j "$(nproc)" --target "$@"
}
