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

. "$root/scripts/win32.sh"
win32_configure "$build"
cmake --build "$build" -j "$(nproc)"
wine_prefix "$build"

ctest --test-dir "$build" --output-on-failure --no-tests=error </dev/null
