#!/usr/bin/env bash
# Makes the packages (scripts/package.sh), then unpacks each one and builds
# and runs consumers against it (tests/packages, with CTest, in
# build/package-tests): the .deb and .tar.gz with find_package and with
# pkg-config; each .zip with a mingw-w64 consumer and with the MSVC-ABI
# consumer (clang-cl, heapfunnel.lib), both run under Wine.
#   scripts/test-packages.sh                 both platforms
#   scripts/test-packages.sh linux|windows   one
set -euo pipefail
cd "$(dirname "$0")/.."
platforms=${*:-linux windows}
if [[ " $platforms " == *" windows "* ]]; then
  scripts/install-packages.sh --no-install-recommends clang-tools-14 lld-14 wine wine32:i386 wine64
fi
scripts/install-packages.sh pkg-config
rm -rf build/packages
scripts/package.sh $platforms
build=build/package-tests
rm -rf "$build"
# The Windows suites' Wine prefixes (build/win32, build/win64), when they are
# ready, rather than two more made for the consumers.
prefixes=()
for width in win32 win64; do
  if [[ -e build/$width/wine-prefix/.heapfunnel-ready ]]; then
    prefixes+=("-DHEAPFUNNEL_WINE_PREFIX_$width=$PWD/build/$width/wine-prefix")
  fi
done
cmake -S tests/packages -B "$build" -DPACKAGE_DIR="$PWD/build/packages" \
  -DHEAPFUNNEL_PACKAGE_PLATFORMS="${platforms// /;}" "${prefixes[@]}"
# Side by side: each case unpacks into a folder of its own, and a Windows
# consumer spends most of its time waiting on Wine.
ctest --test-dir "$build" --output-on-failure --no-tests=error --timeout 600 --parallel 4
