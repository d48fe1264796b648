#!/usr/bin/env bash
# The Java scenarios that exercise the JVM (LifecycleTest, ArchitectureTest
# and LibraryLoadingTest: signals and the SIGSEGV dispatcher, stack overflow
# in Ruby and in C code, implicit null checks, the collector, threads,
# children, Ruby exceptions, loading from the jar, each JVM under
# -Xcheck:jni; and in HotSpot 25's cells a gem with a C extension built
# for the series) on every HotSpot from 8 on, against every Ruby series, with
# the library and jars that this machine built (build/): in a Debian sid
# root, which has all these JVMs. Prints a table, JVM by Ruby: each cell
# "passed" or the tests that failed.
#   scripts/matrix.sh              every cell
#   scripts/matrix.sh 8 21         those JVMs only
# The root is made once (debootstrap; a few minutes) and cached under
# ${XDG_CACHE_HOME:-~/.cache}/sample.vantrel/, keyed by what goes into it.
# Exit status 1 when a cell of a released JVM failed; the early-access JVM's
# cells are reported and never fail the run. Run as root.
# Variables: VANTREL_CACHE (cache root), VANTREL_MATRIX_JOBS (cells at once,
# default the CPU count, at most one a 6 GiB available), VANTREL_MATRIX_LOGS
# (default build/matrix).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# The JVMs: Debian's openjdk-N-jre-headless. Early access: reported only.
jvms=(8 11 17 21 25 27 28)
early_access=" 28 "
# The JVM that runs JUnit itself, which starts the scenarios' JVMs.
driver=25
# The Ruby series: the interpreter library the scenarios ask for
# (sample.vantrel.ruby), the suite and package it comes from, and whether
# the library serves it yet ("yes", or "not-yet": its cells are reported as
# "not yet: ..." and don't fail the run). sid's own are installed; another
# suite's are unpacked into the root, so that the load path compiled into
# them holds.
rubies=(
  "3.1 libruby-3.1.so.3.1 bookworm libruby3.1 yes"
  "3.3 libruby-3.3.so.3.3 sid libruby3.3 yes"
  "3.4 libruby-3.4.so.3.4 experimental libruby3.4 yes"
)
# RubySeriesTest: the choice of Ruby in child JVMs; HelloExchangeTest runs
# in the JUnit JVM itself, with the cell's Ruby; SignalMachineryTest: the
# dispatcher, Ruby's timer and stacks; ShieldTest: the shield against what
# Ruby code loads; RubyThreadTest: calls from any Java thread; RubyThreadIdleTest:
# Ruby's threads between those calls; NamedPackageTest: an application's class
# in a named package, against the jar alone; StartRefusalTest: a refusal's
# reason through the API and the JVM's logging; DiagnosisTest: java -jar;
# LoadPathTest: sample.vantrel.loadPath and the builder's.
tests=(LifecycleTest ArchitectureTest LibraryLoadingTest RubySeriesTest HelloExchangeTest NamedPackageTest
  SignalMachineryTest ShieldTest RubyThreadTest RubyThreadIdleTest StartRefusalTest DiagnosisTest LoadPathTest)
# NativeGemTest builds a gem with a C extension with the cell's Ruby and
# uses it through RubyGems and Bundler: once a series, in this JVM's cells.
gems_jvm=25

