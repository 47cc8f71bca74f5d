#!/usr/bin/env bash
# What each build of the library costs a real client in instructions,
# counted by callgrind (Debian's valgrind): bench_clients runs one thread of
# each client (Lua, libxml2) for a fixed number of items (--items) on each
# arm, and callgrind counts only that thread's work (--toggle-collect on
# luaThread and xmlThread, so set-up and teardown drop out). Address
# randomisation is off and the environment fixed, as in
# scripts/bench-instructions.sh, so the heap's layout, and with it which
# pages have bitmaps, is the same in every run. Prints, per client and arm,
# the instructions per item against the host alone's, and the library's own
# functions per call and per block (scripts/bench_client_instructions.py).
#
# BENCH_LIBRARIES ("name:registry=path,", as for bench_clients) names the
# builds; by default this tree's scalable and design builds (preset bench),
# the scalable registry of commit BENCH_LANDED (default 0189cf7, the last
# one before a page's owner wrote its bits plainly; empty to leave it out) and the
# scalable registry's old layout, commit BENCH_BEFORE (default 110571f;
# empty to leave it out), each built here. BENCH_CLIENT_ITEMS_LUA and
# BENCH_CLIENT_ITEMS_LIBXML2 (default 60 and 6) are the items per run;
# BENCH_CLIENT_INSTRUCTIONS_OUT is where the counts and
# client-instructions.json go (default build/bench/results/client-instructions).
# BENCH_PRESET and BENCH_BUILD name the preset and its build directory
# (default bench and build/bench; linux-x86-bench-all and
# build/x86-bench-all count at 32 bits, where the landed commit is built with
# the same toolchain and the old layout is left out).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-packages.sh valgrind libbenchmark-dev libtbb-dev libcuckoo-dev liblua5.4-dev libxml2-dev pkg-config
build="${BENCH_BUILD:-build/bench}"
preset="${BENCH_PRESET:-bench}"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target bench_clients
if [[ -z "${BENCH_LIBRARIES:-}" ]]; then
  BENCH_LIBRARIES="scalable:scalable=$PWD/$build/bench/libhf_bench_scalable.so"
  BENCH_LIBRARIES+=",final:design=$PWD/$build/bench/libhf_bench_final.so"
  landed="${BENCH_LANDED-0189cf7}"
  if [[ -n "$landed" ]]; then
    src=build/bench-landed/src
    rm -rf "$src" && mkdir -p "$src"
    git archive "$landed" | tar -x -C "$src"
    landed_build="build/bench-landed/$preset"
    toolchain=()
    [[ "$preset" == linux-x86-* ]] &&
      toolchain=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/linux-x86.cmake" -DHEAPFUNNEL_BENCH_MEMORY_ONLY=ON)
    cmake -S "$src" -B "$landed_build" -DCMAKE_BUILD_TYPE=Release -DHEAPFUNNEL_BUILD_BENCHMARKS=ON \
      -DHEAPFUNNEL_BUILD_TESTS=OFF -DHEAPFUNNEL_BUILD_EXAMPLES=OFF -DHEAPFUNNEL_REGISTRY=scalable \
      "${toolchain[@]}" >/dev/null
    cmake --build "$landed_build" -j "$(nproc)" --target hf_bench_scalable >/dev/null
    BENCH_LIBRARIES+=",landed_scalable:scalable=$PWD/$landed_build/bench/libhf_bench_scalable.so"
  fi
  before="${BENCH_BEFORE-110571f}"
  [[ "$preset" == linux-x86-* ]] && before=""
  if [[ -n "$before" ]]; then
    scripts/bench-before.sh "$before"
    BENCH_LIBRARIES+=",before_scalable=$PWD/build/bench-before/scalable/bench/libhf_bench_final.so"
  fi
fi
out="${BENCH_CLIENT_INSTRUCTIONS_OUT:-$build/results/client-instructions}"
rm -rf "$out" && mkdir -p "$out"
norandom=()
setarch "$(uname -m)" -R true 2>/dev/null && norandom=(setarch "$(uname -m)" -R)
arms=(host_only)
IFS=, read -ra builds <<<"${BENCH_LIBRARIES%,}"
for b in "${builds[@]}"; do
  name="${b%%=*}"
  arms+=("${name%%:*}")
done
jobs="$out/jobs"
: >"$jobs"
for client in Lua Libxml2; do
  for arm in "${arms[@]}"; do echo "$client $arm" >>"$jobs"; done
done
program="$PWD/$build/bench/bench_clients"
run_one() {
  local client=$1 arm=$2 items counted
  if [[ $client == Lua ]]; then items=${BENCH_CLIENT_ITEMS_LUA:-60} counted='*luaThread*'
  else items=${BENCH_CLIENT_ITEMS_LIBXML2:-6} counted='*xmlThread*'; fi
  # Every arm is loaded in every process, so that each process's layout is the same.
  "${norandom[@]}" env -i PATH=/usr/local/bin:/usr/bin:/bin BENCH_LIBRARIES="$BENCH_LIBRARIES" \
    valgrind --tool=callgrind --collect-atstart=no --toggle-collect="$counted" \
    --callgrind-out-file="$out/$client--$arm.out" "$program" --rounds=1 --threads=1 --items="$items" \
    --clients="$client" --arms="$arm" --out="$out/$client--$arm.json" >"$out/$client--$arm.log" 2>&1 ||
    { echo "bench-client-instructions: $client $arm failed; see $out/$client--$arm.log" >&2; return 1; }
}
export -f run_one
export out program BENCH_LIBRARIES
export norandom_list="${norandom[*]}"
xargs -P "$(nproc)" -L 1 bash -c 'norandom=($norandom_list); run_one "$@"' _ <"$jobs"
"${PYTHON:-/usr/bin/python3}" scripts/bench_client_instructions.py "$out" --json "$out/client-instructions.json"
