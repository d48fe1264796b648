#!/usr/bin/env bash
# The library as users consume it: scripts/maven-install.sh puts the build's
# artifacts into a fresh local repository, and a Maven project of its own
# (tests/java/consumer: a named package, the library by its coordinates,
# two JUnit test classes in Surefire's one forked JVM) compiles, tests and
# packages against them. Offline: every other artifact comes from Debian's
# repository (/usr/share/maven-repo), in the versions its packages hold.
# Also: the README and the pages of DOCS name this version and no other.
#   check_maven.sh ARTIFACTS FIXTURE WORK JVM_WARNINGS README DOCS
set -euo pipefail
artifacts=$1 fixture=$2 work=$3 warnings=$4 readme=$5 docs=$6
root=$(cd "$(dirname "$0")/.." && pwd)
debian=/usr/share/maven-repo
command -v mvn >/dev/null || { echo "no mvn: scripts/install-deps.sh maven"; exit 1; }
rm -rf "$work"
mkdir -p "$work"
repo=$work/repository
VANTREL_MAVEN_ARTIFACTS=$artifacts "$root/scripts/maven-install.sh" "$repo"
pom=$(ls "$artifacts"/*.pom)
version=$(sed -n 's|^  <version>\(.*\)</version>$|\1|p' "$pom" | head -n 1)

# The jar claims no module (its natives' classes are in the unnamed
# package, which a module can't hold) and names its version.
mkdir "$work/manifest"
(cd "$work/manifest" && jar --extract --file "$repo/sample/vantrel/sample.vantrel/$version/sample.vantrel-$version.jar" \
  META-INF/MANIFEST.MF)
manifest=$(tr -d '\r' <"$work/manifest/META-INF/MANIFEST.MF")
if grep -q '^Automatic-Module-Name:' <<<"$manifest"; then echo "the manifest claims a module:"; echo "$manifest"; exit 1; fi
grep -qx "Implementation-Title: sample.vantrel" <<<"$manifest" || { echo "no Implementation-Title:"; echo "$manifest"; exit 1; }
grep -qx "Implementation-Version: $version" <<<"$manifest" || { echo "no Implementation-Version $version:"; echo "$manifest"; exit 1; }
# On the module path, the JVM refuses it, as the README says.
refused=$(java --module-path "$repo/sample/vantrel/sample.vantrel/$version/sample.vantrel-$version.jar" \
  --describe-module sample.vantrel 2>&1 || true)
grep -q "unnamed package not allowed in module" <<<"$refused" || { echo "on the module path: $refused"; exit 1; }

# The coordinates, file names, dependency lines and version strings that
# the README and docs/ name.
named=$(grep -ohE "sample\.vantrel:sample\.vantrel:[^ '\`]+|sample\.vantrel-[0-9][^ /\`]*\.jar|<version>[^<]*</version>|getImplementationVersion\(\); +// \"[^\"]*\"" "$readme" "$docs"/*.md |
  sed -E 's/^sample\.vantrel:sample\.vantrel://; s/^sample\.vantrel-//; s/(-sources|-javadoc)?\.jar$//; s/<\/?version>//g; s/.*\"([^\"]*)\"$/\1/' | sort -u)
[[ $named == "$version" ]] || { echo "the README and docs/ name the versions: $named; the build's is $version"; exit 1; }

# The newest version Debian's packages installed of an artifact.
installed() {  # group/path artifact
  local v
  v=$(cd "$debian/$1/$2" 2>/dev/null && ls -d */ | tr -d / | grep -vx debian | sort -V | tail -n 1 || true)
  [[ -n $v ]] || { echo "check_maven: no $1/$2 in $debian: scripts/install-deps.sh maven" >&2; exit 1; }
  echo "$v"
}
plugins=org/apache/maven/plugins
# Debian's repository in place of Maven Central; it has no checksums.
repository="<url>file://$debian</url><releases><checksumPolicy>ignore</checksumPolicy></releases>"
cat >"$work/settings.xml" <<XML
<settings>
  <localRepository>$repo</localRepository>
  <profiles>
    <profile>
      <id>debian</id>
      <repositories><repository><id>central</id>$repository</repository></repositories>
      <pluginRepositories><pluginRepository><id>central</id>$repository</pluginRepository></pluginRepositories>
    </profile>
  </profiles>
  <activeProfiles><activeProfile>debian</activeProfile></activeProfiles>
</settings>
XML
cp -r "$root/tests/java/consumer" "$work/project"
cp "$fixture/HelloService.rb" "$work/project/"
status=0
(cd "$work/project" && RUBYLIB= mvn -B -s "$work/settings.xml" -Dvantrel.version="$version" \
  -Djunit.version="$(installed org/junit/jupiter junit-jupiter-engine)" \
  -Dcompiler.version="$(installed $plugins maven-compiler-plugin)" \
  -Dresources.version="$(installed $plugins maven-resources-plugin)" \
  -Dsurefire.version="$(installed $plugins maven-surefire-plugin)" \
  -Djar.version="$(installed $plugins maven-jar-plugin)" \
  package) >"$work/mvn.log" 2>&1 || status=$?
cat "$work/mvn.log"
[[ $status -eq 0 ]] || { echo "check_maven: mvn package failed ($status)"; exit 1; }
grep -q 'Tests run: 4, Failures: 0, Errors: 0, Skipped: 0$' "$work/mvn.log" || { echo "check_maven: not 4 tests passed"; exit 1; }
# Both test classes took Ruby in one JVM, the second after the first let go.
# (Within a line: the JVM's report of the signal handlers can land around it.)
grep -qF 'clients so far: 2' "$work/mvn.log" || { echo "check_maven: the test classes did not share one Ruby"; exit 1; }
[[ -f $work/project/target/greeting-1.jar ]] || { echo "check_maven: no greeting-1.jar"; exit 1; }
# The forked JVM's own output (Maven's lines begin with "["), held to the
# rule of every JVM the tests run.
rules=$(mktemp)
grep -v '^#' "$warnings" >"$rules"
if { grep -v '^\[' "$work/mvn.log"; cat "$work/project/target/surefire-reports/"*.dumpstream 2>/dev/null || true; } \
    | grep -aEf "$rules"; then
  rm -f "$rules"
  echo "check_maven: the forked JVM warned"
  exit 1
fi
rm -f "$rules"
echo "check_maven: the consumer built and passed against sample.vantrel:sample.vantrel:$version"
