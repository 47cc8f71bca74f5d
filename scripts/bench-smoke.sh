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
# The clients' items take milliseconds, and up to a second on a slow arm with
# many threads: one and two threads are enough to show every arm works. A run
# reports an error when an arm did not get back every block it gave, so any
# error fails the check.
clients_log="$build/bench/clients-smoke.log"
"$build/bench/bench_clients" --benchmark_min_time=0.001 --benchmark_repetitions=1 \
  --benchmark_filter='threads:(1|2)$' >"$clients_log"
if grep -q "ERROR OCCURRED" "$clients_log"; then
  grep "ERROR OCCURRED" "$clients_log" >&2
  exit 1
fi
echo "bench_clients: ran"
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
