#!/usr/bin/env bash
# Cross-builds the 32-bit Windows library with mingw-w64 and runs its tests
# under wine: the export check and every harness scenario (through ctest,
# with wine as the cross-compiling emulator).
#   tests/wine/run.sh            build into build-win32/ beside the sources
#   VANTREL_WIN32_BUILD=DIR ...  build elsewhere
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${VANTREL_WIN32_BUILD:-$root/build-win32}

# The project's one installer; it only installs what is missing.
"$root/scripts/install-deps.sh" windows

cmake -S "$root" -B "$build" \
  -DCMAKE_TOOLCHAIN_FILE="$root/toolchains/mingw-w64-i686.cmake" \
  -DWINE_TEST_PREFIX="$build/wineprefix"
cmake --build "$build" -j "$(nproc)"

# A private prefix, made once; no Mono or Gecko prompts, no debug chatter.
export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
  echo "Creating the wine prefix (the first start takes a while)"
  wineboot --init </dev/null >/dev/null 2>&1 || true
fi
wineserver -w

ctest --test-dir "$build" --output-on-failure --no-tests=error </dev/null
