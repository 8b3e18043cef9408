#!/usr/bin/env bash
# Builds the release preset and measures the browser preview in the system's Chromium, with 1080p
# and 4K layers made on the way, at Fit and at 100 % zoom: typed change to first and to final
# picture (medians), light drag in pictures a second with pointer events dispatched inside the
# page at 125 a second, release to final picture; and the median time of 20 small requests on
# one kept-alive connection beside 20 on a connection each; playback of a 48-frame 1080p
# sequence (first pass, then from the cache). Not part of the tests; timings mean
# something only on a quiet machine (the load average is printed with the figures).
#
#   bash scripts/bench-preview.sh
#   OBS_BENCH_CHANGES=21 OBS_BENCH_DRAG_MS=6000 bash scripts/bench-preview.sh
set -euo pipefail
cd "$(dirname "$0")/.."
command -v chromium >/dev/null && command -v node >/dev/null || bash scripts/bootstrap.sh --tests
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
[ -d preview/tests/node_modules/playwright-core ] || (cd preview/tests && npm ci --no-audit --no-fund)
OBS_BUILD_DIR="$PWD/build/release" node preview/tests/bench.mjs
