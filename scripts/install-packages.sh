#!/usr/bin/env bash
# Installs the Debian packages named that are not installed yet (root needed
# then). A name with ":i386" first enables the i386 architecture. Leading
# options go to apt-get install as they are (the Windows tools take
# --no-install-recommends: Wine's recommends are fonts, sound and media
# libraries that console programs never load: over half the packages).
#   scripts/install-packages.sh [--APT-OPTION...] PACKAGE...
set -euo pipefail
options=()
while [[ ${1:-} == --* ]]; do
  options+=("$1")
  shift
done
need=()
for pkg in "$@"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "ok installed" || need+=("$pkg")
done
((${#need[@]})) || exit 0
if [[ " ${need[*]}" == *":i386"* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${options[@]}" "${need[@]}"
