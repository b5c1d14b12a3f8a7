#!/usr/bin/env bash
# Runs .ci/run on a fresh clone inside a minimal Debian 12 chroot, which has
# nothing but what scripts/deps.sh installs: the proof that CI passes on a new
# machine. Needs root and debootstrap; takes a few minutes more than CI itself.
#
#   scripts/clean-room.sh [--cpus LIST] [ROOT]
#
# ROOT (default /var/tmp/zel-clean-room) is made with debootstrap when it does
# not exist yet and kept for the next run; the clone inside is made anew each
# time. --cpus runs the whole job under taskset (e.g. --cpus 0,1 for the
# 2-core budget). The run's output is in ROOT/ci.log, its last line the
# "N passed, M failed" summary.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cpus=""
if [ "${1:-}" = --cpus ]; then
  cpus=$2
  shift 2
fi
root=${1:-/var/tmp/zel-clean-room}
[ "$(id -u)" -eq 0 ] || { echo "clean-room: needs root (chroot, mounts)"; exit 2; }
command -v debootstrap >/dev/null || { echo "clean-room: debootstrap is missing (package debootstrap)"; exit 2; }

if [ ! -x "$root/bin/bash" ]; then
  echo "clean-room: making a minimal Debian 12 in $root"
  debootstrap --variant=minbase bookworm "$root" http://deb.debian.org/debian >"$root.debootstrap.log" 2>&1 || {
    tail -20 "$root.debootstrap.log"
    exit 1
  }
fi
cp /etc/resolv.conf "$root/etc/resolv.conf"

mounts=()
mount_into() {
  mkdir -p "$root$2"
  mount "${@:3}" "$1" "$root$2"
  mounts=("$root$2" "${mounts[@]}")
}
cleanup() {
  local m
  for m in "${mounts[@]}"; do umount -l "$m" 2>/dev/null || true; done
}
trap cleanup EXIT
mount_into proc /proc -t proc
mount_into sysfs /sys -t sysfs
mount_into /dev /dev --rbind
mount_into tmpfs /tmp -t tmpfs
mount_into tmpfs /dev/shm -t tmpfs

# A clean clone of what is committed, with the shared folder beside it.
rm -rf "$root/work"
mkdir -p "$root/work"
git clone -q "$here" "$root/work/main"
cp -r "$(cd "$here/.." && pwd)/shared" "$root/work/shared" 2>/dev/null ||
  echo "clean-room: no shared folder beside $here"

run=(chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8
  /bin/bash -c 'cd /work/main && apt-get update -qq && bash .ci/run')
[ -n "$cpus" ] && run=(taskset -c "$cpus" "${run[@]}")
echo "clean-room: running .ci/run${cpus:+ on CPUs $cpus}; output in $root/ci.log"
start=$SECONDS
status=0
"${run[@]}" >"$root/ci.log" 2>&1 || status=$?
echo "clean-room: .ci/run exited $status after $(((SECONDS - start) / 60)) min $(((SECONDS - start) % 60)) s"
tail -n 3 "$root/ci.log"
exit "$status"
