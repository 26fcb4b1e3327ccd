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

# Each phase's outcome, printed again at the end with what the failed tests said.
asan_dir=${PN_ASAN_BUILD_DIR:-build-asan}
tsan_dir=${PN_TSAN_BUILD_DIR:-build-tsan}
win_dir=${PN_WINDOWS_BUILD_DIR:-build-windows}
for d in "$build_dir" "$asan_dir" "$tsan_dir" "$win_dir"; do
  rm -f "$d/Testing/Temporary/LastTestsFailed.log"
done
phases=()
note() { phases+=("$1: $2"); }

cd "$build_dir"
rc=0
plain_rc=0
"${bench_lock[@]}" ctest --output-on-failure --timeout 300 -j "$(nproc)" "$@" || plain_rc=$?
[ "$plain_rc" -eq 0 ] && note "plain tests" ok || { note "plain tests" "FAILED (ctest exit $plain_rc)"; rc=1; }

# The benchmarks' summaries: the engine run and one whole attempt, each against its waiting.
if [ -f Testing/Temporary/LastTest.log ]; then
  grep -E '^(engine run|provisioning attempt|waiting): ' Testing/Temporary/LastTest.log || true
  # The short soak run's figures (memory, descriptors, threads, time per fob) and its totals.
  grep -E '^soak( [0-9]+/[0-9]+)?: ' Testing/Temporary/LastTest.log || true
fi
cd "$root"
cleanup

# The tests again under ASan+UBSan and under TSan (after the plain run: there is one pcscd),
# then every fuzz target for a bounded time.
if bash scripts/sanitize.sh address; then note "ASan+UBSan tests" ok; else note "ASan+UBSan tests" FAILED; rc=1; fi
if bash scripts/sanitize.sh thread; then note "TSan tests" ok; else note "TSan tests" FAILED; rc=1; fi
if bash scripts/fuzz.sh; then note "fuzz" ok; else note "fuzz" FAILED; rc=1; fi
# The Windows program: the cross compilers, Wine and the Windows dependencies (built once), the
# cross build, then its unit, keyservice and window tests under Wine (the card bench does not
# reach it). A failed test runs once more: a Wine start on a loaded machine can fail on its own.
if bash scripts/setup-windows.sh && bash scripts/build-windows.sh &&
   (cd "$win_dir" && "${bench_lock[@]}" ctest --timeout 300 -j "$(nproc)" --repeat until-pass:2 \
     -L 'unit|keyservice|ui'); then
  note "Windows tests" ok
else
  note "Windows tests" FAILED
  rc=1
fi
if [ -x "$root/testing/stop-all.sh" ]; then
  bash "$root/testing/stop-all.sh" "$root/$win_dir/testwork" || true
fi
WINEPREFIX="$root/$win_dir/wine" /usr/lib/wine/wineserver -k 2>/dev/null || true

# Layout: every C++ file as clang-format 16 leaves it.
if bash scripts/format.sh --check; then note "format" ok; else note "format" FAILED; rc=1; fi

echo "test: summary"
for p in "${phases[@]}"; do
  echo "  $p"
done
bash scripts/failures.sh "$build_dir" "plain tests" || true
bash scripts/failures.sh "$asan_dir" "ASan+UBSan tests" || true
bash scripts/failures.sh "$tsan_dir" "TSan tests" || true
bash scripts/failures.sh "$win_dir" "Windows tests" || true
exit "$rc"
