#!/usr/bin/env bash
# Runs the benchmarks with their fixtures and prints their figures: the engine run and one whole
# provisioning attempt, each against the time spent waiting on the card and the key service, and
# the soak run. Builds what they need first. The card bench (pcscd, the simulated fob) and the key
# service are started and stopped by the CTest fixtures, as in the tests.
#
#   scripts/bench.sh           the engine run, the attempt and the short soak run (50 fobs)
#   scripts/bench.sh --soak    the same with the whole soak run (1,000 fobs) instead
# Needs root (pcscd); uses the machine's one pcscd. PN_BUILD_DIR as for scripts/build.sh
# (absolute, or relative to the checkout); PN_BENCH_LOCK=FILE (likewise) holds that lock around
# the run.
set -euo pipefail
soak=pn-soak-bench-short
config=()
case "${1:-}" in
  "") ;;
  --soak) soak=pn-soak-bench-1000 config=(-C soak) ;;
  *) echo "usage: scripts/bench.sh [--soak]" >&2; exit 2 ;;
esac
cd "$(dirname "$0")/.."
root=$(pwd)
# shellcheck source=scripts/lib.sh
. scripts/lib.sh
build_dir=$(in_root "${PN_BUILD_DIR:-build}")

# Configured again only when the folder is new or was configured without the tests or the
# benchmarks (the station install's folder): the benchmarks are CTest tests.
cache=$build_dir/CMakeCache.txt
if ! grep -qx 'PN_BUILD_TESTS:BOOL=ON' "$cache" 2>/dev/null ||
  ! grep -qx 'PN_BUILD_BENCH:BOOL=ON' "$cache" 2>/dev/null; then
  cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE="${PN_BUILD_TYPE:-RelWithDebInfo}" \
    -DPN_BUILD_TESTS=ON -DPN_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$build_dir" -j "$(nproc)" --target pn-engine-bench pn-attempt-bench pn-soak-bench

bench_lock=()
if [ -n "${PN_BENCH_LOCK:-}" ]; then
  # Taken from the checkout, as the test scripts take it, though the run is made in the build.
  bench_lock=(flock "$(in_root "$PN_BENCH_LOCK")")
fi
# Whatever a fixture left running when the run is cut short.
trap 'bash "$root/testing/stop-all.sh" "$build_dir/testwork"' EXIT

cd "$build_dir"
rc=0
"${bench_lock[@]}" ctest "${config[@]}" --no-tests=error --output-on-failure \
  -R "^(pn-engine-bench|pn-attempt-bench|$soak)\$" || rc=$?

# Each benchmark's summary lines, under its name (the whole output is in the log).
log=$build_dir/Testing/Temporary/LastTest.log
if [ -f "$log" ]; then
  echo
  awk '/^[0-9]+\/[0-9]+ Testing: / { name = $3; shown = 0 }
       /^(engine run|provisioning attempt|waiting|soak( [0-9]+\/[0-9]+)?): / {
         if (!shown) { print name ":"; shown = 1 }
         print "  " $0
       }' "$log"
  echo "(whole output: $log)"
fi
exit "$rc"
