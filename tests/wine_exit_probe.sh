#!/usr/bin/env bash
# Runs tests/wine_exit_probe.c's program RUNS times through cmake/wine-run.sh
# and counts the outcomes: clean exits, deaths of the Wine loader by SIGSEGV
# after the program's last line (status 139), and anything else. Each failed
# run's output is kept in OUTDIR.
#   tests/wine_exit_probe.sh win32|win64 BUILD_DIR MODE RUNS [OUTDIR]
# BUILD_DIR is that width's Windows build (build/win32, build/win64); MODE is the
# probe's (quiet, waiting-thread, fault-at-exit). To load the machine as CI
# does, run several at once pinned to two cores, e.g.
#   for i in 1 2 3 4; do taskset -c 0,1 tests/wine_exit_probe.sh win32 build/win32 waiting-thread 250 & done; wait
set -uo pipefail
arch=$1 build=$(cd "$2" && pwd) mode=$3 runs=$4 outdir=${5:-$(mktemp -d)}
here=$(cd "$(dirname "$0")/.." && pwd)
probe=$build/bin/wine_exit_probe.exe
[[ -x $probe ]] || { echo "no $probe: build the target wine_exit_probe" >&2; exit 2; }
mkdir -p "$outdir"
clean=0 crashed=0 other=0
for ((i = 0; i < runs; i++)); do
  "$here/cmake/wine-run.sh" "$arch" "$build/wine-prefix" "$probe" "$mode" >"$outdir/run" 2>&1
  status=$?
  if ((status == 0)); then
    clean=$((clean + 1))
  elif ((status == 139)) && grep -qx "wine exit probe: $mode: main returns" "$outdir/run"; then
    crashed=$((crashed + 1)); mv "$outdir/run" "$outdir/crashed.$i"
  else
    other=$((other + 1)); mv "$outdir/run" "$outdir/other.$i.status$status"
  fi
done
rm -f "$outdir/run"
echo "$mode: $runs runs, $clean clean, $crashed loader SIGSEGV after the last line, $other other (kept in $outdir)"
((crashed == 0 && other == 0))
