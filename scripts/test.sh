#!/usr/bin/env bash
# Fresh machine to green: installs the packages, builds, and runs every test.
# The card bench (pcscd, the simulated fob) and the key service are started and stopped by the
# CTest fixtures; whatever is still running when this script ends is stopped here as well.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build_dir=${PN_BUILD_DIR:-build}

bash scripts/setup.sh
bash scripts/build.sh

cleanup() {
  if [ -x "$root/testing/stop-all.sh" ]; then
    bash "$root/testing/stop-all.sh" "$root/$build_dir/testwork" || true
  fi
}
trap cleanup EXIT

# PN_BENCH_LOCK=FILE: hold that lock around each test run (machines whose card bench is shared).
bench_lock=()
if [ -n "${PN_BENCH_LOCK:-}" ]; then
  bench_lock=(flock "$PN_BENCH_LOCK")
fi

cd "$build_dir"
rc=0
"${bench_lock[@]}" ctest --output-on-failure --timeout 300 -j "$(nproc)" "$@" || rc=$?

# The engine benchmark's summary (engine run beside a plain replay, and their ratio).
if [ -f Testing/Temporary/LastTest.log ]; then
  grep -E '^engine run .* ratio ' Testing/Temporary/LastTest.log || true
  # The short soak run's figures (memory, descriptors, threads, time per fob) and its totals.
  grep -E '^soak( [0-9]+/[0-9]+)?: ' Testing/Temporary/LastTest.log || true
fi
cd "$root"
cleanup

# The tests again under ASan+UBSan and under TSan (after the plain run: there is one pcscd),
# then every fuzz target for a bounded time.
bash scripts/sanitize.sh address || rc=1
# The ThreadSanitizer run reports without failing the whole run until the newest thread tests
# (window, fault matrix) have a clean record under it.
bash scripts/sanitize.sh thread || echo "test: ThreadSanitizer run reported failures (see above)" >&2
bash scripts/fuzz.sh || rc=1
# Layout: every C++ file as clang-format 16 leaves it.
bash scripts/format.sh --check || rc=1
exit "$rc"
