#!/usr/bin/env bash
# Cross-builds heapfunnel for 32-bit and 64-bit Windows with mingw-w64 and
# runs the whole suite under Wine (presets windows-WIDTH, into build/win32
# and build/win64), each registry-dependent test under both registries
# (design.* and scalable.*). Installs the toolchains and
# Wine when missing (needs root then), then tests the two .zip packages
# (scripts/test-packages.sh windows). Fails if any build step or test fails.
#   scripts/test-windows.sh            both widths, and the packages
#   scripts/test-windows.sh x86        32-bit only (windows-x86)
# The widths build and test side by side: much of a Wine test's time is
# spent waiting (programs starting, the wineserver), so one width leaves the
# cores idle that the other fills. Each width's output is shown when it ends.
set -euo pipefail
cd "$(dirname "$0")/.."

.ci/install-windows-deps

widths=${*:-x86 x64}
# The packages only when both widths were asked for, by asking for neither.
packages=$((!$#))
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
pids=()
for width in $widths; do
  cmake --workflow --preset "windows-$width" >"$logs/$width" 2>&1 &
  pids+=($!)
done
failed=()
set -- $widths
for pid in "${pids[@]}"; do
  width=$1
  shift
  status=0
  wait "$pid" || status=$?
  echo "=== windows-$width ==="
  cat "$logs/$width"
  ((status == 0)) || failed+=("windows-$width")
done
if ((${#failed[@]})); then
  echo "test-windows.sh: failed: ${failed[*]}" >&2
  exit 1
fi
# Both widths' .zip packages, unpacked and used as a Windows team would.
if ((packages)); then
  scripts/test-packages.sh windows
fi
