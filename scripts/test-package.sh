#!/usr/bin/env bash
# The Debian package on a brand-new Debian 12 root: builds it (scripts/package.sh) unless given,
# then in a root made by scripts/fresh-root.sh installs it with apt-get, renders the sample from
# the PATH in another folder, reads its man page, completes --ren to --render in bash and
# removes it, leaving no file of it and no package it brought. Takes a few minutes; run by hand:
#   bash scripts/test-package.sh [build/package/obscurandelle_VERSION-1_ARCH.deb]
set -euo pipefail
cd "$(dirname "$0")/.."
deb=${1:-}
if [ -z "$deb" ]; then
    bash scripts/package.sh
    deb=$(ls build/package/obscurandelle_*.deb)
fi
OBS_FRESH_COPY=$(realpath "$deb") bash scripts/fresh-root.sh \
    "bash scripts/check-package.sh /home/ci/in/$(basename "$deb")"
