#!/usr/bin/env bash
# The whole native suite under AddressSanitizer with UndefinedBehaviorSanitizer
# (build/asan, LeakSanitizer on) and under ThreadSanitizer (build/tsan), and
# the first again at 32 bits (gcc -m32, build/x86-asan), where the tests that
# start a real JVM skip: Debian installs no 32-bit JDK beside the 64-bit one;
# then the stress test under ThreadSanitizer with a 2^16-bucket design
# registry (build/tsan-buckets16). Each build carries both registries, and
# each registry-dependent test runs under both (design.* and scalable.*).
# The demo and the benchmarks are not built here, nor the checks of packaging
# and configuration, which the native suite runs (tests/CMakeLists.txt).
# HEAPFUNNEL_STRESS_SECONDS lengthens the stress test (default 2 s per case).
#   scripts/test-sanitizers.sh         configure, build and test each preset
#   scripts/test-sanitizers.sh build   configure and build them all
#   scripts/test-sanitizers.sh test    test them all, as built
# (.ci/run builds while the Windows suites run, and tests after them.)
set -euo pipefail
cd "$(dirname "$0")/.."
phase=${1:-all}
for preset in asan linux-x86-asan tsan tsan-buckets16; do
  case $phase in
  all) cmake --workflow --preset "$preset" ;;
  build) cmake --preset "$preset" && cmake --build --preset "$preset" ;;
  test) ctest --preset "$preset" ;;
  *) echo "test-sanitizers.sh: unknown phase $phase (build or test)" >&2; exit 2 ;;
  esac
done
