#!/usr/bin/env bash
# The speed figures at 32 bits, the main target's width, from a gcc -m32
# build of every Linux benchmark (preset linux-x86-bench-all, Debian's i386
# Google Benchmark, TBB, Lua and libxml2): the instruction counts of
# scripts/bench-instructions.sh, the clients' instructions of
# scripts/bench-client-instructions.sh, and the clients' rates over the host
# alone's, paired by round (bench_clients, scripts/bench_client_ratios.py).
# Writes docs/performance-32.md. BENCH_CPUS pins everything, as for
# scripts/bench.sh; BENCH_CLIENTS_ROUNDS, BENCH_CLIENTS_SECONDS and
# BENCH_CLIENTS_THREADS (default 15, 0.25 and 1,8 and one per CPU) shape the
# clients' rounds. (The memory benchmark's 32-bit figures are scripts/bench.sh's.)
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ -n "${BENCH_CPUS:-}" && -z "${BENCH_PINNED:-}" ]]; then
  BENCH_PINNED=1 exec taskset -c "$BENCH_CPUS" "$PWD/scripts/bench-x86.sh" "$@"
fi
scripts/install-packages.sh g++-multilib valgrind pkg-config libcuckoo-dev libbenchmark-dev:i386 libtbb-dev:i386 \
  liblua5.4-dev:i386 libxml2-dev:i386 python3-matplotlib
preset=linux-x86-bench-all
build=build/x86-bench-all
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
out="$build/results"
mkdir -p "$out"
export BENCH_PRESET="$preset" BENCH_BUILD="$build"
BENCH_INSTRUCTIONS_OUT="$out/instructions" scripts/bench-instructions.sh | grep '^|' >"$out/instructions.md"
BENCH_CLIENT_INSTRUCTIONS_OUT="$out/client-instructions" scripts/bench-client-instructions.sh \
  | sed -n '/^###/,$p' >"$out/client-instructions.md"
cpus=$(nproc)
libraries="scalable:scalable=$PWD/$build/bench/libhf_bench_scalable.so,final:design=$PWD/$build/bench/libhf_bench_final.so"
arms=host_only,scalable,final
# The scalable registry as it last landed, which bench-client-instructions.sh
# built at 32 bits, timed in the same rounds.
landed_library="$PWD/build/bench-landed/$preset/bench/libhf_bench_scalable.so"
if [[ -n "${BENCH_LANDED-0189cf7}" && -f "$landed_library" ]]; then
  libraries+=",landed:scalable=$landed_library"
  arms+=",landed"
fi
BENCH_LIBRARIES="$libraries" "$build/bench/bench_clients" --rounds="${BENCH_CLIENTS_ROUNDS:-15}" \
  --seconds="${BENCH_CLIENTS_SECONDS:-0.25}" --threads="${BENCH_CLIENTS_THREADS:-1,8,$cpus}" \
  --arms="$arms" --out="$out/clients.json"
/usr/bin/python3 scripts/bench_client_ratios.py "$out/clients.json" \
  --title "Real clients at 32 bits, rate over the host alone's (scalable: the scalable registry; final: the design)" \
  >"$out/clients.md"
{
  echo "# Performance at 32 bits"
  echo
  echo "Made by \`scripts/bench-x86.sh\` (gcc -m32 on $(uname -m) Linux, $(nproc) CPUs allowed; preset"
  echo "\`linux-x86-bench-all\`). Instruction counts are callgrind's, in a fixed environment, so they do"
  echo "not move with the machine; rates are paired by round. \`scalable\` is this tree's scalable"
  echo "registry, \`final\` the design, \`landed_scalable\` and \`landed\` the scalable registry of commit 0189cf7."
  echo
  echo "## Instructions per operation (bench_instructions)"
  echo
  cat "$out/instructions.md"
  echo
  echo "## Instructions in the real clients (bench_clients --items, one thread)"
  echo
  cat "$out/client-instructions.md"
  echo
  echo "## Real clients, timed"
  echo
  cat "$out/clients.md"
} >docs/performance-32.md
echo "bench-x86: wrote docs/performance-32.md"
