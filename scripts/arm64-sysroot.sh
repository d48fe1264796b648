#!/usr/bin/env bash
# Unpacks the arm64 packages that apt can't install beside the host's amd64
# ones into a folder, for the aarch64 build and for running it under qemu
# (qemu-aarch64 -L FOLDER looks for a file there first, then in /):
# - the JRE of the host JDK's version, so that it runs the classes the host
#   compiled (installed, it would replace the amd64 JDK's files);
# - the interpreter library of the host's Ruby series (from
#   Debian 13 on, libruby3.3:arm64 depends on a Ruby package for all
#   architectures that can't serve a foreign one). Their libraries for arm64
#   are installed by scripts/install-deps.sh aarch64.
# Prints the folder; does nothing when it holds these versions already.
#   scripts/arm64-sysroot.sh [FOLDER]          (default: build-aarch64/sysroot)
#   scripts/arm64-sysroot.sh --java [FOLDER]   only print its java's path; false when not unpacked
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
only_java=""
[[ ${1:-} == --java ]] && { only_java=yes; shift; }
dest=${1:-$root/build-aarch64/sysroot}
version=$(javac -version 2>&1 | sed -n 's/^javac \([0-9]*\).*/\1/p')
[[ -n $version ]] || { echo "arm64-sysroot: no javac" >&2; exit 1; }
java=$dest/usr/lib/jvm/java-$version-openjdk-arm64/bin/java
if [[ -n $only_java ]]; then
  [[ -x $java ]] && echo "$java"
  exit
fi

series=$(dpkg-query -W -f='${Depends}' libruby | grep -o 'libruby[0-9.]*' | head -n 1)
[[ -n $series ]] || { echo "arm64-sysroot: no libruby3.N behind libruby" >&2; exit 1; }
packages=("openjdk-$version-jre-headless" "$series")
stamp=$dest/.unpacked
if [[ ! -f $stamp || $(cat "$stamp") != "${packages[*]}" ]]; then
  rm -rf "$dest"
  mkdir -p "$dest"
  download=$(mktemp -d)
  trap 'rm -rf "$download"' EXIT
  # apt's sandbox user must be able to write into the download folder.
  chmod 777 "$download"
  (cd "$download" && apt-get download -q "${packages[@]/%/:arm64}" >&2)
  for deb in "$download"/*.deb; do dpkg-deb -x "$deb" "$dest"; done
  # The JRE's absolute links (jvm.cfg, conf/*) point into /etc, where the
  # package's own files would be: point them into the folder instead.
  while IFS= read -r link; do
    target=$(readlink "$link")
    if [[ -e $dest$target || -L $dest$target ]]; then ln -sfn "$dest$target" "$link"; fi
  done < <(find "$dest" -type l -lname '/*')
  echo "${packages[*]}" >"$stamp"
fi
echo "$dest"
