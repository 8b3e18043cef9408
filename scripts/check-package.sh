#!/usr/bin/env bash
# Inside a fresh root, as root (scripts/test-package.sh runs it): the package installs with only
# its runtime dependencies, whose closure it measures, renders the four formats it reads and
# writes itself, works from the PATH, shows its man page, completes in bash and removes cleanly.
# Given the image module's package too, that installs beside it and writes TGA.
#   check-package.sh PACKAGE.deb [EXTRA-FORMATS.deb]
set -euo pipefail
deb=$(realpath "$1")
extra=${2:+$(realpath "$2")}
export DEBIAN_FRONTEND=noninteractive
fail() { echo "check-package: FAIL: $*" >&2; exit 1; }
count() { dpkg-query -W -f='${Status}\n' | grep -c "install ok installed"; }
here=$(dirname "$(realpath "$0")")
# shellcheck source=scripts/package-closure.sh
source "$here/package-closure.sh"

apt-get update -q >/dev/null
# Measured on the bare root (a minimal Debian 12), before anything the checks use is installed.
measure_install "$deb"
closure_verdict
! apt-get install -s -y --no-install-recommends "$deb" | grep -q "^Inst libopenimageio" ||
    fail "the package brings OpenImageIO"
# What the checks use, not the package: man and bash's completion loader.
apt-get install -y -q --no-install-recommends man-db bash-completion >/dev/null
before=$(count)
apt-get install -y --no-install-recommends "$deb" | tee /tmp/install.log |
    grep -E "newly installed|Need to get|additional disk space"
added=$(($(count) - before))
echo "check-package: the package and $((added - 1)) dependent packages installed"
dpkg-deb --field "$deb" Depends
measure_closure obscurandelle

work=$(mktemp -d)
cd "$work"
[ "$(command -v obscurandelle)" = /usr/bin/obscurandelle ] || fail "obscurandelle is not on the PATH"
obscurandelle --version
sample=/usr/share/doc/obscurandelle/examples/sample-layer.png
obscurandelle render "$sample" -o out/sample-shadow.png \
    --light-source 25%,10% --projection-distance 30 --softness 12 --opacity 60% \
    --render glass-edge --color-influence 100% --resize-layer
[ -s out/sample-shadow.png ] || fail "the sample render wrote nothing"
echo "check-package: rendered $work/out/sample-shadow.png"

# The four formats without the image module: each written, then read back as a layer.
for ext in png exr tif jpg; do
    opts=(--softness 4 --scale 1/4)
    [ "$ext" != jpg ] || opts+=(--background white)
    obscurandelle render "$sample" -o "four/shadow.$ext" "${opts[@]}" 2>/dev/null ||
        fail "the package alone does not write $ext"
    obscurandelle render "four/shadow.$ext" -o "four/again-$ext.png" --scale 1/2 2>/dev/null ||
        fail "the package alone does not read the $ext it wrote"
done
echo "check-package: PNG, OpenEXR, TIFF and JPEG written and read back without the image module"
rc=0
obscurandelle render "$sample" -o out/shadow.tga 2>tga.txt || rc=$?
[ "$rc" -eq 3 ] && grep -q "apt install obscurandelle-extra-formats" tga.txt ||
    fail "a TGA output without the module exits $rc, not 3 naming its package: $(cat tga.txt)"
[ ! -e out/shadow.tga ] || fail "a TGA output without the module left a file"
echo "check-package: a TGA output says: $(cat tga.txt)"

MANPAGER=cat MANWIDTH=80 man obscurandelle >man.txt 2>&1 || fail "man obscurandelle: $(cat man.txt)"
grep -q "obscurandelle-render" man.txt || fail "man obscurandelle shows no command list"
MANPAGER=cat MANWIDTH=80 man obscurandelle-render | grep -q -- "--render MODE" ||
    fail "man obscurandelle-render lists no --render"
echo "check-package: man obscurandelle shows the page"

got=$(bash -c 'source /usr/share/bash-completion/bash_completion
    _completion_loader obscurandelle
    complete -p obscurandelle
    COMP_WORDS=(obscurandelle render in.png --ren) COMP_CWORD=3
    _obscurandelle
    echo "${COMPREPLY[*]}"')
echo "$got"
[ "$(tail -n 1 <<<"$got")" = "--render" ] || fail "bash completes --ren to '$got', not --render"
echo "check-package: bash completes --ren to --render"

if [ -n "$extra" ]; then
    measure_install "$extra"
    with=$(count)
    apt-get install -y -q --no-install-recommends "$extra" >/dev/null
    echo "check-package: the image module's package and $(($(count) - with - 1)) more installed"
    obscurandelle render "$sample" -o out/shadow.tga --softness 4 --scale 1/4 ||
        fail "the image module's package does not write TGA"
    [ -s out/shadow.tga ] || fail "the TGA render wrote nothing"
    echo "check-package: rendered $work/out/shadow.tga with the image module"
fi

cd /
apt-get purge -y -q obscurandelle ${extra:+obscurandelle-extra-formats} >/dev/null
apt-get autoremove --purge -y -q >/dev/null
left=$(find / -xdev \( -path /proc -o -path /sys -o -path /home -o -path /tmp -o -path /var/cache/man \) \
    -prune -o \
    -name '*obscurandelle*' -print | grep -v -e "^$deb$" -e "^$extra$" || true)
[ -z "$left" ] || fail "files left after removing the package: $left"
[ "$(count)" -eq "$before" ] || fail "$(($(count) - before)) packages left after removing it"
echo "check-package: removed cleanly (no file left, back to $before packages)"
