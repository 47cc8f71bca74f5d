#!/usr/bin/env bash
# Cross-builds heapfunnel for 32-bit and 64-bit Windows with mingw-w64 and
# runs the whole suite under Wine (presets windows-WIDTH, into build/win32
# and build/win64), each registry-dependent test under both registries
# (design.* and scalable.*). Installs the toolchains and
# Wine when missing (needs root then), then tests the two .zip packages
# (scripts/test-packages.sh windows). Fails if any build step or test fails.
#   scripts/test-windows.sh            both widths, and the packages
#   scripts/test-windows.sh x86        32-bit only (windows-x86)
set -euo pipefail
cd "$(dirname "$0")/.."

.ci/install-windows-deps

widths=${*:-x86 x64}
for width in $widths; do
  cmake --workflow --preset "windows-$width"
done
# Both widths' .zip packages, unpacked and used as a Windows team would.
if [[ -z ${*:-} ]]; then
  scripts/test-packages.sh windows
fi
