#!/usr/bin/env bash
# Unpacks Debian's arm64 JRE into a folder, for running the aarch64 build
# under qemu: apt can't install it beside the host's amd64 JDK without
# upgrading that. Prints the path of its java; does nothing when unpacked.
#   scripts/arm64-jre.sh [FOLDER]   (default: build-aarch64/jre)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dest=${1:-$root/build-aarch64/jre}
java=$dest/usr/lib/jvm/java-17-openjdk-arm64/bin/java

if [[ ! -x $java ]]; then
  mkdir -p "$dest"
  download=$(mktemp -d)
  trap 'rm -rf "$download"' EXIT
  # apt's sandbox user must be able to write into the download folder.
  chmod 777 "$download"
  (cd "$download" && apt-get download -q openjdk-17-jre-headless:arm64 >&2)
  dpkg-deb -x "$download"/openjdk-17-jre-headless_*_arm64.deb "$dest"
  # The package's absolute links (jvm.cfg, conf/*) point into /etc, where
  # the package's own files would be: point them into the folder instead.
  while IFS= read -r link; do
    target=$(readlink "$link")
    if [[ -e $dest$target || -L $dest$target ]]; then ln -sfn "$dest$target" "$link"; fi
  done < <(find "$dest" -type l -lname '/*')
fi
echo "$java"
