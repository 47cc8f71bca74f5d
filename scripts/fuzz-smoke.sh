#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 14 (the "fuzz" presets, into
# build/fuzz, with a 2^16-bucket registry into build/fuzz-buckets16, and with
# the scalable registry into build/fuzz-scalable) and runs the registry
# fuzzer of each for a fixed time (default 30 s each;
# FUZZ_SECONDS to change) from the corpus kept in fuzz/corpus/registry.
# New inputs go to a scratch directory, so the kept corpus is only read;
# a failing input is written to build/<preset>/ as crash-*. Needs clang-14 and
# libclang-rt-14-dev.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${FUZZ_SECONDS:-30}"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
for preset in fuzz fuzz-buckets16 fuzz-scalable; do
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  mkdir -p "$scratch/$preset"
  "build/$preset/fuzz/registry_fuzzer" -max_total_time="$seconds" -max_len=128 -print_final_stats=1 \
    -artifact_prefix="build/$preset/" "$scratch/$preset" fuzz/corpus/registry
done
