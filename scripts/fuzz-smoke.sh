#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 14 (the "fuzz" presets, into
# build/fuzz, and with a 2^16-bucket design registry into build/fuzz-buckets16)
# and runs the registry fuzzer for a fixed time (default 30 s per run;
# FUZZ_SECONDS to change) from the corpus kept in fuzz/corpus/registry: the
# one build once per registry (HEAPFUNNEL_REGISTRY=design, then scalable),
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
for run in fuzz:design fuzz:scalable fuzz-buckets16:design; do
  preset=${run%%:*} registry=${run##*:}
  echo "registry fuzzer: $preset, HEAPFUNNEL_REGISTRY=$registry, ${seconds} s"
  mkdir -p "$scratch/$run"
  HEAPFUNNEL_REGISTRY=$registry "build/$preset/fuzz/registry_fuzzer" -max_total_time="$seconds" -max_len=128 \
    -print_final_stats=1 -artifact_prefix="build/$preset/$registry-" "$scratch/$run" fuzz/corpus/registry
done
