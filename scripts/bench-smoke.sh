#!/usr/bin/env bash
# CI smoke check: builds the benchmarks and runs every one very briefly. It
# shows they build, activate and run; it never judges speed.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/bench
cmake --preset bench >/dev/null
cmake --build --preset bench
for program in bench_dormant bench_active bench_fork; do
  "$build/bench/$program" --benchmark_min_time=0.001 --benchmark_repetitions=1 >/dev/null
  echo "$program: ran"
done
