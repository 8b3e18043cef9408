#!/usr/bin/env bash
# Runs commands in a clean clone of the committed HEAD inside a brand-new minimal Debian 12 root
# (apt, git, sudo and nothing else), the way a new user's machine starts, then removes the root.
# A machine that already holds the packages hides a missing install step; this one does not.
#
#   bash scripts/fresh-root.sh                        # runs the README's test command
#   bash scripts/fresh-root.sh 'bash scripts/render-sample.sh' 'bash scripts/test.sh'
#
# Runs as root (or through sudo). Kept between runs under $OBS_FRESH_CACHE (default
# /var/tmp/obscurandelle-fresh): the bare root as a tarball and the downloaded package files
# (apt's .deb files, npm's tarballs). Neither installs anything by itself: every run unpacks a new
# root and installs from the project's own files. Only the machine's certificate bundle and the
# variables that point clients at it come in from outside, as on every new machine here.
# Runs sharing one cache take turns. OBS_FRESH_CPUS=0,1 pins the commands to those CPUs (a small
# machine). OBS_FRESH_COPY="FILE ..." copies those files into /home/ci/in/ of the root (a package
# built outside it, say). Exit status: that of the first command that fails, else 0.
set -euo pipefail
cd "$(dirname "$0")/.."
project=$PWD
if [ "$(id -u)" -ne 0 ]; then
    exec sudo --preserve-env=OBS_FRESH_CACHE,OBS_FRESH_CPUS,OBS_FRESH_COPY,OBS_FUZZ_SECONDS bash "$0" "$@"
fi
cmds=("$@")
[ ${#cmds[@]} -gt 0 ] || cmds=("bash scripts/test.sh")

cache=${OBS_FRESH_CACHE:-/var/tmp/obscurandelle-fresh}
mkdir -p "$cache/apt" "$cache/npm"
# Runs that share the cache take turns: two apt-gets on one archive folder refuse each other.
exec 9>"$cache/run.lock"
if ! flock -n 9; then
    echo "fresh-root: another run uses $cache; waiting for it"
    flock 9
fi
tarball=$cache/bookworm-minimal.tar
if [ ! -s "$tarball" ]; then
    if ! command -v mmdebstrap >/dev/null; then
        DEBIAN_FRONTEND=noninteractive apt-get update -q
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q mmdebstrap
    fi
    echo "fresh-root: building a minimal Debian 12 root"
    # mmdebstrap picks the output's format from its name, so the partial one ends in .tar too.
    rm -rf "$cache/building.tar"
    mmdebstrap --quiet --variant=apt --include=ca-certificates,git,sudo bookworm "$cache/building.tar"
    mv "$cache/building.tar" "$tarball"
fi

root=$(mktemp -d "$cache/root.XXXXXX")
mounts=(proc sys dev dev/pts dev/shm var/cache/apt/archives root/.npm)
cleanup() {
    local i
    for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do umount -l "$root/${mounts[i]}" 2>/dev/null || true; done
    rm -rf --one-file-system "$root"
}
trap cleanup EXIT
# A signal stops the command that runs in the root (its own process group) before the root goes.
child=
stop() {
    if [ -n "$child" ]; then
        kill -TERM -- "-$child" 2>/dev/null || true
        # A shell that ignores it is killed with its group after 5 s.
        (sleep 5 && kill -KILL -- "-$child" 2>/dev/null) &
        local killer=$! i
        wait "$child" 2>/dev/null || true
        # What the group still runs once its shell has gone (dpkg finishing a package, say) has
        # 5 s more, then is killed: nothing may write into the root while it is removed.
        for ((i = 0; i < 50; i++)); do
            kill -0 -- "-$child" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL -- "-$child" 2>/dev/null || true
        for ((i = 0; i < 20; i++)); do
            kill -0 -- "-$child" 2>/dev/null || break
            sleep 0.1
        done
        kill "$killer" 2>/dev/null || true
    fi
    exit "$1"
}
trap 'stop 130' INT
trap 'stop 143' TERM
tar -xf "$tarball" -C "$root"
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
cp /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/ca-certificates.crt" 2>/dev/null || true
[ -f /etc/npmrc ] && cp /etc/npmrc "$root/etc/npmrc"
passenv=()
for v in NODE_EXTRA_CA_CERTS SSL_CERT_FILE SSL_CERT_DIR CURL_CA_BUNDLE GIT_SSL_CAINFO \
    REQUESTS_CA_BUNDLE PIP_CERT OBS_FUZZ_SECONDS; do
    [ -n "${!v:-}" ] && passenv+=("$v=${!v}")
done
# apt keeps the .deb files it downloads only when told to.
echo 'Binary::apt::APT::Keep-Downloaded-Packages "true";' >"$root/etc/apt/apt.conf.d/10keep-debs"
rm -f "$root/etc/apt/apt.conf.d/docker-clean"
mkdir -p "$root/var/cache/apt/archives" "$root/root/.npm"
for m in proc sys dev dev/pts dev/shm; do mkdir -p "$root/$m"; mount --bind "/$m" "$root/$m"; done
mount --bind "$cache/apt" "$root/var/cache/apt/archives"
mount --bind "$cache/npm" "$root/root/.npm"
mkdir -p "$root/home/ci"
git clone -q "$project" "$root/home/ci/project"
[ -d "$project/../shared" ] && cp -a "$project/../shared" "$root/home/ci/shared"
if [ -n "${OBS_FRESH_COPY:-}" ]; then
    mkdir -p "$root/home/ci/in"
    # shellcheck disable=SC2086 # a list of paths
    cp $OBS_FRESH_COPY "$root/home/ci/in/"
fi

pin=()
[ -n "${OBS_FRESH_CPUS:-}" ] && pin=(taskset -c "$OBS_FRESH_CPUS")
status=0
for c in "${cmds[@]}"; do
    echo "== fresh-root: $c"
    start=$(date +%s)
    rc=0
    # In the background and waited for, so that a signal reaches the trap at once.
    setsid --wait "${pin[@]}" chroot "$root" /usr/bin/env -i HOME=/root \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 CI=true \
        "${passenv[@]}" bash -c "cd /home/ci/project && $c" </dev/null &
    child=$!
    wait "$child" || rc=$?
    child=
    echo "== fresh-root: exit $rc after $(($(date +%s) - start)) s: $c"
    if [ "$rc" -ne 0 ] && [ "$status" -eq 0 ]; then status=$rc; fi
done
exit "$status"
