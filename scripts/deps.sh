#!/usr/bin/env bash
# Installs, through apt-get, every Debian package the build and the tests need
# that this machine does not have yet.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang clang-format libclang-rt-14-dev pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libsystemd-dev libwayland-dev wayland-protocols plasma-wayland-protocols libxkbcommon-dev libxkbcommon-x11-dev libx11-dev libxtst-dev
  iputils-ping iproute2 util-linux xvfb x11-utils x11-xkb-utils xkb-data
  g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 g++-mingw-w64-i686 binutils-mingw-w64-i686 mingw-w64-tools wine wine64
  dpkg-dev lintian adduser procps systemd wixl msitools
  git debootstrap
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
