#!/usr/bin/env bash
# The station install for a line: installs only what the station needs (scripts/setup-station.sh)
# and builds the station program, without the tests, the benchmarks and the test bench, into
# ./build-station (or $PN_BUILD_DIR: an absolute path, or one relative to the checkout).
# The program is then $PN_BUILD_DIR/app/pn-station. Extra arguments go to CMake's configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib.sh
. scripts/lib.sh
build_dir=$(in_root "${PN_BUILD_DIR:-build-station}")

bash scripts/setup-station.sh
# Without the tests and the benchmarks the project looks for neither GoogleTest nor Google
# Benchmark, which a station does not have.
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE="${PN_BUILD_TYPE:-RelWithDebInfo}" \
  -DPN_BUILD_TESTS=OFF -DPN_BUILD_BENCH=OFF -DPN_SANITIZE=OFF -DPN_FUZZ=OFF "$@" >/dev/null
cmake --build "$build_dir" -j "${PN_JOBS:-$(nproc)}" --target pn-station
echo "install-station: $(cd "$build_dir" && pwd)/app/pn-station"
