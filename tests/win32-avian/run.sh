#!/usr/bin/env bash
# The Windows library in a real 32-bit Windows JVM (Avian) with the real
# Ruby 1.8.7, both built from their source archives by
# scripts/win32-testbed.sh, under wine. One JVM a scenario; a run is judged
# by the summary line it prints (a JVM that crashed under wine may still
# exit 0). Output goes to files: wine's services keep a pipe open.
#   tests/win32-avian/run.sh [scenario...]
#   VANTREL_WIN32_BUILD=DIR   the cross build (default build-win32/)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${VANTREL_WIN32_BUILD:-$root/build-win32}
scenarios=("$@")
# By default, the avian bed's part of the scenario table.
[[ ${#scenarios[@]} -gt 0 ]] ||
  mapfile -t scenarios < <(awk '!/^#/ && / avian( |$)/ {print $1}' "$root/tests/scenarios.txt")

"$root/scripts/install-deps.sh" windows
bed=$("$root/scripts/win32-testbed.sh" | tail -n 1)

. "$root/scripts/win32.sh"
if [[ ! -f $build/CMakeCache.txt ]]; then
  win32_configure "$build" >/dev/null
fi
cmake --build "$build" --target vantrel host_state_probe -j "$(nproc)" >/dev/null

out=$build/win32-avian
rm -rf "$out"
mkdir -p "$out/classes" "$out/lib"
# Against Avian's own class library: what it lacks does not compile. It has
# no CompletableFuture, which only RubyThread.helloAsync needs: a stand-in
# lets the classes compile and stays off Avian's class path.
mkdir -p "$out/compile-only"
javac -source 8 -target 8 -bootclasspath "$bed/avian/classpath.jar" -Xlint:-options -d "$out/compile-only" \
  "$here"/compile-only/*.java
javac -source 8 -target 8 -bootclasspath "$bed/avian/classpath.jar:$out/compile-only" -Xlint:-options \
  -d "$out/classes" "$root"/java/*.java "$root"/java/sample/vantrel/*.java "$here/AvianScenarios.java"
cp "$build/sample.vantrel.dll" "$out/lib/"
# An application's class in a named package, compiled against the
# library's classes alone.
mkdir -p "$out/application"
javac -source 8 -target 8 -bootclasspath "$bed/avian/classpath.jar" -Xlint:-options -cp "$out/classes" \
  -d "$out/application" "$root/tests/java/consumer/src/main/java/com/example/greeting/Greeter.java"
# A C library, and an extension that links to it, as Ruby code requires it.
i686-w64-mingw32-gcc -shared -O2 -static-libgcc -o "$out/lib/companion.dll" "$here/fixtures/companion.c"
i686-w64-mingw32-gcc -shared -O2 -static-libgcc -std=gnu99 -fcommon -I"$bed/ruby/lib/ruby/1.8/i386-mingw32" \
  -o "$out/lib/crossing.so" "$here/fixtures/crossing.c" "$out/lib/companion.dll" "$bed/ruby/bin/msvcrt-ruby18.dll"

# What the process holds, for the scenarios that count it.
i686-w64-mingw32-gcc -shared -O2 -static-libgcc -Wl,--add-stdcall-alias -o "$out/lib/handles.dll" \
  "$here/fixtures/handles.c" -lws2_32

winpath() { local p=${1//\//\\}; echo "Z:$p"; }
# Avian loads a native with LoadLibraryW("sample.vantrel.dll"), so through
# the search path, as does the library with "msvcrt-ruby18.dll".
export WINEPATH="$(winpath "$out/lib");$(winpath "$bed/ruby/bin")"
export RUBYLIB=$(winpath "$out/lib")
wine_prefix "$build"

failures=0
# What a scenario can't check itself, as the JVM's end shows it: exit status
# 0, and the lines it printed after "expect after exit: " (", not: ") in the
# log, or not there.
after_exit() {  # name log status
  local text line wrong=()
  text=$(tr -d '\r' <"$2")
  [[ $3 -eq 0 ]] || wrong+=("exit status $3")
  while IFS= read -r line; do
    grep -Fxq -- "$line" <<<"$text" || wrong+=("no line \"$line\"")
  done < <(sed -n 's/^expect after exit: //p' <<<"$text")
  while IFS= read -r line; do
    ! grep -Fxq -- "$line" <<<"$text" || wrong+=("a line \"$line\"")
  done < <(sed -n 's/^expect after exit, not: //p' <<<"$text")
  if [[ ${#wrong[@]} -eq 0 ]]; then
    echo "$1: ended as expected"
  else
    echo "FAILED $1 at its end: $(IFS=';'; echo "${wrong[*]}") (log: $2)"
    failures=$((failures + 1))
  fi
}
# A check passed when its log ends with "<name>: N passed, 0 failed" and
# wine saw no crash, which may come after that line, at the JVM's exit.
report() {  # name log
  if grep -aq '^wine: Unhandled' "$2"; then
    echo "FAILED $1: it crashed (log: $2)"
    grep -a -m1 -A3 '^wine: Unhandled' "$2"
    failures=$((failures + 1))
  elif grep -Eq "^$1: [1-9][0-9]* passed, 0 failed" "$2"; then
    grep -E "^$1: " "$2"
  else
    echo "FAILED $1 (log: $2)"
    tail -n 30 "$2"
    failures=$((failures + 1))
  fi
}
for s in "${scenarios[@]}"; do
  dir=$here/fixtures
  [[ $s == cycle ]] && dir=$root/sample
  log=$out/${s//\//-}.log
  # A JVM whose exit a call of Ruby's holds up ends within a few seconds.
  limit=300
  [[ $s == rubythread-exit-* ]] && limit=60
  for attempt in 1 2; do
    status=0
    (cd "$dir" && timeout $limit wine "$bed/avian/avian.exe" -cp "$(winpath "$out/classes")" AvianScenarios "$s") \
      </dev/null >"$log" 2>&1 || status=$?
    # Once more, and said, only when wine itself failed the JVM: its server
    # went away before the scenario could report.
    grep -Eq "^$s: [0-9]+ passed" "$log" || ! grep -q '^wine client error' "$log" || [[ $attempt == 2 ]] && break
    echo "retrying $s: wine's server went away ($(grep -m1 '^wine client error' "$log"))"
    cp "$log" "$log.wine-failed"
    # The persistent server went with it: one again for the rest.
    wineserver -w
    wineserver -p30
  done
  report "$s" "$log"
  if grep -q '^expect after exit' "$log"; then
    after_exit "$s" "$log" "$status"
  fi
  # Ruby's and Java's lines in the order they were written, nothing lost at
  # the JVM's exit without stop().
  if [[ $s == output-order ]]; then
    order=$(tr -d '\r' <"$log" | { grep -E '^[RJ][1-3]$' || true; } | tr '\n' ' ')
    if [[ $order == "R1 J1 R2 J2 R3 J3 " ]]; then
      echo "output-order: written through in order"
    else
      echo "FAILED output-order: lines came out as: $order"
      failures=$((failures + 1))
    fi
  fi
done
# The application's class: Ruby through the shared RubyThread, its error
# caught as sample.vantrel.RubyException (Ruby 1.8 puts eval's place in
# the message).
log=$out/named-package.log
(cd "$here/fixtures" && timeout 300 wine "$bed/avian/avian.exe" \
  -cp "$(winpath "$out/application");$(winpath "$out/classes")" com.example.greeting.Greeter) </dev/null >"$log" 2>&1 || true
seen=$(tr -d '\r' <"$log")
if grep -qx "eval: Hello, Java" <<<"$seen" && grep -qE "^caught: ArgumentError: (\(eval\):1: )?bad input$" <<<"$seen" &&
    grep -qx "after close: still running" <<<"$seen"; then
  echo "named-package: called Ruby and caught its error by type"
else
  echo "FAILED named-package (log: $log)"
  tail -n 30 "$log"
  failures=$((failures + 1))
fi
# The C runtime's signal() handlers and the exception filter, which a Java
# program can't see, around the real Ruby's start and stop.
log=$out/host-state.log
(cd "$out/lib" && timeout 300 wine "$build/tests/wine/host_state_probe.exe" sample.vantrel.dll) </dev/null >"$log" 2>&1 || true
report host-state "$log"
[[ $failures -eq 0 ]] || { echo "win32-avian: $failures checks failed"; exit 1; }
echo "win32-avian: all ${#scenarios[@]} scenarios, the named package's class and the host state passed"
