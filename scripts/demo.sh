#!/usr/bin/env bash
# Builds the library and runs the demo: Java drives the sample HelloService.rb.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
cd sample
exec java -Djava.library.path=../build -jar ../build/demo/demo.jar "$@"
