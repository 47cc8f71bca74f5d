#!/usr/bin/env bash
# The test command on a fresh machine: installs what the native suite needs
# when it is missing (.ci/install-deps; root needed then), then runs the
# default workflow: configure into build/default, build, and run the whole
# native suite with CTest, with all the machine's cores.
set -euo pipefail
cd "$(dirname "$0")/.."
.ci/install-deps
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$(nproc)}"
cmake --workflow --preset default
