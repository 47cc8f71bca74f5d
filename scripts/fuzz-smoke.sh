#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 14 (the "fuzz" presets, into
# build/fuzz, and with a 2^16-bucket design registry into build/fuzz-buckets16)
# and runs the registry fuzzer for a fixed time (default 30 s per run;
# FUZZ_SECONDS to change) from the corpus kept in fuzz/corpus/registry: the
# one build once per registry (HEAPFUNNEL_REGISTRY=design and scalable, side by side),
# and the 2^16-bucket build with the design.
# New inputs go to a scratch directory, so the kept corpus is only read;
# a failing input is written to build/<preset>/<registry>-crash-*. Needs
# clang-14 and libclang-rt-14-dev.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${FUZZ_SECONDS:-30}"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
for preset in fuzz fuzz-buckets16; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
done
# Each run is one process on one core for its fixed time: two at a time, so
# that a machine of two cores gives every run a core of its own. Each run's
# output is kept and shown when it ends.
fuzz_run() {
  local run=$1 preset=${1%%:*} registry=${1##*:}
  mkdir -p "$scratch/$run"
  HEAPFUNNEL_REGISTRY=$registry "build/$preset/fuzz/registry_fuzzer" -max_total_time="$seconds" -max_len=128 \
    -print_final_stats=1 -artifact_prefix="build/$preset/$registry-" "$scratch/$run" fuzz/corpus/registry \
    >"$scratch/$run.log" 2>&1
}
failed=0
for pair in "fuzz:design fuzz:scalable" "fuzz-buckets16:design"; do
  pids=()
  for run in $pair; do
    echo "registry fuzzer: ${run%%:*}, HEAPFUNNEL_REGISTRY=${run##*:}, ${seconds} s"
    fuzz_run "$run" &
    pids+=($!)
  done
  set -- $pair
  for pid in "${pids[@]}"; do
    run=$1
    shift
    if wait "$pid"; then
      tail -n 20 "$scratch/$run.log"
    else
      cat "$scratch/$run.log"
      echo "registry fuzzer: $run failed" >&2
      failed=1
    fi
  done
done
exit "$failed"
