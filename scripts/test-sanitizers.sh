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
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --workflow --preset asan
cmake --workflow --preset linux-x86-asan
cmake --workflow --preset tsan
cmake --workflow --preset tsan-buckets16
