#!/usr/bin/env bash
# Inside a fresh root, as root (scripts/test-package.sh runs it): the package installs with only
# its runtime dependencies, works from the PATH, shows its man page, completes in bash and
# removes cleanly.
#   check-package.sh PACKAGE.deb
set -euo pipefail
deb=$(realpath "$1")
export DEBIAN_FRONTEND=noninteractive
fail() { echo "check-package: FAIL: $*" >&2; exit 1; }
count() { dpkg-query -W -f='${Status}\n' | grep -c "install ok installed"; }

apt-get update -q >/dev/null
# What the checks use, not the package: man and bash's completion loader.
apt-get install -y -q --no-install-recommends man-db bash-completion >/dev/null
before=$(count)
apt-get install -y --no-install-recommends "$deb" | tee /tmp/install.log |
    grep -E "newly installed|Need to get|additional disk space"
added=$(($(count) - before))
echo "check-package: the package and $((added - 1)) dependent packages installed"
dpkg-deb --field "$deb" Depends

work=$(mktemp -d)
cd "$work"
[ "$(command -v obscurandelle)" = /usr/bin/obscurandelle ] || fail "obscurandelle is not on the PATH"
obscurandelle --version
obscurandelle render /usr/share/doc/obscurandelle/examples/sample-layer.png -o out/sample-shadow.png \
    --light-source 25%,10% --projection-distance 30 --softness 12 --opacity 60% \
    --render glass-edge --color-influence 100% --resize-layer
[ -s out/sample-shadow.png ] || fail "the sample render wrote nothing"
echo "check-package: rendered $work/out/sample-shadow.png"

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

cd /
apt-get purge -y -q obscurandelle >/dev/null
apt-get autoremove --purge -y -q >/dev/null
left=$(find / -xdev \( -path /proc -o -path /sys -o -path /home -o -path /tmp -o -path /var/cache/man \) \
    -prune -o \
    -name '*obscurandelle*' -print | grep -v "^$deb$" || true)
[ -z "$left" ] || fail "files left after removing the package: $left"
[ "$(count)" -eq "$before" ] || fail "$(($(count) - before)) packages left after removing it"
echo "check-package: removed cleanly (no file left, back to $before packages)"
