#!/usr/bin/env bash
# Installs the program component into a scratch prefix, moves the tree elsewhere and runs it from
# the PATH in a third folder: it must find every part relative to itself, say its version and
# commit, and hold no path of the build tree.
#   install_test.sh BUILD_DIR VERSION
set -euo pipefail
build=$1
version=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Stripped, as a package installs it: debug sections name the folder the objects were built in.
cmake --install "$build" --prefix "$tmp/first" --component program --strip >/dev/null
mv "$tmp/first" "$tmp/moved"
tree=$tmp/moved
for f in bin/obscurandelle lib/obscurandelle/libObscurandelle.so \
    lib/obscurandelle/obscurandelle-decode share/obscurandelle/locales/pseudo.txt \
    share/doc/obscurandelle/README.md share/doc/obscurandelle/examples/sample-layer.png \
    share/man/man1/obscurandelle.1.gz share/man/man1/obscurandelle-render.1.gz \
    share/bash-completion/completions/obscurandelle share/zsh/vendor-completions/_obscurandelle; do
    [ -e "$tree/$f" ] || fail "$f is not installed"
done
# The image module comes in a component of its own, as the package of its own that brings
# OpenImageIO.
[ ! -e "$tree/lib/obscurandelle/libobs_imageio_oiio.so" ] ||
    fail "the program component holds the image module"
# The sanitizers' metadata names the source of each global, generated ones in the build tree
# among them: a name for their reports, never a path the program opens.
if grep -raoF "$build" "$tree" >/dev/null &&
    grep -raoE "$build[^[:cntrl:]]*" "$tree" | grep -vE '\.(cpp|h)$'; then
    fail "the files above hold the build folder's path $build"
fi

mkdir "$tmp/work"
cd "$tmp/work"
run() { env -u OBSCURANDELLE_EFFECT -u OBSCURANDELLE_IMAGEIO PATH="$tree/bin:/usr/bin:/bin" "$@"; }

out=$(run obscurandelle --version) || fail "--version failed: $out"
grep -qE "^obscurandelle $version \(commit ([0-9a-f]{7,}(-modified)?|unknown)\)$" <<<"$out" ||
    fail "--version does not give the version and commit: $out"
grep -qF "effect: Obscurandelle" <<<"$out" && grep -qF "($tree/lib/obscurandelle/libObscurandelle.so)" <<<"$out" ||
    fail "--version does not name the installed effect: $out"
out=$(run obscurandelle about) || fail "about failed: $out"
grep -qE "^built with: .*[0-9]" <<<"$out" || fail "about lists no library versions: $out"

run obscurandelle render "$tree/share/doc/obscurandelle/examples/sample-layer.png" -o shadow.png \
    --softness 4 --scale 1/4 || fail "the installed program does not render"
[ -s shadow.png ] || fail "render wrote no shadow.png"
echo "the moved tree renders from the PATH"

# Without the module a TGA output is refused before anything is rendered, saying what is missing;
# with its component installed into the moved tree it is written.
if [ -e "$build/imageio/libobs_imageio_oiio.so" ]; then
    rc=0
    run obscurandelle render shadow.png -o shadow.tga 2>tga.txt || rc=$?
    [ "$rc" -eq 3 ] && grep -qF "no libobs_imageio_oiio.so at" tga.txt ||
        fail "a TGA output without the module exits $rc: $(cat tga.txt)"
    cmake --install "$build" --prefix "$tree" --component extra-formats --strip >/dev/null
    [ -e "$tree/lib/obscurandelle/libobs_imageio_oiio.so" ] || fail "the image module is not installed"
    ! grep -qaF "$build" "$tree/lib/obscurandelle/libobs_imageio_oiio.so" ||
        fail "the image module holds the build folder's path $build"
    run obscurandelle render shadow.png -o shadow.tga || fail "the installed module writes no TGA"
    [ -s shadow.tga ] || fail "render wrote no shadow.tga"
    echo "the moved tree writes TGA once the image module's component is installed"
fi
