#!/usr/bin/env bash
# Builds the benchmarks in build/bench, runs them with JSON output, and writes
# docs/performance.md, docs/performance.png and docs/performance-clients.png
# from that one run.
# The speed part runs in rounds, so that two arms' figures can be paired by
# the round they came from (scripts/bench_report.py): BENCH_REPETITIONS
# (default 15) processes of bench_active and of each bench_dormant, every
# benchmark once per process, for BENCH_MIN_TIME seconds (default 0.1);
# bench_clients' own rounds, BENCH_CLIENTS_ROUNDS of them (default 15), each
# arm BENCH_CLIENTS_SECONDS a run (default 0.25; BENCH_CLIENTS_ARMS and
# BENCH_CLIENTS_THREADS, comma lists, narrow them to some arms and thread
# counts: fewer arms put an arm's run nearer the host alone's it is paired
# with, and make a round shorter; BENCH_CLIENTS_HOSTS, a comma list, names the
# runtime heaps under the fast host that bench_clients runs on, a process and
# a JSON each: glibc as it comes, arenas made as threads contend (the
# default, and always needed: clients.json); glibc1, glibc with
# MALLOC_ARENA_MAX=1 (clients-glibc1.json); jemalloc1, Debian's libjemalloc2
# preloaded with MALLOC_CONF=narenas:1 (clients-jemalloc1.json); the last two
# put every thread's blocks on shared pages); and the instruction counts
# of scripts/bench-instructions.sh (callgrind; BENCH_INSTRUCTIONS_OPS scales
# their operation counts), and the real clients' instructions per build and
# function (scripts/bench-client-instructions.sh). BENCH_CPUS (a taskset CPU list) runs everything
# pinned to those CPUs; the benchmarks pin their threads within whatever set
# they are given.
# BENCH_BEFORE names an earlier commit (default 110571f, the last one where
# the registry was chosen when the library was built; empty to skip). It is
# built twice in build/bench-before (scripts/bench-before.sh): as configured
# by default (the design registry, "before") and with
# -DHEAPFUNNEL_REGISTRY=scalable (the scalable registry's old layout,
# "before_scalable"). Both are loaded into the same benchmark processes as
# the builds of now, and the dormant benchmark of each runs alternately with
# this one's, so that what the choice at activation costs, and what the new
# scalable layout changed, come from the same run.
# The memory benchmark (bench_memory, section 10 and docs/performance-memory.png)
# runs every workload in a process of its own, per registry and on the host
# alone, at 64 bits and at 32 (preset linux-x86-bench): BENCH_MEMORY_DURATION
# seconds each (default 20), the large-block churn BENCH_MEMORY_LARGE_DURATION
# (default 60). BENCH_MEMORY_LIBRARY names one build's file in
# build/*/bench for both registries (each chosen through HEAPFUNNEL_REGISTRY);
# by default the design runs on the "final" build and the scalable registry
# on the "scalable" one.
# BENCH_LANDED names the commit whose scalable registry the clients also
# run on, as the arm "landed" (default 0189cf7; empty to skip).
# BENCH_PARTS=memory runs only the memory benchmark and rewrites only its
# section of docs/performance.md; BENCH_PARTS=speed runs everything else and
# leaves that section (and docs/performance-memory.png) as they are.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ -n "${BENCH_CPUS:-}" && -z "${BENCH_PINNED:-}" ]]; then
  BENCH_PINNED=1 exec taskset -c "$BENCH_CPUS" "$PWD/scripts/bench.sh" "$@"
fi
parts="${BENCH_PARTS:-all}"
[[ "$parts" == all || "$parts" == memory || "$parts" == speed ]] ||
  { echo "BENCH_PARTS: all, memory or speed, not $parts" >&2; exit 2; }
# Google Benchmark, the two registries compared with, the plot's library, and
# the clients bench_clients runs (found through pkg-config).
scripts/install-packages.sh libbenchmark-dev libtbb-dev libcuckoo-dev python3-matplotlib \
  liblua5.4-dev libxml2-dev pkg-config valgrind libjemalloc2
build=build/bench
cmake --preset bench >/dev/null
cmake --build --preset bench
out="$build/results"
mkdir -p "$out"

