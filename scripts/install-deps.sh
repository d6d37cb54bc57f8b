#!/usr/bin/env bash
# Installs everything the build and the tests need from Debian's archive.
# Idempotent: when every package is present it only checks and exits.
set -euo pipefail

packages=(
  cmake ninja-build make file binutils
  g++ g++-multilib gcc-multilib
  clang libclang-rt-14-dev
  libgtest-dev:i386 libgmock-dev:i386
  libbenchmark-dev:i386
  libpcap0.8-dev:i386 tcpdump
  libcli11-dev
  libc6-dbg:i386
  iproute2 ethtool
)

if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${sudo[@]}" dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
