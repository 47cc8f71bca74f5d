#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 14 (the "fuzz" presets, into
# build/fuzz) and runs the registry fuzzer for a fixed time (default 30 s;
# FUZZ_SECONDS to change) from the corpus kept in fuzz/corpus/registry.
# New inputs go to a scratch directory, so the kept corpus is only read;
# a failing input is written to build/fuzz/ as crash-*. Needs clang-14 and
# libclang-rt-14-dev.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${FUZZ_SECONDS:-30}"
cmake --preset fuzz
cmake --build --preset fuzz
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
build/fuzz/fuzz/registry_fuzzer -max_total_time="$seconds" -max_len=128 -print_final_stats=1 \
  -artifact_prefix=build/fuzz/ "$scratch" fuzz/corpus/registry
