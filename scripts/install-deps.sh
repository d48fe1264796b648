#!/usr/bin/env bash
# Installs what the build needs on Debian, and nothing that is there already.
#   scripts/install-deps.sh           the Linux build, its tests and the demo
#   scripts/install-deps.sh windows   also the 32-bit Windows cross build, wine and
#                                     what the Windows test bed (Ruby 1.8.7, Avian) builds with
set -euo pipefail

packages=(cmake make g++ pkg-config binutils ruby ruby-dev openjdk-17-jdk-headless junit5 libgtest-dev)
if [[ "${1:-}" == windows ]]; then
  packages+=(g++-mingw-w64-i686 libz-mingw-w64-dev zlib1g-dev wine wine32:i386)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=""
[[ $(id -u) -ne 0 ]] && sudo="sudo"
if [[ " ${missing[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386
fi
echo "Installing: ${missing[*]}"
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
