# The 32-bit Windows cross build and wine, set up the same way by every
# script that needs them. Sourced, from the project root's scripts.
#   win32_configure DIR [cmake options...]   configure DIR for the mingw-w64 cross build
#   wine_prefix DIR                          export wine's environment for DIR's private
#                                            prefix (tests/wine/wine.env), made once, and
#                                            keep its server up until the script exits

win32_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

win32_configure() {
  local dir=$1
  shift
  cmake -S "$win32_root" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$win32_root/toolchains/mingw-w64-i686.cmake" \
    -DWINE_TEST_PREFIX="$dir/wineprefix" "$@"
}

wine_prefix() {
  local line
  export WINEPREFIX=$1/wineprefix
  while IFS= read -r line; do
    [[ -z $line || $line == \#* ]] || export "${line?}"
  done <"$win32_root/tests/wine/wine.env"
  # No Mono or Gecko prompts; the first start takes a while.
  if [[ ! -f $WINEPREFIX/system.reg ]]; then
    echo "Creating the wine prefix $WINEPREFIX" >&2
    wineboot --init </dev/null >/dev/null 2>&1 || true
  fi
  wineserver -w
  # wine starts its server with no persistence: it goes when a program
  # ends, while the next one may be starting. One server serves the whole
  # script instead; where the script is killed, it goes 30 s after its
  # last program, which the next script's wait above allows for.
  wineserver -p30
  trap 'wineserver -k 2>/dev/null || true' EXIT
}
