#!/bin/sh
# cmake --install puts the library, the jar and the demo into a prefix, and
# the installed demo runs the whole cycle from there, from any folder.
#   check_install.sh CMAKE BUILD_DIR PREFIX JVM_WARNINGS
set -eu
cmake=$1 build=$2 prefix=$3 warnings=$4
rm -rf "$prefix"
"$cmake" --install "$build" --prefix "$prefix" >/dev/null
for f in "$prefix"/lib*/libsample.vantrel.so "$prefix"/share/java/sample.vantrel.jar; do
  [ -f "$f" ] || { echo "not installed: $f"; exit 1; }
done
out=$(cd / && RUBYLIB= JAVA_TOOL_OPTIONS=-Xcheck:jni "$prefix/bin/sample.vantrel-demo" 2>&1) || { echo "$out"; exit 1; }
echo "$out"
rules=$(mktemp)
grep -v '^#' "$warnings" >"$rules"
if echo "$out" | grep -aEf "$rules"; then rm -f "$rules"; exit 1; fi
rm -f "$rules"
echo "$out" | grep -aqx 'JNIHelloService.helloJNI("Java") -> "Hello, Java! (greeting 1, 4 bytes)"'
echo "$out" | grep -aqx 'JNIRubyService.stop() -> true'
