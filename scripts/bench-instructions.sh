#!/usr/bin/env bash
# Instructions per operation, counted by callgrind (Debian's valgrind), for
# the host alone and each build of the library: machine noise does not reach
# them. bench/bench_instructions runs one arm and one workload per process
# (see its header), and callgrind counts only the function that does exactly
# the counted loop or call (--toggle-collect). Each count is made for N and
# for 2N operations, and per operation is their difference over N, so that
# what happens once (start-up, the counted function's own entry) drops out.
# Each count is made twice (BENCH_INSTRUCTIONS_TRIES), in processes of its
# own, and the table says whether they agreed. Address randomisation is
# switched off (setarch -R) and every process gets the same few environment
# variables (the C library's heap holds a copy of the environment, so its
# layout, and with it the design's chains, would follow the caller's
# shell). A checkout at another path loads its files by other names, which
# can move the churn's counts by a fraction of an instruction.
#
# BENCH_LIBRARIES ("name:registry=path," as for bench_active) names the
# builds; by default the bench preset's "final" (the design registry) and
# "scalable", and the scalable registry's old layout ("before_scalable",
# commit BENCH_BEFORE, default 110571f; empty to leave it out), built here.
# BENCH_INSTRUCTIONS_OPS scales every N (default 1); BENCH_INSTRUCTIONS_OUT
# is where the counts and instructions.json go (default
# build/bench/results/instructions). BENCH_PRESET and BENCH_BUILD name the
# preset and its build directory (default bench and build/bench;
# linux-x86-bench-all and build/x86-bench-all count at 32 bits, where the
# old layout is left out). Prints the table.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-packages.sh valgrind
build="${BENCH_BUILD:-build/bench}"
preset="${BENCH_PRESET:-bench}"
if [[ -z "${BENCH_LIBRARIES:-}" ]]; then
  scripts/install-packages.sh libbenchmark-dev libtbb-dev libcuckoo-dev liblua5.4-dev libxml2-dev pkg-config
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" --target bench_instructions
  BENCH_LIBRARIES="final:design=$PWD/$build/bench/libhf_bench_final.so"
  BENCH_LIBRARIES+=",scalable:scalable=$PWD/$build/bench/libhf_bench_scalable.so"
  before="${BENCH_BEFORE-110571f}"
  [[ "$preset" == linux-x86-* ]] && before=""
  if [[ -n "$before" ]]; then
    scripts/bench-before.sh "$before"
    BENCH_LIBRARIES+=",before_scalable=$PWD/build/bench-before/scalable/bench/libhf_bench_final.so"
  fi
fi
export BENCH_LIBRARIES
out="${BENCH_INSTRUCTIONS_OUT:-$build/results/instructions}"
rm -rf "$out" && mkdir -p "$out"
scale="${BENCH_INSTRUCTIONS_OPS:-1}"
ops() { awk -v n="$1" -v s="$scale" 'BEGIN { v = int(n * s); print (v < 10 ? 10 : v) }'; }

# measure name, the program's workload, the function counted, N.
measures=(
  "pair pair heapfunnelCountedLoop $(ops 10000)"
  "churn churn heapfunnelCountedLoop $(ops 20000)"
  "runtime-free runtime-free heapfunnelCountedLoop $(ops 10000)"
  "runtime-free@sparse runtime-free-sparse heapfunnelCountedLoop $(ops 10000)"
  "runtime-free@alone runtime-free-alone heapfunnelCountedLoop $(ops 10000)"
  "record record heapfunnelCountedRecord $(ops 20000)"
  "forget forget heapfunnelCountedForget $(ops 20000)"
  "lookup lookup heapfunnelCountedLookup $(ops 10000)"
  "lookup@sparse lookup-sparse heapfunnelCountedLookup $(ops 10000)"
  "lookup@alone lookup-alone heapfunnelCountedLookup $(ops 10000)"
)
arms=(host_only)
IFS=, read -ra builds <<<"${BENCH_LIBRARIES%,}"
for b in "${builds[@]}"; do
  name="${b%%=*}"
  arms+=("${name%%:*}")
done
norandom=()
setarch "$(uname -m)" -R true 2>/dev/null && norandom=(setarch "$(uname -m)" -R)

jobs="$out/jobs"
: >"$jobs"
for arm in "${arms[@]}"; do
  for m in "${measures[@]}"; do
    read -r measure workload counted n <<<"$m"
    # The registry's own operations exist only in a build of the library.
    [[ "$arm" == host_only && "$workload" =~ ^(record|forget|lookup) ]] && continue
    for count in "$n" "$((2 * n))"; do
      for ((try = 1; try <= ${BENCH_INSTRUCTIONS_TRIES:-2}; try++)); do
        echo "$arm $measure $workload $counted $count $try" >>"$jobs"
      done
    done
  done
done
program="$PWD/$build/bench/bench_instructions"
# One valgrind process a line; callgrind is single-threaded, so as many at
# once as this process may use CPUs.
run_one() {
  local arm=$1 measure=$2 workload=$3 counted=$4 count=$5 try=$6
  local file="$out/$arm--$measure--$count--$try"
  local status=0
  "${norandom[@]}" env -i PATH=/usr/local/bin:/usr/bin:/bin BENCH_LIBRARIES="$BENCH_LIBRARIES" \
    valgrind --tool=callgrind --collect-atstart=no --toggle-collect="$counted" \
    --callgrind-out-file="$file.out" "$program" --arm="$arm" --workload="$workload" --ops="$count" \
    >"$file.log" 2>&1 || status=$?
  # 3: a build without the symbols to find its registry's functions by.
  if [[ $status -ne 0 && $status -ne 3 ]]; then
    echo "bench-instructions: $arm $measure $count failed ($status); see $file.log" >&2
    return 1
  fi
}
export -f run_one
export out program
export norandom_list="${norandom[*]}"
xargs -P "$(nproc)" -L 1 bash -c 'norandom=($norandom_list); run_one "$@"' _ <"$jobs"
width=64
[[ "$preset" == linux-x86-* ]] && width=32
"${PYTHON:-/usr/bin/python3}" scripts/bench_instructions.py "$out" --json "$out/instructions.json" --width "$width"
