#!/usr/bin/env bash
# The main job: build, then cast the shadow of the shipped sample layer into out/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target obscurandelle Obscurandelle obs_docs obs_changelog
mkdir -p out
./build/release/cli/obscurandelle render examples/sample-layer.png -o out/sample-shadow.png \
    --light-source 25%,10% --projection-distance 30 --softness 12 --opacity 60% \
    --render glass-edge --color-influence 100% --resize-layer "$@"
cat <<'END'

The program is build/release/cli/obscurandelle (it finds its effect library, image module and
decoder in the build tree around it). To put it on the PATH, with its man pages and shell
completions:
    sudo cmake --install build/release --prefix /usr/local --component program
or build the Debian package and install that:
    bash scripts/package.sh && sudo apt-get install ./build/package/obscurandelle_*.deb
END
