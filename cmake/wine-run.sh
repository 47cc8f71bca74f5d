#!/usr/bin/env bash
# Runs a Windows program under Wine for CTest and test discovery:
#   wine-run.sh win32|win64 PREFIX PROGRAM [ARGS...]
# Without PROGRAM it only makes sure the prefix exists.
# The prefix lives in the build directory and is created on first use,
# headless and without prompts. Programs that run in parallel share it, so
# its creation is serialised with a lock.
set -euo pipefail
arch=$1 prefix=$2
shift 2

case $arch in
win32) loader=/usr/lib/wine/wine ;;
win64) loader=/usr/lib/wine/wine64 ;;
*) echo "wine-run.sh: unknown arch $arch" >&2; exit 2 ;;
esac
[[ -x $loader ]] || loader=$(command -v wine)

export WINEPREFIX=$prefix WINEARCH=$arch WINEDEBUG=-all
# No Mono or Gecko installers, and no display: the tests are console programs.
export WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
unset WAYLAND_DISPLAY

mkdir -p "$(dirname "$prefix")"
if [[ ! -e $prefix/.heapfunnel-ready ]]; then
  exec 9>"$prefix.lock"
  flock 9
  if [[ ! -e $prefix/.heapfunnel-ready ]]; then
    rm -rf "$prefix"
    "$loader" wineboot -i >/dev/null 2>&1
    server=/usr/lib/wine/wineserver
    [[ -x $server ]] || server=$(command -v wineserver)
    "$server" -w || true
    touch "$prefix/.heapfunnel-ready"
  fi
  exec 9>&-
fi

(($#)) || exit 0

# The Windows C runtime writes text-mode newlines as CR LF; test discovery
# parses the listing line by line and must not see the CRs.
set +e
"$loader" "$@" | tr -d '\r'
status=${PIPESTATUS[0]}
exit "$status"
