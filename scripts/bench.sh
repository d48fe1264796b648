#!/usr/bin/env bash
# Builds and runs the benchmark: helloJNI against the JNI floor, the Ruby
# floor (a C program), the native floor in the JVM and JRuby, start-up and
# resident memory, then calls through RubyThread from 1 to 64 threads, and
# Ruby's own threads between those calls against plain ruby; then the same
# rows for a trivial hello, and the machine's cost of a thread hand-off. Draws the sample's figures into
# benchmarks/figures/ (SVG, with gnuplot). Arguments: payload sizes (bytes, K or M
# suffixes); the default is 0 16 1K 64K 1M 16M. RubyThread's rows are at
# 16 B, 64 KiB and 1 MiB.
#   BENCH_ROUNDS=7 BENCH_ROUND_MS=200 BENCH_STARTUP_RUNS=5 scripts/bench.sh 16 1M
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh jruby gnuplot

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
  RUBYLIB= java --enable-native-access=ALL-UNNAMED \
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
data=$root/build/benchmarks/data
mkdir -p "$data"
# The sample's hello from sample/, then the trivial one from benchmarks/trivial/.
(cd sample && bench -Dbench.data="$data/sizes.dat" Bench "$@")
(cd sample && bench -Dbench.data="$data/threads.dat" BenchThreads)
(cd benchmarks/idle && bench BenchIdle)
echo
(cd benchmarks/trivial && bench -Dbench.answer=trivial -Dbench.extras=false Bench "$@")
(cd benchmarks/trivial && bench -Dbench.answer=trivial BenchThreads)
# What a hand-off between sleeping threads costs here, below any JVM.
"$root/build/benchmarks/vantrel-bench-handoff"

machine="$(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), \
$(java -XshowSettings:properties -version 2>&1 | sed -n 's/^ *java.vm.name = //p') \
$(java -XshowSettings:properties -version 2>&1 | sed -n 's/^ *java.runtime.version = //p'), \
Ruby $(ruby -e 'print RUBY_VERSION'), sample/HelloService.rb, $(date -u +%Y-%m-%d)"
gnuplot -e "sizes='$data/sizes.dat'; threads='$data/threads.dat'; out='$root/benchmarks/figures'; machine='$machine'" \
  benchmarks/figures.gp
echo "Figures: benchmarks/figures/time-by-size.svg, benchmarks/figures/calls-by-callers.svg"