[[ $(id -u) -eq 0 ]] || { echo "matrix: run as root (it uses chroot)" >&2; exit 2; }
if [[ $# -gt 0 ]]; then jvms=("$@"); fi

"$root/scripts/install-deps.sh" matrix
"$root/scripts/build.sh" >/dev/null

# Bump the recipe number when the steps that make the root change.
recipe=2
cache_root=${VANTREL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/sample.vantrel}
all_jvms=(8 11 17 21 25 27 28)
key=$( (echo "recipe $recipe"; printf '%s\n' "${all_jvms[@]}" "${rubies[@]% *}") | sha256sum | cut -c1-16)
sid=$cache_root/matrix-sid-$key

# A command in a root, with /proc and /dev in a mount namespace of its own,
# so that nothing stays mounted when it ends.
inside() {  # root command...
  local dir=$1
  shift
  # PROJECT: a folder of this machine's mounted at the same path inside.
  unshare --mount --propagation private /bin/sh -c '
    dir=$1; shift
    mount -t proc proc "$dir/proc" && mount --rbind /dev "$dir/dev" &&
      { [ -z "$PROJECT" ] || mount --bind "$PROJECT" "$dir$PROJECT"; } &&
      exec chroot "$dir" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
        DEBIAN_FRONTEND=noninteractive "$@"' inside "$dir" "$@"
}

make_root() {
  local sources=/etc/apt/sources.list.d/debian.sources mirror
  mirror=$(awk '/^URIs:/ && $2 ~ /\/debian$/ {print $2; exit}' "$sources" 2>/dev/null || true)
  mirror=${mirror:-http://deb.debian.org/debian}
  local work
  work=$(mktemp -d "$cache_root/.matrix-work.XXXXXX")
  trap 'rm -rf --one-file-system "$work"' EXIT
  local new=$work/root log=$work/make.log
  echo "matrix: making the sid root with OpenJDK ${all_jvms[*]} and Ruby's series (once; log in $log)" >&2
  {
    debootstrap --variant=minbase sid "$new" "$mirror"
    rm -f "$new/etc/apt/sources.list"
    for suite in sid experimental; do
      printf 'Types: deb\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
        "$mirror" "$suite" >"$new/etc/apt/sources.list.d/$suite.sources"
    done
    # The mirror's unstable index can be older than its Valid-Until date.
    echo 'Acquire::Check-Valid-Until "false";' >"$new/etc/apt/apt.conf.d/99no-valid-until"
    cp /etc/resolv.conf "$new/etc/resolv.conf"
    # A C compiler, make and each series' interpreter and headers: the
    # gem test builds a native extension for each series with its gem.
    local packages=(procps gcc make libc6-dev bundler) from_experimental=() unpacked=() r series file suite package _ p
    for j in "${all_jvms[@]}"; do packages+=("openjdk-$j-jre-headless"); done
    for r in "${rubies[@]}"; do
      read -r series file suite package _ <<<"$r"
      for p in "$package" "${package#lib}" "${package#lib}-dev"; do
        case $suite in
          sid) packages+=("$p") ;;
          experimental) from_experimental+=("$p") ;;
          *) unpacked+=("$suite:$p") ;;
        esac
      done
    done
    inside "$new" apt-get update -q
    inside "$new" apt-get install -y -q --no-install-recommends "${packages[@]}"
    if [[ ${#from_experimental[@]} -gt 0 ]]; then
      inside "$new" apt-get install -y -q --no-install-recommends -t experimental "${from_experimental[@]}"
    fi
    # Another release's packages: its index in a folder of its own, the
    # packages unpacked over / (their libraries' dependencies are sid's).
    for suite in $(printf '%s\n' "${unpacked[@]%%:*}" | sort -u); do
      local these=()
      for r in "${unpacked[@]}"; do [[ ${r%%:*} == "$suite" ]] && these+=("${r#*:}"); done
      mkdir -p "$new/var/tmp/$suite/lists/partial" "$new/var/tmp/$suite/parts" "$new/var/tmp/$suite/debs"
      printf 'deb %s %s main\n' "$mirror" "$suite" >"$new/var/tmp/$suite/sources.list"
      local apt_other=(-o "Dir::Etc::SourceList=/var/tmp/$suite/sources.list" -o "Dir::Etc::SourceParts=/var/tmp/$suite/parts"
        -o "Dir::State::Lists=/var/tmp/$suite/lists")
      inside "$new" apt-get -q "${apt_other[@]}" update
      chmod 777 "$new/var/tmp/$suite/debs"
      inside "$new" /bin/sh -c "cd /var/tmp/$suite/debs && apt-get -q $(printf '%q ' "${apt_other[@]}") download ${these[*]}"
      inside "$new" /bin/sh -c "for deb in /var/tmp/$suite/debs/*.deb; do dpkg-deb -x \"\$deb\" /; done"
      rm -rf "${new:?}/var/tmp/$suite"
    done
    inside "$new" apt-get clean
  } >"$log" 2>&1 || { echo "matrix: making the root failed; the end of $log:" >&2; tail -n 30 "$log" >&2; exit 1; }
  touch "$new/.complete"
  rm -rf --one-file-system "$sid"
  mv "$new" "$sid"
  rm -rf --one-file-system "$work"
  trap - EXIT
}

mkdir -p "$cache_root"
if [[ ! -f $sid/.complete ]]; then
  exec 9>"$cache_root/.matrix.lock"
  flock 9
  [[ -f $sid/.complete ]] || make_root
  exec 9>&-
fi

# What this machine built, run unchanged: the project's folder is mounted
# at the same path in the root, and each cell runs the JUnit command of
# ctest's java test, on the root's JVMs, with the tests above selected.
build=$root/build
mapfile -d '' -t junit < <(cd "$build" && ctest --show-only=json-v1 -R '^java$' |
  ruby -rjson -e 'print JSON.parse(STDIN.read)["tests"][0]["command"].join("\0")')
[[ ${#junit[@]} -gt 1 && ${junit[-1]} == --scan-class-path ]] || { echo "matrix: no java test in $build" >&2; exit 1; }
unset 'junit[0]' 'junit[-1]'
workdir=$(cd "$build" && ctest --show-only=json-v1 -R '^java$' |
  ruby -rjson -e 'puts JSON.parse(STDIN.read)["tests"][0]["properties"].find { |p| p["name"] == "WORKING_DIRECTORY" }["value"]')
junit_jar=$(readlink -f "$(grep -m1 '^JUNIT_CONSOLE:' "$build/CMakeCache.txt" | cut -d= -f2)")
mkdir -p "$sid$root" "$sid/usr/share/java"
cp "$junit_jar" "$sid/usr/share/java/$(basename "$(grep -m1 '^JUNIT_CONSOLE:' "$build/CMakeCache.txt" | cut -d= -f2)")"

logs=${VANTREL_MATRIX_LOGS:-$build/matrix}
rm -rf "$logs"
mkdir -p "$logs"

java_of() {  # N: the JVM's java inside the root
  local home=/usr/lib/jvm/java-$1-openjdk-amd64
  if [[ -x $sid$home/bin/java ]]; then echo "$home/bin/java"; else echo "$home/jre/bin/java"; fi
}

# The failed tests in JUnit's tree: a method, or a row of a parameterized
# one as method[row].
failed_tests='{
  i = index($0, "─ ")
  if (i == 0 || substr($0, 1, i - 1) !~ /^(│|├|└| )*$/) next
  rest = substr($0, i + length("─ "))
  if (match(rest, /^[A-Za-z0-9_]+\(/)) {
    method = substr(rest, 1, RLENGTH - 1)
    if (rest ~ /^[A-Za-z0-9_]+\([^)]*\)( [0-9]+ ms)? ✘/) print method
  } else if (match(rest, / ✘/)) {
    row = substr(rest, 1, RSTART - 1)
    sub(/^\[[0-9]+\] /, "", row)
    if (method != "") print method "[" row "]"
  }
}'

cell() {  # jvm series file
  local jvm=$1 series=$2 file=$3 log=$logs/$1-$2.log status=0 options=() arg selected=("${tests[@]}")
  [[ $jvm != "$gems_jvm" ]] || selected+=(NativeGemTest)
  # The cell's JVM and Ruby, given last before -jar so that they win.
  for arg in "${junit[@]}"; do
    [[ $arg == -jar ]] && options+=(-Dvantrel.java="$(java_of "$jvm")" -Dsample.vantrel.ruby="$file"
      -Dvantrel.rubySeries="$series")
    options+=("$arg")
  done
  PROJECT=$root inside "$sid" /bin/sh -c 'cd "$1" && shift && RUBYLIB= exec "$@"' cell "$workdir" \
    timeout 1500 "$(java_of "$driver")" "${options[@]}" --disable-ansi-colors "${selected[@]/#/--select-class=}" \
    >"$log" 2>&1 || status=$?
  # The JUnit JVM itself runs no Ruby; what its children print in a failure
  # is in the failure. A cell passes when JUnit says so.
  if [[ $status -eq 0 ]]; then
    echo passed >"$log.cell"
  else
    local failed
    failed=$(LC_ALL=C awk "$failed_tests" "$log" | sort -u | paste -sd, - | sed 's/,/, /g' || true)
    echo "failed: ${failed:-exit $status, see $log}" >"$log.cell"
  fi
}

# A cell's out-of-memory scenario takes a few GiB at its peak: no more cells
# at once than CPUs, nor than 6 GiB each of the memory available.
memory=$(( $(awk '/^MemAvailable:/ {print $2}' /proc/meminfo) / (6 * 1024 * 1024) ))
jobs=${VANTREL_MATRIX_JOBS:-$(( memory < 1 ? 1 : memory < $(nproc) ? memory : $(nproc) ))}
echo "matrix: JVMs ${jvms[*]} by Ruby $(printf '%s ' "${rubies[@]%% *}")($jobs cells at once; logs in $logs)" >&2
start=$SECONDS
for jvm in "${jvms[@]}"; do
  for r in "${rubies[@]}"; do
    read -r series file _ <<<"$r"
    while [[ $(jobs -rp | wc -l) -ge $jobs ]]; do wait -n || true; done
    cell "$jvm" "$series" "$file" &
  done
done
wait || true

versions() {  # what a JVM and a Ruby say they are
  inside "$sid" "$(java_of "$1")" -version 2>&1 | sed -n 's/.*build \([^)]*\)).*/\1/p' | head -n 1
}
echo
header="| JVM |"
rule="|---|"
for r in "${rubies[@]}"; do
  read -r series file _ <<<"$r"
  release=$(inside "$sid" /bin/sh -c "ls /usr/lib/x86_64-linux-gnu/$file.* 2>/dev/null" | sed -n "s/.*$file\.\([0-9]*\)$/$series.\1/p" | head -n 1)
  header+=" Ruby ${release:-$series} |"
  rule+="---|"
done
echo "$header"
echo "$rule"
failures=0
for jvm in "${jvms[@]}"; do
  label="HotSpot $(versions "$jvm")"
  [[ $early_access == *" $jvm "* ]] && label+=" (early access)"
  line="| $label |"
  for r in "${rubies[@]}"; do
    read -r series _ _ _ served <<<"$r"
    result=$(cat "$logs/$jvm-$series.log.cell" 2>/dev/null || echo "not run")
    if [[ $served != yes && $result != passed ]]; then
      result="not yet: ${result#failed: }"
    elif [[ $result != passed && $early_access != *" $jvm "* ]]; then
      failures=$((failures + 1))
    fi
    line+=" $result |"
  done
  echo "$line"
done
if [[ " ${jvms[*]} " == *" $gems_jvm "* ]]; then
  echo
  echo "HotSpot $gems_jvm's cells also build a gem with a C extension for their Ruby and use it (NativeGemTest)."
fi
echo
echo "matrix: $((SECONDS - start)) s; $failures cells of released JVMs failed (logs in $logs)" >&2
[[ $failures -eq 0 ]]
