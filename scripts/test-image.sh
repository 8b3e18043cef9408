#!/usr/bin/env bash
# The container image from scripts/image.sh renders a frame from a mounted folder as its
# non-root user: with podman where it runs, else the image's own root file system (unpacked
# from the OCI archive by umoci) in a chroot. Runs as root; by hand:
#   bash scripts/test-image.sh [build/image/obscurandelle_VERSION_oci.tar]
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
    exec sudo bash "$0" "$@"
fi
archive=${1:-}
if [ -z "$archive" ]; then
    bash scripts/image.sh
    archive=$(ls build/image/obscurandelle_*_oci.tar)
fi
archive=$(realpath "$archive")
tmp=$(mktemp -d)
mounted=()
cleanup() {
    local m
    for m in "${mounted[@]}"; do umount -l "$m" 2>/dev/null || true; done
    rm -rf --one-file-system "$tmp"
}
trap cleanup EXIT
fail() { echo "test-image: FAIL: $*" >&2; exit 1; }

# The folder a farm node would mount: a layer in, the frame out, owned by the image's user.
mkdir "$tmp/shot"
cp examples/sample-layer.png "$tmp/shot/layer.png"
chown -R 1000:1000 "$tmp/shot"
args=(render layer.png -o out/shadow.png --light-source 25%,10% --softness 12 --resize-layer)

# podman where it runs: in some sandboxes it loads images but its runtime may not set a
# container's limits, and the chroot below is the same root file system.
by_podman() {
    command -v podman >/dev/null && podman info >/dev/null 2>&1 || return 1
    local image rc=0
    image=$(podman load -q -i "$archive" | sed -n 's/^Loaded image: //p' | tail -n 1)
    [ -n "$image" ] || fail "podman loaded no image from $archive"
    podman run --rm --network none -v "$tmp/shot:/work" "$image" "${args[@]}" || rc=$?
    podman rmi -f "$image" >/dev/null
    return "$rc"
}

by_chroot() {
    mkdir "$tmp/oci"
    tar -xf "$archive" -C "$tmp/oci"
    local tag root m
    tag=$(umoci ls --layout "$tmp/oci")
    umoci unpack --image "$tmp/oci:$tag" "$tmp/bundle" >/dev/null
    tr -d ' \n\t' <"$tmp/bundle/config.json" | grep -q '"user":{"uid":1000,' ||
        fail "the image does not run as uid 1000: $(cat "$tmp/bundle/config.json")"
    root=$tmp/bundle/rootfs
    for m in proc dev; do
        mount --bind "/$m" "$root/$m"
        mounted+=("$root/$m")
    done
    mount --bind "$tmp/shot" "$root/work"
    mounted+=("$root/work")
    chroot --userspec=1000:1000 "$root" /usr/bin/env -i HOME=/home/render \
        PATH=/usr/bin:/bin sh -c "cd /work && obscurandelle $(printf "'%s' " "${args[@]}")"
}

if by_podman; then
    echo "test-image: ran with podman"
else
    echo "test-image: podman does not run the image here; its root file system in a chroot"
    by_chroot
fi
[ -s "$tmp/shot/out/shadow.png" ] || fail "no frame was written into the mounted folder"
[ "$(stat -c %u "$tmp/shot/out/shadow.png")" = 1000 ] || fail "the frame is not the user's"
echo "test-image: rendered a frame into the mounted folder as uid 1000 ($(du -m "$archive" | cut -f1) MB image)"