# bench_memory for each width, workload and registry, and on the host alone.
memory_report=()
if [[ "$parts" != speed ]]; then
  cmake --preset linux-x86-bench >/dev/null
  cmake --build --preset linux-x86-bench
  memory_out="$out/memory"
  rm -rf "$memory_out" && mkdir -p "$memory_out"
  for width in 64 32; do
    dir="$PWD/$build/bench"
    [[ "$width" == 32 ]] && dir="$PWD/build/x86-bench/bench"
    for workload in steady fragmentation producer-consumer large; do
      duration="${BENCH_MEMORY_DURATION:-20}"
      [[ "$workload" == large ]] && duration="${BENCH_MEMORY_LARGE_DURATION:-60}"
      for registry in design scalable host; do
        if [[ "$registry" == host ]]; then
          arm=(--host-only)
        else
          library="${BENCH_MEMORY_LIBRARY:-}"
          [[ -z "$library" && "$registry" == design ]] && library=libhf_bench_final.so
          [[ -z "$library" ]] && library=libhf_bench_scalable.so
          arm=(--library="$dir/$library" --registry="$registry")
        fi
        echo "bench_memory: $width-bit $workload $registry, ${duration} s"
        "$dir/bench_memory" --workload="$workload" "${arm[@]}" --duration="$duration" \
          --out="$memory_out/$width-$workload-$registry.json"
      done
    done
  done
  memory_report=(--memory "$memory_out"/*.json --memory-plot docs/performance-memory.png)
fi
if [[ "$parts" == memory ]]; then
  "${PYTHON:-/usr/bin/python3}" scripts/bench_report.py --memory-only "${memory_report[@]}" --markdown docs/performance.md
  exit 0
fi
rounds="${BENCH_REPETITIONS:-15}"
flags=(--benchmark_repetitions=1 --benchmark_enable_random_interleaving=true
  --benchmark_min_time="${BENCH_MIN_TIME:-0.1}" --benchmark_out_format=json)
libraries="final=$PWD/$build/bench/libhf_bench_final.so,buckets16=$PWD/$build/bench/libhf_bench_buckets16.so"
libraries+=",scalable:scalable=$PWD/$build/bench/libhf_bench_scalable.so"
# The builds whose instructions are counted: the design, the scalable
# registry and its old layout.
counted="final:design=$PWD/$build/bench/libhf_bench_final.so,scalable:scalable=$PWD/$build/bench/libhf_bench_scalable.so"
report=()
before="${BENCH_BEFORE-110571f}"
rm -f "$out"/dormant-*.json "$out"/active-*.json
if [[ -n "$before" ]]; then
  scripts/bench-before.sh "$before"
  declare -A before_dir=([before]=build/bench-before/design [before_scalable]=build/bench-before/scalable)
  for name in before before_scalable; do
    libraries+=",$name=$PWD/${before_dir[$name]}/bench/libhf_bench_final.so"
  done
  counted+=",before_scalable=$PWD/${before_dir[before_scalable]}/bench/libhf_bench_final.so"
  # Dormant: this build and the two earlier ones, in turn, a round each.
  for ((i = 0; i < rounds; i++)); do
    for which in now before before_scalable; do
      program="$build/bench/bench_dormant"
      [[ "$which" != now ]] && program="${before_dir[$which]}/bench/bench_dormant"
      "$program" "${flags[@]}" --benchmark_out="$out/dormant-$which-$i.json" >/dev/null
    done
  done
  report+=(--dormant-before "$out"/dormant-before-[0-9]*.json)
  report+=(--dormant-before-scalable "$out"/dormant-before_scalable-*.json)
else
  for ((i = 0; i < rounds; i++)); do
    "$build/bench/bench_dormant" "${flags[@]}" --benchmark_out="$out/dormant-now-$i.json" >/dev/null
  done
fi
dormant=("$out"/dormant-now-*.json)
# Active: a process per round, every benchmark once in a shuffled order.
for ((i = 0; i < rounds; i++)); do
  echo "bench_active: round $((i + 1)) of $rounds"
  BENCH_LIBRARIES="$libraries" "$build/bench/bench_active" "${flags[@]}" --benchmark_out="$out/active-$i.json" >/dev/null
done
"$build/bench/bench_fork" "${flags[@]}" --benchmark_repetitions="$rounds" --benchmark_out="$out/fork.json" >/dev/null
# The clients on the same builds, the earlier ones among them, in rounds of
# their own, once per runtime heap of BENCH_CLIENTS_HOSTS.
clients_hosts=()
hosts_list="${BENCH_CLIENTS_HOSTS:-glibc}"
for h in ${hosts_list//,/ }; do
  case "$h" in
    glibc | glibc1 | jemalloc1) clients_hosts+=("$h") ;;
    *) echo "BENCH_CLIENTS_HOSTS: glibc, glibc1 or jemalloc1, not $h" >&2; exit 2 ;;
  esac
done
[[ " ${clients_hosts[*]} " == *" glibc "* ]] ||
  { echo "BENCH_CLIENTS_HOSTS must name glibc: the report reads every other heap beside it" >&2; exit 2; }
jemalloc=/usr/lib/x86_64-linux-gnu/libjemalloc.so.2
clients_report=()
rm -f "$out"/clients*.json
# The scalable registry as it last landed (BENCH_LANDED, default 0189cf7;
# empty to skip), an arm of the clients' runs only, so that what changed
# since is measured in the same processes as now.
clients_libraries="$libraries"
landed="${BENCH_LANDED-0189cf7}"
if [[ -n "$landed" ]]; then
  landed_src=build/bench-landed/src
  rm -rf "$landed_src" && mkdir -p "$landed_src"
  git archive "$landed" | tar -x -C "$landed_src"
  cmake -S "$landed_src" -B build/bench-landed/bench -DCMAKE_BUILD_TYPE=Release -DHEAPFUNNEL_BUILD_BENCHMARKS=ON \
    -DHEAPFUNNEL_BUILD_TESTS=OFF -DHEAPFUNNEL_BUILD_EXAMPLES=OFF -DHEAPFUNNEL_REGISTRY=scalable >/dev/null
  cmake --build build/bench-landed/bench -j "$(nproc)" --target hf_bench_scalable >/dev/null
  clients_libraries+=",landed:scalable=$PWD/build/bench-landed/bench/bench/libhf_bench_scalable.so"
fi
for h in "${clients_hosts[@]}"; do
  heap=() json="$out/clients.json"
  case "$h" in
    glibc1) heap=(MALLOC_ARENA_MAX=1) ;;
    jemalloc1) heap=(LD_PRELOAD="$jemalloc" MALLOC_CONF=narenas:1) ;;
  esac
  if [[ "$h" != glibc ]]; then
    json="$out/clients-$h.json"
    clients_report+=(--clients-host "$h=$json")
  fi
  echo "bench_clients: on $h${heap[*]:+ (${heap[*]})}"
  env "${heap[@]}" BENCH_LIBRARIES="$clients_libraries" "$build/bench/bench_clients" --rounds="${BENCH_CLIENTS_ROUNDS:-15}" \
    --seconds="${BENCH_CLIENTS_SECONDS:-0.25}" ${BENCH_CLIENTS_ARMS:+--arms="$BENCH_CLIENTS_ARMS"} \
    ${BENCH_CLIENTS_THREADS:+--threads="$BENCH_CLIENTS_THREADS"} --out="$json"
  # The heap the run says it had must be the one asked for: the preloaded
  # jemalloc under the fast host with one arena, or glibc with one.
  "${PYTHON:-/usr/bin/python3}" - "$h" "$json" <<'PY'
import json, sys
host, path = sys.argv[1:]
heap = json.load(open(path))["context"]["runtime_heap"]
want = {"glibc": ("libc.so", None, None), "glibc1": ("libc.so", 1, None),
        "jemalloc1": ("libjemalloc.so", 1, True)}[host]
ok = ((heap["malloc"] or "").rsplit("/", 1)[-1].startswith(want[0]) and want[1] in (None, heap["arenas"])
      and want[2] in (None, heap["host_blocks_from_it"]))
sys.exit(0 if ok else f"bench_clients on {host}: ran on {heap}, not what {host} means")
PY
done
# Instructions per operation, which need no rounds: callgrind counts them exactly.
BENCH_LIBRARIES="$counted" BENCH_INSTRUCTIONS_OUT="$out/instructions" scripts/bench-instructions.sh
# The real clients' instructions, per build and function (callgrind too).
BENCH_CLIENT_INSTRUCTIONS_OUT="$out/client-instructions" BENCH_BEFORE="$before" \
  scripts/bench-client-instructions.sh >/dev/null
# Debian's python3-matplotlib belongs to the system interpreter.
"${PYTHON:-/usr/bin/python3}" scripts/bench_report.py --dormant "${dormant[@]}" --active "$out"/active-*.json \
  --fork "$out/fork.json" --clients "$out/clients.json" "${clients_report[@]}" --instructions "$out/instructions/instructions.json" \
  --client-instructions "$out/client-instructions/client-instructions.json" \
  --before-commit "$before" "${report[@]}" --markdown docs/performance.md \
  --plot docs/performance.png --clients-plot docs/performance-clients.png "${memory_report[@]}"
