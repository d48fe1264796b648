#!/usr/bin/env bash
# Configures and builds the Linux library, jars, demo and tests into build/.
# The cross builds come first, so that sample.vantrel.jar carries their
# libraries too: with "all" both are built (build-win32/, build-aarch64/);
# without, those configured before are brought up to date.
#   scripts/build.sh [all]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
natives=()
aarch64_java=""

. scripts/win32.sh

cross() {  # folder configure-command...
  local dir=$1
  shift
  [[ ${want_all:-} == all || -f $dir/CMakeCache.txt ]] || return 1
  # Called as a condition, where set -e does not hold: a wanted build that
  # fails must end the script, not leave the jar without its library.
  "$@" >/dev/null || exit 1
  cmake --build "$dir" -j "$(nproc)" || exit 1
}

want_all=${1:-}
if cross build-win32 win32_configure "$root/build-win32"; then
  natives+=("windows-x86=$root/build-win32/sample.vantrel.dll")
fi
# Against the arm64 Ruby and JRE that scripts/arm64-sysroot.sh unpacked.
sysroot=$root/build-aarch64/sysroot
if cross build-aarch64 cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE="$root/toolchains/aarch64-linux-gnu.cmake" \
    -DVANTREL_AARCH64_SYSROOT="$sysroot"; then
  natives+=("linux-aarch64=$root/build-aarch64/libsample.vantrel.so")
  # The emulated Java tests, where it unpacked a JRE.
  if jre_java=$(scripts/arm64-sysroot.sh --java "$sysroot"); then aarch64_java="qemu-aarch64 -L $sysroot $jre_java"; fi
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVANTREL_JAR_NATIVES="$(IFS=';'; echo "${natives[*]}")" -DVANTREL_AARCH64_JAVA="$aarch64_java" >/dev/null
cmake --build build -j "$(nproc)"
