#!/usr/bin/env bash
# Builds and runs the benchmark: helloJNI against the JNI floor, the Ruby
# floor (a C program), the native floor in the JVM and JRuby, start-up and
# resident memory; then the same rows for a trivial hello. Arguments: payload sizes (bytes, K or M
# suffixes); the default is 0 16 1K 64K 1M 16M.
#   BENCH_ROUNDS=7 BENCH_ROUND_MS=200 BENCH_STARTUP_RUNS=5 scripts/bench.sh 16 1M
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh jruby

scripts/build.sh >/dev/null

jruby_cp=""
jruby_home=/usr/share/jruby
if [[ -f build/benchmarks/vantrel-bench-jruby.jar && -f $jruby_home/lib/jruby.jar ]]; then
  jruby_cp="$PWD/build/benchmarks/vantrel-bench-jruby.jar:$jruby_home/lib/jruby.jar"
fi

echo "Machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(awk '/MemTotal/ {printf "%.1f GiB", $2/1048576}' /proc/meminfo), $(. /etc/os-release && echo "$PRETTY_NAME"), $(uname -r)"
echo "Ruby: $(ruby -e 'print RUBY_DESCRIPTION')"
echo "Command: scripts/bench.sh $*"

# RUBYLIB off: HelloService.rb comes from "." for every Ruby. The add-opens
# only quiet JRuby's start-up warning.
bench() {
  RUBYLIB= java \
    --add-opens java.base/sun.nio.ch=ALL-UNNAMED --add-opens java.base/java.io=ALL-UNNAMED \
    -Djava.library.path="$root/build:$root/build/benchmarks" \
    -Djruby.home=$jruby_home \
    -Dbench.jruby.classpath="$jruby_cp" \
    -Dbench.rubyFloor="$root/build/benchmarks/vantrel-bench-ruby" \
    -Dbench.rounds="${BENCH_ROUNDS:-7}" \
    -Dbench.roundMillis="${BENCH_ROUND_MS:-200}" \
    -Dbench.startupRuns="${BENCH_STARTUP_RUNS:-5}" \
    -cp "$root/build/sample.vantrel.jar:$root/build/benchmarks/vantrel-bench.jar" \
    "$@"
}
root=$PWD
# The sample's hello from sample/, then the trivial one from benchmarks/trivial/.
(cd sample && bench Bench "$@")
echo
(cd benchmarks/trivial && bench -Dbench.answer=trivial -Dbench.extras=false Bench "$@")
