#!/usr/bin/env bash
# Installs the Debian packages named that are not installed yet (root needed
# then). A name with ":i386" first enables the i386 architecture.
#   scripts/install-packages.sh PACKAGE...
set -euo pipefail
need=()
for pkg in "$@"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "ok installed" || need+=("$pkg")
done
((${#need[@]})) || exit 0
if [[ " ${need[*]}" == *":i386"* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}"
