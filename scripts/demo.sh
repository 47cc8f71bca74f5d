#!/usr/bin/env bash
# Installs what the demo needs when it is missing (root needed then), builds
# the demo host with the "demo" presets (into build/demo) with all the
# machine's cores, and runs it. The exit status is the demo's own: 0 when
# the host's books balance.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-packages.sh g++ cmake openjdk-17-jdk-headless
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
cmake --workflow --preset demo
exec build/demo/examples/demo_host "$@"
