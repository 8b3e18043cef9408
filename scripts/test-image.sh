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

if command -v podman >/dev/null && podman info >/dev/null 2>&1; then
    echo "test-image: with podman"
    podman load -q -i "$archive"
    tag=$(tar -xOf "$archive" index.json | grep -o '"org.opencontainers.image.ref.name":"[^"]*"' |
        cut -d'"' -f4)
    podman run --rm --network none -v "$tmp/shot:/work" "localhost/obscurandelle:$tag" "${args[@]}"
else
    echo "test-image: podman does not run here; the image's root file system in a chroot"
    mkdir "$tmp/oci"
    tar -xf "$archive" -C "$tmp/oci"
    tag=$(umoci ls --layout "$tmp/oci")
    umoci unpack --image "$tmp/oci:$tag" "$tmp/bundle" >/dev/null
    root=$tmp/bundle/rootfs
    tr -d ' \n\t' <"$tmp/bundle/config.json" | grep -q '"user":{"uid":1000,' ||
        fail "the image does not run as uid 1000: $(cat "$tmp/bundle/config.json")"
    for m in proc dev; do
        mount --bind "/$m" "$root/$m"
        mounted+=("$root/$m")
    done
    mount --bind "$tmp/shot" "$root/work"
    mounted+=("$root/work")
    chroot --userspec=1000:1000 "$root" /usr/bin/env -i HOME=/home/render \
        PATH=/usr/bin:/bin sh -c "cd /work && obscurandelle $(printf "'%s' " "${args[@]}")"
fi
[ -s "$tmp/shot/out/shadow.png" ] || fail "no frame was written into the mounted folder"
[ "$(stat -c %u "$tmp/shot/out/shadow.png")" = 1000 ] || fail "the frame is not the user's"
echo "test-image: rendered a frame into the mounted folder as uid 1000 ($(du -m "$archive" | cut -f1) MB image)"
