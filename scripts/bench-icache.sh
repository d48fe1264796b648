#!/usr/bin/env bash
# Counts what one call costs the processor's caches and branch predictors,
# in cachegrind's model of this machine, for the bridge and the rows it is
# measured against (the trivial hello, 16 B). Each kind runs twice, with
# two call counts; the figures are the difference a call. Slow (valgrind),
# but the same from run to run where timings on a shared machine are not.
#   scripts/bench-icache.sh [KIND ...]    (bridge bare jni ruby floor each)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh valgrind
scripts/build.sh >/dev/null

kinds=("$@")
[[ ${#kinds[@]} -eq 0 ]] && kinds=(bridge bare jni ruby floor each)
few=50000 many=250000
root=$PWD
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

one() {
  (cd benchmarks/trivial && RUBYLIB= valgrind --tool=cachegrind --cache-sim=yes --branch-sim=yes \
    --smc-check=all-non-file --cachegrind-out-file=/dev/null \
    java -XX:+UseSerialGC -Djava.library.path="$root/build:$root/build/benchmarks" \
    -cp "$root/build/sample.vantrel.jar:$root/build/benchmarks/vantrel-bench.jar" CacheLoop "$1" "$2") \
    > "$out/$1.$2" 2>&1 || { cat "$out/$1.$2" >&2; exit 1; }
}
for kind in "${kinds[@]}"; do one "$kind" $few & one "$kind" $many & done
wait

count() { grep -m1 "$2" "$out/$1" | cut -d: -f2 | awk '{gsub(",", "", $1); print $1}'; }
echo "Command: scripts/bench-icache.sh ${*:-}"
caches=$(valgrind --tool=cachegrind --cache-sim=yes -v --cachegrind-out-file=/dev/null true 2>&1 | grep -E "I1: |D1: " | sed 's/^==[0-9]*== *//' | paste -sd';')
echo "A call, trivial hello, 16 B; cachegrind's model of this machine: $caches"
printf "%-8s %12s %10s %10s %12s\n" kind instructions "I1 misses" "D1 misses" mispredicts
for kind in "${kinds[@]}"; do
  printf "%-8s" "$kind"
  for event in "I   refs" "I1  misses" "D1  misses" "Mispredicts"; do
    a=$(count "$kind.$few" "$event") b=$(count "$kind.$many" "$event")
    awk -v a="$a" -v b="$b" -v n=$((many - few)) 'BEGIN { printf " %10.1f", (b - a) / n }'
  done
  echo
done
