#!/usr/bin/env bash
# Builds the Debian package in build/package/ and runs lintian on it:
#   bash scripts/package.sh     ->  build/package/obscurandelle_VERSION-1_ARCH.deb
# The program is built with Debian's hardening flags (dpkg-buildflags), without the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh --package
build=build/package
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOBS_BUILD_TESTS=OFF \
    -DOBS_BUILD_BENCH=OFF -DOBS_WERROR=ON \
    "-DCMAKE_CXX_FLAGS=$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
    "-DCMAKE_EXE_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)" \
    "-DCMAKE_SHARED_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)" \
    "-DCMAKE_MODULE_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)" >/dev/null
cmake --build "$build" -j "${OBS_JOBS:-$(nproc)}"
rm -f "$build"/obscurandelle_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/obscurandelle_*.deb)
echo "package: $deb ($(du -k "$deb" | cut -f1) kB)"
dpkg-deb --field "$deb" Depends
echo "lintian:"
lintian --info --display-info "$deb"
