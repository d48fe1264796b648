#!/usr/bin/env bash
# Builds the Windows test bed from the source archives: Ruby 1.8.7 as
# msvcrt-ruby18.dll (with its library) and Avian, a small JVM, both for
# 32-bit Windows. The result is cached, keyed by the archives' checksums, so
# a rerun only checks them. Prints the cache folder on its last line:
#   <cache>/ruby/bin/msvcrt-ruby18.dll, <cache>/ruby/lib/ruby/1.8
#   <cache>/avian/avian.exe, <cache>/avian/classpath.jar
# Variables:
#   VANTREL_THIRD_PARTY  folder with the archives and SHA256SUMS
#                        (default ../shared/third-party from the project root)
#   VANTREL_CACHE        cache root (default ${XDG_CACHE_HOME:-~/.cache}/sample.vantrel)
#   VANTREL_JOBS         parallel jobs (default: the CPU count)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
sources=$(cd "${VANTREL_THIRD_PARTY:-$root/../shared/third-party}" && pwd)
jobs=${VANTREL_JOBS:-$(nproc)}
ruby_archive=ruby-1.8.7-p374.tar.gz
avian_archive=avian-0871979b29.tar.gz

(cd "$sources" && sha256sum --quiet -c SHA256SUMS) || {
  echo "win32-testbed: the archives in $sources do not match their SHA256SUMS" >&2
  exit 1
}
# Bump the recipe number when the build steps below change what they make.
recipe=2
key=$( (cat "$sources/SHA256SUMS"; echo "recipe $recipe") | sha256sum | cut -c1-16)
cache_root=${VANTREL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/sample.vantrel}
out=$cache_root/win32-testbed-$key
if [[ -f $out/complete ]]; then
  echo "$out"
  exit 0
fi

mkdir -p "$cache_root"
exec 9>"$cache_root/.win32-testbed.lock"
flock 9
if [[ -f $out/complete ]]; then
  echo "$out"
  exit 0
fi
work=$(mktemp -d "$cache_root/.win32-testbed-work.XXXXXX")
trap 'rm -rf "$work"' EXIT
logs=$work/logs
mkdir -p "$logs" "$work/out"
echo "win32-testbed: building Ruby 1.8.7 and Avian for 32-bit Windows into $out ($jobs jobs; logs in $logs while it runs)" >&2

# GCC 12 turned these old-C habits into errors.
ruby_cflags="-O2 -std=gnu99 -fcommon -Wno-error=implicit-function-declaration -Wno-error=incompatible-pointer-types -Wno-error=implicit-int -Wno-error=int-conversion"

unpack_ruby() {
  local dir=$1
  mkdir -p "$dir"
  tar xzf "$sources/$ruby_archive" -C "$dir" --strip-components=1
  # Shipped generated; make must not try to regenerate them.
  touch "$dir/configure" "$dir/parse.c" "$dir/lex.c"
  # clock_gettime is in winpthread, which the DLL does not link.
  sed -i 's/^#ifdef CLOCK_MONOTONIC$/#if defined(CLOCK_MONOTONIC) \&\& !defined(_WIN32)/' "$dir/eval.c"
}

build_ruby() {
  # The cross build runs a ruby of the same version at build time.
  local native=$work/ruby-native
  unpack_ruby "$work/src-native"
  (cd "$work/src-native" &&
    CFLAGS="$ruby_cflags" ./configure --prefix="$native" --disable-install-doc &&
    make -j"$jobs" && make install) >"$logs/ruby-native.log" 2>&1 || return 1

  local zlib=$work/zlib
  mkdir -p "$zlib/lib" "$zlib/include"
  cp /usr/i686-w64-mingw32/lib/libz.a "$zlib/lib/"
  cp /usr/i686-w64-mingw32/include/zlib.h /usr/i686-w64-mingw32/include/zconf.h "$zlib/include/"

  unpack_ruby "$work/src-win32"
  (cd "$work/src-win32" &&
    PATH="$native/bin:$PATH" RUBY="$native/bin/ruby" CFLAGS="$ruby_cflags" LDFLAGS=-static-libgcc \
      LDSHARED="i686-w64-mingw32-gcc -shared -s -static-libgcc" \
      ./configure --host=i686-w64-mingw32 --target=i686-w64-mingw32 --build=x86_64-pc-linux-gnu \
      --enable-shared --disable-install-doc --prefix="$work/out/ruby" --with-zlib-dir="$zlib" &&
    # ruby.exe and rubyw.exe race for main.o under -j.
    PATH="$native/bin:$PATH" make -j"$jobs" msvcrt-ruby18.dll main.o &&
    PATH="$native/bin:$PATH" make -j"$jobs" && PATH="$native/bin:$PATH" make install) \
    >"$logs/ruby-win32.log" 2>&1 || return 1
  test -f "$work/out/ruby/bin/msvcrt-ruby18.dll"
}

build_avian() {
  local src=$work/src-avian win32=$work/avian-win32
  mkdir -p "$src" "$win32/include" "$win32/lib"
  tar xzf "$sources/$avian_archive" -C "$src" --strip-components=1
  # javac 18 and later compile a call of an Object method on an interface
  # type (list.toString()) as invokeinterface naming the interface, which a
  # JVM resolves to Object's method; Avian looked only in the interface
  # table and aborted. Such a method is dispatched as a virtual one.
  perl -0pi -e 's/(\n  GcClass\* interface = method->class_\(\);\n)/\n  if (not(method->class_()->flags() & ACC_INTERFACE)) {\n    return findVirtualMethod(t, method, class_);\n  }\n$1/' \
    "$src/src/avian/machine.h"
  grep -q 'return findVirtualMethod(t, method, class_);' "$src/src/avian/machine.h" || {
    echo "win32-testbed: Avian's interface dispatch is not where it was expected" >&2
    return 1
  }
  cp "$src/src/openjdk/jni_md.h" "$win32/include/"
  cp /usr/i686-w64-mingw32/lib/libz.a "$win32/lib/"
  local jdk
  jdk=$(dirname "$(dirname "$(readlink -f "$(command -v javac)")")")
  # java-version: its makefile can't read JDK 17's version string. The
  # targets are named: the default one also builds Avian's own tests.
  (cd "$src" && JAVA_HOME=$jdk make -j"$jobs" platform=windows arch=i386 java-version=8 win32="$win32" \
    extra-lflags=-static-libgcc build/windows-i386/avian.exe build/windows-i386/classpath.jar) \
    >"$logs/avian.log" 2>&1 || return 1
  mkdir -p "$work/out/avian"
  cp "$src/build/windows-i386/avian.exe" "$src/build/windows-i386/classpath.jar" "$work/out/avian/"
}

show_failure() {
  echo "win32-testbed: $1 failed; the end of its log:" >&2
  tail -n 40 "$logs/$2" >&2 || true
  exit 1
}

start=$SECONDS
# Avian is quick and mostly waits on javac; it builds beside Ruby.
build_avian &
avian=$!
build_ruby || show_failure "the Ruby 1.8.7 build" "$(ls -t "$logs" | grep ruby | head -n 1)"
wait "$avian" || show_failure "the Avian build" avian.log
cp -r "$logs" "$work/out/logs"
touch "$work/out/complete"
rm -rf "$out"
mv "$work/out" "$out"
echo "win32-testbed: built in $((SECONDS - start)) s" >&2
echo "$out"
