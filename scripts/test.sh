#!/usr/bin/env bash
# Builds everything and runs every test: the Linux library (native units,
# exports, JUnit against the real JVM and Ruby), then the 32-bit Windows
# library under wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh windows
scripts/build.sh
(cd build && ctest --output-on-failure -j "$(nproc)")
if [[ -x tests/wine/run.sh ]]; then
  tests/wine/run.sh
fi
