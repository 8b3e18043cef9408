#!/usr/bin/env bash
# Builds the Debian packages in build/package/ and runs lintian on them:
#   bash scripts/package.sh     ->  build/package/obscurandelle_VERSION-1_ARCH.deb, and the image
#                                   module's build/package/obscurandelle-extra-formats_VERSION-1_ARCH.deb
# The program is built with Debian's hardening flags (dpkg-buildflags), without the tests, and
# names the module's package when the module is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh --package
build=build/package
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOBS_BUILD_TESTS=OFF \
    -DOBS_BUILD_BENCH=OFF -DOBS_WERROR=ON -DOBS_DEB_PACKAGE=ON \
    "-DCMAKE_CXX_FLAGS=$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
    "-DCMAKE_EXE_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)" \
    "-DCMAKE_SHARED_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)" \
    "-DCMAKE_MODULE_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)" >/dev/null
cmake --build "$build" -j "${OBS_JOBS:-$(nproc)}"
rm -f "$build"/obscurandelle*.deb
(cd "$build" && cpack -G DEB >/dev/null)
for deb in "$build"/obscurandelle_*.deb "$build"/obscurandelle-extra-formats_*.deb; do
    echo "package: $deb ($(du -k "$deb" | cut -f1) kB)"
    echo "  Depends: $(dpkg-deb --field "$deb" Depends)"
    suggests=$(dpkg-deb --field "$deb" Suggests)
    [ -z "$suggests" ] || echo "  Suggests: $suggests"
    echo "lintian:"
    lintian --info --display-info "$deb"
done
