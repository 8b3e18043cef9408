#!/usr/bin/env bash
# Installs what the project needs on a fresh Debian machine; does nothing when it is all there.
#   bash scripts/bootstrap.sh           what building and running the program need
#   bash scripts/bootstrap.sh --tests   that and what the tests and tools add
#   bash scripts/bootstrap.sh --package that and what building the package and the image add
set -euo pipefail
cd "$(dirname "$0")/.."
tests=0
lists=(scripts/packages.txt)
for arg in "$@"; do
    case "$arg" in
    --tests) tests=1 lists+=(scripts/packages-test.txt) ;;
    --package) lists+=(scripts/packages-package.txt) ;;
    *) echo "usage: bootstrap.sh [--tests] [--package]" >&2; exit 2 ;;
    esac
done
mapfile -t wanted < <(cat "${lists[@]}" | grep -v -E '^\s*(#|$)')
missing=()
for pkg in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
# The browser tests' Node.js may come from elsewhere than Debian; Debian's is the fallback.
[ "$tests" -eq 0 ] || command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
if ((${#missing[@]})); then
    echo "bootstrap: installing ${missing[*]}"
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    export DEBIAN_FRONTEND=noninteractive
    "${sudo_cmd[@]}" apt-get update -q
    "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The browser tests' npm packages, pinned by the lock file; installed again when the lock changes.
if [ "$tests" -eq 1 ] && [ -f preview/tests/package.json ] &&
    ! cmp -s preview/tests/package-lock.json preview/tests/node_modules/.obs-installed-lock; then
    (cd preview/tests && npm ci --no-audit --no-fund &&
        cp package-lock.json node_modules/.obs-installed-lock)
fi
