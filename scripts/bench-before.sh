#!/usr/bin/env bash
# Builds the library of an earlier commit for the benchmarks, once per
# registry, in build/bench-before: "design" as configured by default and
# "scalable" with -DHEAPFUNNEL_REGISTRY=scalable (at 110571f, the last commit
# where the registry was chosen when the library was built, that is the
# scalable registry's old layout). Each directory gets the benchmark build of
# the library (bench/libhf_bench_final.so) and bench_dormant.
#   scripts/bench-before.sh COMMIT
set -euo pipefail
cd "$(dirname "$0")/.."
commit="${1:?usage: scripts/bench-before.sh COMMIT}"
src=build/bench-before/src
rm -rf "$src" && mkdir -p "$src"
git archive "$commit" | tar -x -C "$src"
for registry in design scalable; do
  cmake -S "$src" -B "build/bench-before/$registry" -DCMAKE_BUILD_TYPE=Release -DHEAPFUNNEL_BUILD_BENCHMARKS=ON \
    -DHEAPFUNNEL_BUILD_TESTS=OFF -DHEAPFUNNEL_BUILD_EXAMPLES=OFF -DHEAPFUNNEL_REGISTRY="$registry" >/dev/null
  cmake --build "build/bench-before/$registry" -j "$(( $(nproc) < 6 ? $(nproc) : 6 ))" \
    --target hf_bench_final bench_dormant >/dev/null
done
