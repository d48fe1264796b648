#!/usr/bin/env bash
# The Gradle side of check_maven.sh: scripts/maven-install.sh puts the
# build's artifacts into a fresh local repository, which Gradle reads as
# mavenLocal(), and tests/java/consumer's build.gradle compiles its
# application's class against sample.vantrel:sample.vantrel and runs it.
# Offline, with a Gradle home of its own.
#   check_gradle.sh ARTIFACTS FIXTURE WORK JVM_WARNINGS
set -euo pipefail
artifacts=$1 fixture=$2 work=$3 warnings=$4
root=$(cd "$(dirname "$0")/.." && pwd)
command -v gradle >/dev/null || { echo "no gradle: scripts/install-deps.sh gradle"; exit 1; }
rm -rf "$work"
mkdir -p "$work"
repo=$work/repository
VANTREL_MAVEN_ARTIFACTS=$artifacts "$root/scripts/maven-install.sh" "$repo"
version=$(sed -n 's|^  <version>\(.*\)</version>$|\1|p' "$(ls "$artifacts"/*.pom)" | head -n 1)
mkdir "$work/project"
cp -r "$root/tests/java/consumer/build.gradle" "$root/tests/java/consumer/src" "$work/project/"
cp "$fixture/HelloService.rb" "$work/project/"
status=0
(cd "$work/project" && RUBYLIB= gradle --offline --no-daemon -q --gradle-user-home "$work/gradle-home" \
  -Dmaven.repo.local="$repo" -PvantrelVersion="$version" run) >"$work/gradle.log" 2>&1 || status=$?
cat "$work/gradle.log"
[[ $status -eq 0 ]] || { echo "check_gradle: gradle run failed ($status)"; exit 1; }
# Within a line, not as one: the JVM writes its report of the signal
# handlers to the same stream in pieces, from a thread of its own.
for line in "library version: $version" "eval: Hello, Java" "caught: ArgumentError: bad input" \
    "after close: still running"; do
  grep -qF "$line" "$work/gradle.log" || { echo "check_gradle: no line \"$line\""; exit 1; }
done
rules=$(mktemp)
grep -v '^#' "$warnings" >"$rules"
if grep -aEf "$rules" "$work/gradle.log"; then rm -f "$rules"; echo "check_gradle: the JVM warned"; exit 1; fi
rm -f "$rules"
echo "check_gradle: the application built and ran against sample.vantrel:sample.vantrel:$version"
