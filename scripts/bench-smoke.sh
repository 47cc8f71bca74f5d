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
