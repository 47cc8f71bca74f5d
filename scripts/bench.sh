#!/usr/bin/env bash
# Builds the benchmarks in build/bench, runs them with JSON output, and writes
# docs/performance.md and docs/performance.png from that one run.
# BENCH_REPETITIONS and BENCH_MIN_TIME (seconds) shorten or lengthen the run.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/bench
cmake --preset bench >/dev/null
cmake --build --preset bench
out="$build/results"
mkdir -p "$out"
flags=(--benchmark_repetitions="${BENCH_REPETITIONS:-9}" --benchmark_enable_random_interleaving=true
  --benchmark_min_time="${BENCH_MIN_TIME:-0.1}" --benchmark_out_format=json)
"$build/bench/bench_dormant" "${flags[@]}" --benchmark_out="$out/dormant.json"
"$build/bench/bench_active" "${flags[@]}" --benchmark_out="$out/active.json"
# Debian's python3-matplotlib belongs to the system interpreter.
"${PYTHON:-/usr/bin/python3}" scripts/bench_report.py --dormant "$out/dormant.json" --active "$out/active.json" \
  --markdown docs/performance.md --plot docs/performance.png
