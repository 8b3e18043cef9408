#!/usr/bin/env bash
# The container image for farm nodes and Kubernetes, from Debian packages alone (no registry):
# a minimal Debian 12 root made by mmdebstrap with the package installed and a user "render"
# (uid 1000), turned into an OCI image by umoci and written as an OCI archive:
#   bash scripts/image.sh [PACKAGE.deb [EXTRA-FORMATS.deb]]
#       ->  build/image/obscurandelle_VERSION_oci.tar
# A farm node renders frames of the four formats the program writes itself, so the image goes
# without the image module's package (OpenImageIO and some two hundred packages, about 1 GB)
# unless it is given: then it writes TGA, SGI, FITS and ICO too.
# The archive loads with `podman load -i`, or goes to a registry with
# `skopeo copy oci-archive:FILE docker://REGISTRY/obscurandelle:VERSION`. Runs as root.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
    exec sudo bash "$0" "$@"
fi
deb=${1:-}
extra=${2:+$(realpath "$2")}
if [ -z "$deb" ]; then
    bash scripts/package.sh >/dev/null
    deb=$(ls build/package/obscurandelle_*.deb)
fi
bash scripts/bootstrap.sh --package >/dev/null
deb=$(realpath "$deb")
version=$(dpkg-deb --field "$deb" Version)
version=${version%-*}
out=build/image
rm -rf "$out"
mkdir -p "$out"

# The root: apt's variant (apt resolves the package's Depends), the package, a user, and
# nothing apt downloaded or listed.
debs=("$deb" ${extra:+"$extra"})
copied=()
for d in "${debs[@]}"; do copied+=("/tmp/$(basename "$d")"); done
mmdebstrap --quiet --variant=apt --include=ca-certificates \
    --customize-hook="copy-in ${debs[*]} /tmp" \
    --customize-hook="chroot \"\$1\" apt-get install -y -q --no-install-recommends ${copied[*]}" \
    --customize-hook='rm -f "$1"/tmp/*.deb' \
    --customize-hook='chroot "$1" useradd --uid 1000 --create-home --shell /bin/sh render' \
    --customize-hook='mkdir -p "$1"/work && chown 1000:1000 "$1"/work' \
    --customize-hook='rm -rf "$1"/var/lib/apt/lists/* "$1"/var/cache/apt/*.bin' \
    bookworm "$out/rootfs.tar"

# The OCI image: one layer of that root, the user, the folder and the command.
umoci init --layout "$out/oci"
umoci new --image "$out/oci:$version"
umoci unpack --image "$out/oci:$version" "$out/bundle" >/dev/null
tar -xf "$out/rootfs.tar" -C "$out/bundle/rootfs"
umoci repack --image "$out/oci:$version" "$out/bundle"
umoci config --image "$out/oci:$version" --author "Obscurandelle developers" \
    --config.user render --config.workingdir /work --config.entrypoint /usr/bin/obscurandelle \
    --config.cmd --help --config.env PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
umoci gc --layout "$out/oci"
rm -rf "$out/bundle" "$out/rootfs.tar"
archive=$out/obscurandelle_${version}_oci.tar
tar -C "$out/oci" -cf "$archive" .
echo "image: $archive ($(du -m "$archive" | cut -f1) MB; obscurandelle:$version)"
