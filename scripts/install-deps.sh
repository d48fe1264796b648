#!/usr/bin/env bash
# Installs what the build needs on Debian, and nothing that is there already.
#   scripts/install-deps.sh                   the Linux build, its tests and the demo
#   scripts/install-deps.sh windows           also the 32-bit Windows cross build, wine and
#                                             what the Windows test bed (Ruby 1.8.7, Avian) builds with
#   scripts/install-deps.sh aarch64           also the 64-bit ARM cross build and qemu
#   scripts/install-deps.sh windows aarch64   both
#   scripts/install-deps.sh jruby             also JRuby, for the benchmark
#   scripts/install-deps.sh valgrind          also valgrind, for the cache counts
#   scripts/install-deps.sh gnuplot           also gnuplot, for the benchmark's figures
set -euo pipefail

packages=(cmake make g++ pkg-config binutils ruby ruby-dev openjdk-17-jdk-headless junit5 libgtest-dev)
for extra in "$@"; do
  case $extra in
    windows) packages+=(g++-mingw-w64-i686 libz-mingw-w64-dev zlib1g-dev wine wine32:i386) ;;
    # The arm64 Ruby installs beside the amd64 one; the arm64 JRE can't
    # (scripts/arm64-jre.sh unpacks it into a folder instead).
    aarch64) packages+=(qemu-user g++-aarch64-linux-gnu libruby3.1:arm64 ruby3.1-dev:arm64
                        libstdc++6:arm64 zlib1g:arm64 libgtest-dev:arm64) ;;
    jruby | valgrind) packages+=("$extra") ;;
    gnuplot) packages+=(gnuplot-nox) ;;
    *) echo "unknown: $extra" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=""
[[ $(id -u) -ne 0 ]] && sudo="sudo"
for arch in i386 arm64; do
  if [[ " ${missing[*]} " == *":$arch "* ]] && ! dpkg --print-foreign-architectures | grep -qx $arch; then
    $sudo dpkg --add-architecture $arch
  fi
done
echo "Installing: ${missing[*]}"
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends \
  -o DPkg::Lock::Timeout=600 "${missing[@]}"
