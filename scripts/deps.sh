#!/usr/bin/env bash
# Installs, through apt-get, the Debian packages this machine does not have yet:
#   scripts/deps.sh          what building and running the daemon needs
#   scripts/deps.sh --test   that and the test toolchain (scripts/test.sh, CI),
#                            with the arm64 cross build (dpkg gains arm64)
set -euo pipefail

# Build and run: compilers, build tools, the runtime's -dev packages.
build_packages=(
  cmake ninja-build g++ pkg-config
  libsystemd-dev libwayland-dev wayland-protocols plasma-wayland-protocols libxkbcommon-dev libxkbcommon-x11-dev libx11-dev libxtst-dev
  xkb-data
)

# Tests only: test libraries, sanitizers, the Windows cross build and Wine,
# packaging checks, headless X and compositors, the clean-room chroot.
test_packages=(
  clang clang-format libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev googletest
  iputils-ping iproute2 util-linux xvfb xauth x11-utils x11-xkb-utils xterm
  g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 g++-mingw-w64-i686 binutils-mingw-w64-i686 mingw-w64-tools wine wine64
  dpkg-dev lintian man-db adduser procps systemd desktop-file-utils wixl msitools
  sway wev cage wtype wayland-utils kwin-wayland libkf5service-bin dbus-daemon
  mutter gnome-shell libglib2.0-bin
  git debootstrap
)

# Tests only, the arm64 stage: the aarch64 cross compiler, qemu-user to run
# its programs, and the arm64 libraries through multiarch (the architecture
# arm64 is added to dpkg first).
cross_packages=(
  g++-aarch64-linux-gnu qemu-user
  libsystemd-dev:arm64 libwayland-dev:arm64 libxkbcommon-dev:arm64 libxkbcommon-x11-dev:arm64 libx11-dev:arm64
  libxtst-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64 libstdc++6:arm64 libgcc-s1:arm64
)

case "${1:-}" in
  "") packages=("${build_packages[@]}") ;;
  --test) packages=("${build_packages[@]}" "${test_packages[@]}" "${cross_packages[@]}") ;;
  *)
    echo "deps.sh: unknown option '$1'; use no option (build and run) or --test (also the test toolchain)" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  # A package of another architecture needs that architecture in dpkg first.
  for arch in $(printf '%s\n' "${missing[@]}" | sed -n 's/.*:\([a-z0-9]*\)$/\1/p' | sort -u); do
    if [ "$arch" != "$(dpkg --print-architecture)" ] && ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
      echo "adding the architecture $arch to dpkg (multiarch)"
      $SUDO dpkg --add-architecture "$arch"
    fi
  done
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
