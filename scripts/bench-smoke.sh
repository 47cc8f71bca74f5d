#!/usr/bin/env bash
# CI smoke check: builds the benchmarks and runs every one very briefly. It
# shows they build, activate and run; it never judges speed.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/bench
cmake --preset bench >/dev/null
cmake --build --preset bench
# bench_active and bench_clients load the library once per registry
# themselves; bench_fork links it in and runs under each in turn.
for run in bench_dormant bench_active bench_fork:design bench_fork:scalable; do
  program=${run%%:*} registry=${run#"$program"}
  HEAPFUNNEL_REGISTRY=${registry#:} "$build/bench/$program" --benchmark_min_time=0.001 --benchmark_repetitions=1 >/dev/null
  echo "$program${registry:+ with HEAPFUNNEL_REGISTRY=${registry#:}}: ran"
done
# The clients: one round, every arm a hundredth of a second (at least one
# item per thread), at one and two threads, which is enough to show every
# arm works. A run is an error when an arm did not get back every block it
# gave, so any error fails the check, and so does a missing run.
clients_json="$build/bench/clients-smoke.json"
"$build/bench/bench_clients" --rounds=1 --seconds=0.01 --threads=1,2 --out="$clients_json" 2>/dev/null
/usr/bin/python3 - "$clients_json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
assert not r["errors"], r["errors"]
runs = {(x["client"], x["arm"], x["threads"]) for x in r["runs"] if x["items"] > 0 and not x["error"]}
want = {(c, a, t) for c in ("Lua", "Libxml2") for a in r["context"]["arms"] for t in (1, 2)}
assert runs == want, sorted(want - runs)
print(f"bench_clients: ran, {len(runs)} runs, every block back to its arm")
PY
# The counting arm, which only named runs load: every block a client frees
# is one forget, so the forgets it counted, whichever way, are the blocks the
# arm handed out, and a way left uncounted shows.
paths_json="$build/bench/paths-smoke.json"
"$build/bench/bench_clients" --arms=counting --rounds=1 --seconds=0.01 --threads=1,2 --unpinned \
  --out="$paths_json" 2>/dev/null
/usr/bin/python3 - "$paths_json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
assert not r["errors"] and len(r["runs"]) == 4, r
for x in r["runs"]:
    forgets = sum(n for way, n in x["paths"].items() if way.endswith("_forget"))
    blocks = x["blocks_per_item"] * x["items"]
    assert abs(forgets - blocks) <= 0.0005 * x["items"] + 0.5, (x, forgets, blocks)
print(f"bench_clients: the counting arm counted every free in {len(r['runs'])} runs")
PY
# The instruction counts: a tiny pass under callgrind when valgrind is
# installed (a few seconds), every count made once and no earlier commit
# built; without valgrind, each workload of every arm runs once natively, so
# that the program and its look-up of the registry's functions are checked.
libraries="final:design=$PWD/$build/bench/libhf_bench_final.so,scalable:scalable=$PWD/$build/bench/libhf_bench_scalable.so"
if command -v valgrind >/dev/null; then
  BENCH_LIBRARIES="$libraries" BENCH_INSTRUCTIONS_OPS=0.01 BENCH_INSTRUCTIONS_TRIES=1 \
    BENCH_INSTRUCTIONS_OUT="$build/bench/instructions-smoke" scripts/bench-instructions.sh >/dev/null
  echo "bench_instructions: ran under callgrind"
else
  for arm in host_only final scalable; do
    for workload in pair churn runtime-free record forget lookup; do
      [[ "$arm" == host_only && "$workload" =~ ^(record|forget|lookup)$ ]] && continue
      BENCH_LIBRARIES="$libraries" "$build/bench/bench_instructions" --arm="$arm" --workload="$workload" --ops=100 >/dev/null
    done
  done
  echo "bench_instructions: ran natively (valgrind is not installed, so nothing was counted)"
fi
# The memory benchmark: every workload for about a second, on both registries
# and on the host alone at 64 bits, on both registries at 32. Each run checks
# its books and exits non-zero when they do not balance; the JSON is checked
# to have samples and a summary.
cmake --preset linux-x86-bench >/dev/null
cmake --build --preset linux-x86-bench
memory_out="$build/bench/memory-smoke"
rm -rf "$memory_out" && mkdir -p "$memory_out"
for width in 64 32; do
  dir="$PWD/$build/bench" duration=1 registries=(design scalable host)
  [[ "$width" == 32 ]] && dir="$PWD/build/x86-bench/bench" duration=0.5 registries=(design scalable)
  for workload in steady fragmentation producer-consumer large; do
    for registry in "${registries[@]}"; do
      case "$registry" in
        host) arm=(--host-only) ;;
        design) arm=(--library="$dir/libhf_bench_final.so" --registry=design) ;;
        scalable) arm=(--library="$dir/libhf_bench_scalable.so" --registry=scalable) ;;
      esac
      "$dir/bench_memory" --workload="$workload" "${arm[@]}" --duration="$duration" --scale=0.1 --sample=0.1 \
        --out="$memory_out/$width-$workload-$registry.json"
    done
  done
done
/usr/bin/python3 - "$memory_out"/*.json <<'PY'
import json, sys
for path in sys.argv[1:]:
    r = json.load(open(path))
    assert r["books"]["balanced"] and len(r["samples"]) >= 3 and r["summary"], path
print(f"bench_memory: ran, books balanced in {len(sys.argv) - 1} runs")
PY
