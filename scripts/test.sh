#!/usr/bin/env bash
# Builds everything and runs every test: the Linux library (native units,
# exports, JUnit against the real JVM and Ruby, the jar's loading paths),
# the aarch64 library under qemu (native units, exports, the Java scenarios
# that differ per architecture), then the 32-bit Windows library under
# wine: against the doubles, then in Avian with Ruby 1.8.7.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh windows aarch64 gems maven gradle
scripts/arm64-sysroot.sh >/dev/null
scripts/build.sh all
# The emulated aarch64 JVM tests are part of the run, never skipped quietly.
(cd build && ctest -N -R '^java_aarch64$' | grep -q 'Total Tests: 1') || { echo "no java_aarch64 test: no arm64 JRE?"; exit 1; }
(cd build && ctest --output-on-failure --no-tests=error -j "$(nproc)")
ctest --test-dir build-aarch64 --output-on-failure --no-tests=error -j "$(nproc)" </dev/null
if [[ -x tests/wine/run.sh ]]; then
  tests/wine/run.sh
fi
# The same library in a real Windows JVM with the real Ruby 1.8, built from
# the source archives in VANTREL_THIRD_PARTY (default ../shared/third-party).
if [[ -x tests/win32-avian/run.sh ]]; then
  tests/win32-avian/run.sh
fi
