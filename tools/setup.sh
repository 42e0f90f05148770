#!/usr/bin/env bash
# Installs what building and testing need, from Debian's packages.
set -euo pipefail
packages=(
  cmake ninja-build g++ pkg-config googletest libgtest-dev libboost-dev
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  wine wine64 xvfb xauth x11-utils xdotool imagemagick
  php-cli curl procps hyperfine iproute2
  chromium util-linux coreutils
  cups cups-client libcups2-dev wrk nginx-light
  clang-14 libclang-rt-14-dev llvm-14 clang-format-14 python3
  libfreetype-dev libqrencode-dev zlib1g-dev fonts-dejavu-core
  fonts-noto-core fonts-noto-cjk fonts-noto-color-emoji
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
