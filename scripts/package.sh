#!/usr/bin/env bash
# Makes the packages with CPack, each from a Release build of the library
# alone (presets package-*, into build/package/*), and gathers them in
# build/packages:
#   heapfunnel-VERSION-Linux.tar.gz and heapfunnel_VERSION_amd64.deb
#   heapfunnel-VERSION-win32.zip and heapfunnel-VERSION-win64.zip (mingw-w64)
#   scripts/package.sh                 all of them
#   scripts/package.sh linux|windows   one platform's
# Installs what is missing (needs root then).
set -euo pipefail
cd "$(dirname "$0")/.."
platforms=${*:-linux windows}
out=build/packages
mkdir -p "$out"
for platform in $platforms; do
  case $platform in
  linux)
    scripts/install-packages.sh g++ cmake openjdk-17-jdk-headless dpkg-dev
    presets=(linux) ;;
  windows)
    # llvm-14 gives llvm-dlltool, which makes heapfunnel.lib.
    scripts/install-packages.sh --no-install-recommends cmake openjdk-17-jdk-headless \
      g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix llvm-14
    presets=(windows-x86:win32 windows-x64:win64) ;;
  *) echo "package.sh: unknown platform $platform" >&2; exit 2 ;;
  esac
  # preset name after "package-", and its build directory under build/package
  for entry in "${presets[@]}"; do
    preset=package-${entry%%:*}
    dir=build/package/${entry##*:}
    rm -rf "$dir/packages"
    cmake --workflow --preset "$preset"
    find "$dir/packages" -maxdepth 1 -type f \( -name '*.deb' -o -name '*.tar.gz' -o -name '*.zip' \) \
      -exec cp {} "$out/" \;
  done
done
ls -l "$out"
