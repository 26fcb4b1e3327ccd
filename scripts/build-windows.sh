#!/usr/bin/env bash
# Cross-builds the station for 64-bit Windows into ./build-windows (or $PN_WINDOWS_BUILD_DIR):
# build-windows/app/pn-station.exe and the test programs, statically linked. The dependencies
# come from scripts/setup-windows.sh (prefix $PN_WINDEPS_PREFIX, default build-windows/deps). Both
# folders are absolute or relative to the checkout.
# CTest in that folder runs the tests under wine64 (Wine prefix build-windows/wine). Optimised as
# the Linux build (-O2), without its debug information: a quarter less compile time, and a
# program a seventh of the size.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
# shellcheck source=scripts/lib.sh
. scripts/lib.sh
build_dir=$(in_root "${PN_WINDOWS_BUILD_DIR:-build-windows}")
prefix=$(in_root "${PN_WINDEPS_PREFIX:-build-windows/deps}")
cmake -S . -B "$build_dir" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" \
  -DPN_WINDEPS_PREFIX="$prefix" \
  -DCMAKE_BUILD_TYPE="${PN_BUILD_TYPE:-Release}" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DPN_BUILD_TESTS=ON -DPN_BUILD_BENCH=OFF \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$root/scripts/wine-run.sh;$build_dir/wine" \
  "$@" >/dev/null
cmake --build "$build_dir" -j "${PN_JOBS:-$(nproc)}"
