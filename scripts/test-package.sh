#!/usr/bin/env bash
# The Debian packages on a brand-new Debian 12 root: builds them (scripts/package.sh) unless given,
# then in a root made by scripts/fresh-root.sh measures the runtime closure of the main package
# (the packages it brings and their installed size, against 25 packages and 50 MiB), installs it
# with apt-get, renders the sample from the PATH in another folder, writes and reads PNG,
# OpenEXR, TIFF and JPEG with it alone, reads its man page, completes --ren to --render in bash,
# installs the image module's package and writes TGA, and removes them, leaving no file of them
# and no package they brought. Takes a few minutes; run by hand:
#   bash scripts/test-package.sh [build/package/obscurandelle_VERSION-1_ARCH.deb [EXTRA.deb]]
set -euo pipefail
cd "$(dirname "$0")/.."
deb=${1:-}
extra=${2:-}
if [ -z "$deb" ]; then
    bash scripts/package.sh
    deb=$(ls build/package/obscurandelle_*.deb)
    extra=$(ls build/package/obscurandelle-extra-formats_*.deb)
fi
in=/home/ci/in
OBS_FRESH_COPY="$(realpath "$deb")${extra:+ $(realpath "$extra")}" bash scripts/fresh-root.sh \
    "bash scripts/check-package.sh $in/$(basename "$deb")${extra:+ $in/$(basename "$extra")}"
