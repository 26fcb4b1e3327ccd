#!/usr/bin/env bash
# Configures and builds the project into ./build (or $PN_BUILD_DIR, absolute or relative to the
# checkout).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib.sh
. scripts/lib.sh
build_dir=$(in_root "${PN_BUILD_DIR:-build}")
# The tests and the benchmarks on, whatever the folder's cache holds: the station install caches
# them off, and a test run in such a folder would have nothing to run.
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE="${PN_BUILD_TYPE:-RelWithDebInfo}" \
  -DPN_BUILD_TESTS=ON -DPN_BUILD_BENCH=ON "$@" >/dev/null
cmake --build "$build_dir" -j "$(nproc)"
