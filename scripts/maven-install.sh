#!/usr/bin/env bash
# Builds the library and installs its Maven artifacts (the jar with every
# platform's library built, its sources, its javadoc, its POM) into a local
# Maven repository: the user's, ~/.m2/repository, or the folder given.
# Maven, and Gradle's mavenLocal(), then resolve the coordinates in the POM
# from there. No Maven needed: the files go where Maven's layout puts them.
#   scripts/maven-install.sh [REPOSITORY]
#   VANTREL_MAVEN_ARTIFACTS=DIR   artifacts built before (build/maven/); nothing is built
set -euo pipefail
cd "$(dirname "$0")/.."
repo=${1:-$HOME/.m2/repository}
artifacts=${VANTREL_MAVEN_ARTIFACTS:-}
if [[ -z $artifacts ]]; then
  scripts/build.sh >/dev/null
  artifacts=build/maven
fi
poms=("$artifacts"/*.pom)
[[ ${#poms[@]} -eq 1 && -f ${poms[0]} ]] || { echo "maven-install: not one POM in $artifacts" >&2; exit 1; }
pom=${poms[0]}
# The project's own coordinates: the first of each element, ahead of any other.
coordinate() { sed -n "s|^  <$1>\(.*\)</$1>\$|\1|p" "$pom" | head -n 1; }
group=$(coordinate groupId) artifact=$(coordinate artifactId) version=$(coordinate version)
[[ -n $group && -n $artifact && -n $version ]] || { echo "maven-install: no coordinates in $pom" >&2; exit 1; }
base=$artifact-$version
target=$repo/${group//.//}/$artifact/$version
mkdir -p "$target"
for file in "$base.pom" "$base.jar" "$base-sources.jar" "$base-javadoc.jar"; do
  [[ -f $artifacts/$file ]] || { echo "maven-install: no $artifacts/$file" >&2; exit 1; }
  cp "$artifacts/$file" "$target/$file"
done
echo "$group:$artifact:$version installed in $target"
