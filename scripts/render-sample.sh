#!/usr/bin/env bash
# The main job: build, then cast the shadow of the shipped sample layer into out/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target obscurandelle Obscurandelle
mkdir -p out
./build/release/cli/obscurandelle render examples/sample-layer.png -o out/sample-shadow.png \
    --light-source 25%,10% --projection-distance 30 --softness 12 --opacity 60% \
    --render glass-edge --color-influence 100% --resize-layer "$@"
