#!/usr/bin/env bash
# Cross-builds heapfunnel for 32-bit and 64-bit Windows with mingw-w64 and
# runs the whole suite under Wine. Installs the toolchains and Wine when
# missing (needs root then). Fails if any build step or test fails.
#   scripts/test-windows.sh            both widths
#   scripts/test-windows.sh x86        32-bit only (windows-x86 preset)
set -euo pipefail
cd "$(dirname "$0")/.."

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "ok installed"; }

need=()
# cmake, the GoogleTest sources and the JDK's jni.h, then the cross tools.
for pkg in cmake googletest openjdk-17-jdk-headless \
  g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine wine32:i386 wine64; do
  installed "$pkg" || need+=("$pkg")
done
if ((${#need[@]})); then
  # wine32 is an i386 package.
  dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}"
fi

widths=${*:-x86 x64}
for width in $widths; do
  cmake --workflow --preset "windows-$width"
done
