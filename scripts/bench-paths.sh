#!/usr/bin/env bash
# The share of the scalable registry's records and forgets that take the
# owner's way, counted, not timed: the counting build of the library
# (HEAPFUNNEL_BENCH_COUNT_PATHS, heapfunnel/scalable/path_counts.h) under
# the real clients (bench_clients' counting arm) and under the Windows
# harness (bench_windows --count-paths), then scripts/bench_paths.py's table
# of each run on standard output and in build/bench-paths/paths.md.
# BENCH_PATHS, a comma list, picks the parts (default all of them):
# - native: bench_clients at 64 bits on glibc as it comes, and on Debian's
#   libjemalloc2 preloaded with MALLOC_CONF=narenas:1 (scripts/bench.sh's
#   jemalloc1), where every thread's blocks share pages;
# - x86: the same at 32 bits (preset linux-x86-bench-all, as
#   scripts/bench-x86.sh; libjemalloc2:i386 for jemalloc1);
# - windows: bench_windows --count-paths under Wine, built with mingw-w64 at
#   32 and 64 bits (presets windows-x86-bench and windows-x64-bench), on the
#   process heap.
# BENCH_PATHS_ROUNDS, BENCH_PATHS_SECONDS and BENCH_PATHS_THREADS (default 1,
# 0.2 and 1,4,8,12) shape the clients' runs; their threads are not pinned,
# since nothing is timed. The counters make every operation a locked add, so
# none of these rates means anything, and no timed benchmark runs this build.
set -euo pipefail
cd "$(dirname "$0")/.."
parts="${BENCH_PATHS:-native,x86,windows}"
out=build/bench-paths
mkdir -p "$out"
rm -f "$out"/*.json
runs=()
clients_args=(--arms=host_only,counting --rounds="${BENCH_PATHS_ROUNDS:-1}" --seconds="${BENCH_PATHS_SECONDS:-0.2}"
  --threads="${BENCH_PATHS_THREADS:-1,4,8,12}" --unpinned)

# bench_clients from `build` on glibc and on jemalloc with one arena, named
# `width`-glibc and `width`-jemalloc1.
clients() {
  local width=$1 build=$2 jemalloc=$3
  echo "bench-paths: bench_clients, $width bits, glibc" >&2
  "$build/bench/bench_clients" "${clients_args[@]}" --out="$out/$width-glibc.json"
  runs+=("$width-bit, glibc=$out/$width-glibc.json")
  echo "bench-paths: bench_clients, $width bits, jemalloc narenas:1" >&2
  LD_PRELOAD="$jemalloc" MALLOC_CONF=narenas:1 "$build/bench/bench_clients" "${clients_args[@]}" \
    --out="$out/$width-jemalloc1.json"
  # The heap the run had must be the one asked for: jemalloc under the fast host, one arena.
  "${PYTHON:-/usr/bin/python3}" - "$out/$width-jemalloc1.json" <<'PY'
import json, sys
heap = json.load(open(sys.argv[1]))["context"]["runtime_heap"]
ok = (heap["malloc"] or "").rsplit("/", 1)[-1].startswith("libjemalloc.so") and heap["arenas"] == 1 \
    and heap["host_blocks_from_it"] is True
sys.exit(0 if ok else f"bench-paths: the jemalloc run had {heap}")
PY
  runs+=("$width-bit, jemalloc narenas:1=$out/$width-jemalloc1.json")
}

for part in ${parts//,/ }; do
  case "$part" in
    native)
      scripts/install-packages.sh libbenchmark-dev libtbb-dev libcuckoo-dev liblua5.4-dev libxml2-dev pkg-config \
        libjemalloc2
      cmake --preset bench >/dev/null
      cmake --build --preset bench --target bench_clients >&2
      clients 64 build/bench /usr/lib/x86_64-linux-gnu/libjemalloc.so.2
      ;;
    x86)
      scripts/install-packages.sh g++-multilib pkg-config libcuckoo-dev libbenchmark-dev:i386 libtbb-dev:i386 \
        liblua5.4-dev:i386 libxml2-dev:i386 libjemalloc2:i386
      cmake --preset linux-x86-bench-all >/dev/null
      cmake --build --preset linux-x86-bench-all --target bench_clients >&2
      clients 32 build/x86-bench-all /usr/lib/i386-linux-gnu/libjemalloc.so.2
      ;;
    windows)
      scripts/install-packages.sh --no-install-recommends cmake openjdk-17-jdk-headless g++-mingw-w64-i686-posix \
        g++-mingw-w64-x86-64-posix wine wine32:i386 wine64
      for width in 32 64; do
        preset=windows-x86-bench arch=win32
        [[ "$width" == 64 ]] && preset=windows-x64-bench arch=win64
        build="build/win$width-bench"
        cmake --preset "$preset" >/dev/null
        cmake --build --preset "$preset" --target bench_windows >&2
        echo "bench-paths: bench_windows --count-paths, $width bits, under Wine" >&2
        # Wine wants an absolute prefix.
        cmake/wine-run.sh "$arch" "$PWD/$build/wine-prefix" "$build/bin/bench_windows.exe" --count-paths \
          >"$out/windows-$width.json"
        runs+=("Windows $width-bit, process heap=$out/windows-$width.json")
      done
      ;;
    *) echo "BENCH_PATHS: native, x86 or windows, not $part" >&2; exit 2 ;;
  esac
done
"${PYTHON:-/usr/bin/python3}" scripts/bench_paths.py --title "Ways the scalable registry's operations took" \
  "${runs[@]}" | tee "$out/paths.md"
