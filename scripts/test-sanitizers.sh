#!/usr/bin/env bash
# The whole native suite under AddressSanitizer with UndefinedBehaviorSanitizer
# (build/asan, LeakSanitizer on) and under ThreadSanitizer (build/tsan); then
# the stress test under ThreadSanitizer with a 2^16-bucket registry
# (build/tsan-buckets16).
# HEAPFUNNEL_STRESS_SECONDS lengthens the stress test (default 2 s per case).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --workflow --preset asan
cmake --workflow --preset tsan
cmake --workflow --preset tsan-buckets16
