#!/usr/bin/env bash
# Installs what the build needs on Debian, and nothing that is there already:
# the release's own JDK (default-jdk-headless: 17 on Debian 12, 21 on
# Debian 13) and Ruby (3.1 on Debian 12, 3.3 on Debian 13).
#   scripts/install-deps.sh                   the Linux build, its tests and the demo
#   scripts/install-deps.sh windows           also the 32-bit Windows cross build, wine and
#                                             what the Windows test bed (Ruby 1.8.7, Avian) builds with
#   scripts/install-deps.sh aarch64           also the 64-bit ARM cross build and qemu
#   scripts/install-deps.sh windows aarch64   both
#   scripts/install-deps.sh jruby             also JRuby, for the benchmark
#   scripts/install-deps.sh valgrind          also valgrind, for the cache counts
#   scripts/install-deps.sh gnuplot           also gnuplot, for the benchmark's figures
#   scripts/install-deps.sh matrix            also debootstrap, for scripts/matrix.sh's root
#   scripts/install-deps.sh gems              also gems with native extensions, for GemsTest
#   scripts/install-deps.sh maven             also Maven and the plugins that build and test
#                                             a jar offline from Debian's own repository
#                                             (/usr/share/maven-repo), for the consumer's test
#   scripts/install-deps.sh gradle            also Gradle, for the consumer's Gradle build
set -euo pipefail

sudo=""
[[ $(id -u) -ne 0 ]] && sudo="sudo"
updated=""

install() {  # packages...
  local missing=() p arch
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [[ ${#missing[@]} -eq 0 ]] && return 0
  for arch in i386 arm64; do
    if [[ " ${missing[*]} " == *":$arch "* ]] && ! dpkg --print-foreign-architectures | grep -qx $arch; then
      $sudo dpkg --add-architecture $arch
      updated=""
    fi
  done
  echo "Installing: ${missing[*]}"
  [[ -n $updated ]] || { $sudo apt-get update -q; updated=yes; }
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends \
    -o DPkg::Lock::Timeout=600 "${missing[@]}"
}

packages=(cmake make g++ pkg-config binutils ruby ruby-dev default-jdk-headless junit5 libgtest-dev)
aarch64=""
for extra in "$@"; do
  case $extra in
    windows) packages+=(g++-mingw-w64-i686 libz-mingw-w64-dev zlib1g-dev wine wine32:i386) ;;
    aarch64) packages+=(qemu-user g++-aarch64-linux-gnu libstdc++6:arm64 zlib1g:arm64 libgtest-dev:arm64)
             aarch64=yes ;;
    jruby | valgrind) packages+=("$extra") ;;
    gnuplot) packages+=(gnuplot-nox) ;;
    matrix) packages+=(debootstrap) ;;
    gems) packages+=(ruby-msgpack ruby-sqlite3 bundler) ;;
    # The same names on Debian 12 and 13; Surefire's JUnit 5 provider is in libsurefire-java.
    maven) packages+=(maven libmaven-resources-plugin-java libmaven-compiler-plugin-java libsurefire-java
                      libmaven-jar-plugin-java) ;;
    gradle) packages+=(gradle) ;;
    *) echo "unknown: $extra" >&2; exit 2 ;;
  esac
done
install "${packages[@]}"

if [[ -n $aarch64 ]]; then
  # The libraries that the arm64 Ruby of the host's series (libruby depends
  # on libruby3.N) needs; scripts/arm64-sysroot.sh unpacks that Ruby itself,
  # and the arm64 JRE, which apt can't install beside the amd64 ones.
  series=$(dpkg-query -W -f='${Depends}' libruby | grep -o 'libruby[0-9.]*' | head -n 1)
  [[ -n $series ]] || { echo "install-deps: no libruby3.N behind libruby" >&2; exit 1; }
  mapfile -t libraries < <(apt-cache depends "$series:arm64" | awk '$1 == "Depends:" && $2 ~ /^lib/ {print $2}')
  install "${libraries[@]}"
fi
