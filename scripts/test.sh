#!/usr/bin/env bash
# Fresh machine to green: installs the packages, builds, and runs every test.
# The card bench (pcscd, the simulated fob) and the key service are started and stopped by the
# CTest fixtures; whatever is still running when this script ends is stopped here as well.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
start=$(date +%s)
build_dir=${PN_BUILD_DIR:-build}

# Each phase's outcome and time, printed again at the end with what the failed tests said.
phases=()
note() { phases+=("$1: $2 ($(($(date +%s) - $3)) s)"); }
t=$(date +%s)
bash scripts/setup.sh
note "setup" ok "$t"

# The Windows dependencies (cross compilers, Wine, OpenSSL, curl, GLFW, Dear ImGui, GoogleTest)
# and then the Windows build run beside the Linux phases, at a lower priority: much of those
# phases is spent waiting on the card bench, the key service and single-threaded steps. The
# Windows phase waits for them and runs the Windows tests.
win_dir=${PN_WINDOWS_BUILD_DIR:-build-windows}
mkdir -p "$win_dir"
win_bg_log=$root/$win_dir/background.log
win_bg_start=$(date +%s)
windows_background() {
  local s
  s=$(date +%s)
  bash scripts/setup-windows.sh || return 10
  echo "windows: dependencies ready in $(($(date +%s) - s)) s"
  s=$(date +%s)
  bash scripts/build-windows.sh || return 20
  echo "windows: build done in $(($(date +%s) - s)) s"
}
# In this script's own session: with the kernel's automatic task groups, a new session would get
# an equal share of the cores whatever its nice value.
(
  renice -n 10 -p "$BASHPID" >/dev/null
  windows_background
) </dev/null >"$win_bg_log" 2>&1 &
win_bg_pid=$!
stop_tree() {
  local child
  for child in $(pgrep -P "$1" 2>/dev/null); do
    stop_tree "$child"
  done
  kill "$1" 2>/dev/null || true
}

stop_fixtures() {
  if [ -x "$root/testing/stop-all.sh" ]; then
    bash "$root/testing/stop-all.sh" "$root/$build_dir/testwork" || true
  fi
}
# On the way out, early or not: the fixtures, and the Windows work if it still runs.
cleanup() {
  if [ -n "${win_bg_pid:-}" ] && kill -0 "$win_bg_pid" 2>/dev/null; then
    stop_tree "$win_bg_pid"
  fi
  stop_fixtures
}
trap cleanup EXIT

t=$(date +%s)
bash scripts/build.sh
note "build" ok "$t"

# PN_BENCH_LOCK=FILE: hold that lock around each test run (machines whose card bench is shared).
bench_lock=()
if [ -n "${PN_BENCH_LOCK:-}" ]; then
  bench_lock=(flock "$PN_BENCH_LOCK")
fi

asan_dir=${PN_ASAN_BUILD_DIR:-build-asan}
tsan_dir=${PN_TSAN_BUILD_DIR:-build-tsan}
for d in "$build_dir" "$asan_dir" "$tsan_dir" "$win_dir"; do
  rm -f "$d/Testing/Temporary/LastTestsFailed.log"
done

cd "$build_dir"
rc=0
plain_rc=0
t=$(date +%s)
"${bench_lock[@]}" ctest --output-on-failure --timeout 300 -j "$(nproc)" "$@" || plain_rc=$?
[ "$plain_rc" -eq 0 ] && note "plain tests" ok "$t" ||
  { note "plain tests" "FAILED (ctest exit $plain_rc)" "$t"; rc=1; }

# The benchmarks' summaries: the engine run and one whole attempt, each against its waiting.
if [ -f Testing/Temporary/LastTest.log ]; then
  grep -E '^(engine run|provisioning attempt|waiting): ' Testing/Temporary/LastTest.log || true
  # The short soak run's figures (memory, descriptors, threads, time per fob) and its totals.
  grep -E '^soak( [0-9]+/[0-9]+)?: ' Testing/Temporary/LastTest.log || true
fi
cd "$root"
stop_fixtures

# The tests again under ASan+UBSan and under TSan (after the plain run: there is one pcscd),
# then every fuzz target for a bounded time.
t=$(date +%s)
if bash scripts/sanitize.sh address; then note "ASan+UBSan tests" ok "$t"; else note "ASan+UBSan tests" FAILED "$t"; rc=1; fi
t=$(date +%s)
if bash scripts/sanitize.sh thread; then note "TSan tests" ok "$t"; else note "TSan tests" FAILED "$t"; rc=1; fi
t=$(date +%s)
if bash scripts/fuzz.sh; then note "fuzz" ok "$t"; else note "fuzz" FAILED "$t"; rc=1; fi

# The Windows program: the cross compilers, Wine and the Windows dependencies (built once), the
# cross build, then its unit, keyservice and window tests under Wine (the card bench does not
# reach it), with Wine's heap checks on: a heap warning fails its test, as a sanitizer report does
# on Linux. No test is run twice. Wine's server and helper processes are started once, before the
# tests and apart from their output, and ended after them.
wine_prefix=$root/$win_dir/wine
win_ok=1
bg_rc=0
wait "$win_bg_pid" || bg_rc=$?
win_bg_pid=
grep -E '^(setup-windows|windows):' "$win_bg_log" | sed 's/^/  /' || true
case $bg_rc in
  0) note "Windows dependencies and build, beside the Linux phases" ok "$win_bg_start" ;;
  10 | 20)
    [ "$bg_rc" -eq 10 ] && what="Windows dependencies" || what="Windows build"
    tail -n 40 "$win_bg_log" | sed 's/^/  /'
    note "$what" "FAILED (see $win_bg_log)" "$win_bg_start"
    win_ok=0
    rc=1
    ;;
  *)
    note "Windows dependencies and build" "FAILED (exit $bg_rc, see $win_bg_log)" "$win_bg_start"
    win_ok=0
    rc=1
    ;;
esac
if [ "$win_ok" -eq 1 ]; then
  t=$(date +%s)
  win_rc=0
  bash scripts/wine-session.sh start "$wine_prefix" || win_rc=$?
  if [ "$win_rc" -eq 0 ]; then
    (cd "$win_dir" && WINEDEBUG=-all,err+heap,warn+heap "${bench_lock[@]}" \
      ctest --timeout 300 -j "$(nproc)" -L 'unit|keyservice|ui') || win_rc=$?
  fi
  bash scripts/wine-session.sh stop "$wine_prefix" || true
  if [ "$win_rc" -eq 0 ]; then note "Windows tests" ok "$t"; else
    note "Windows tests" "FAILED (exit $win_rc)" "$t"; rc=1; fi
fi
if [ -x "$root/testing/stop-all.sh" ]; then
  bash "$root/testing/stop-all.sh" "$root/$win_dir/testwork" || true
fi

# Layout: every C++ file as clang-format 16 leaves it.
t=$(date +%s)
if bash scripts/format.sh --check; then note "format" ok "$t"; else note "format" FAILED "$t"; rc=1; fi

echo "test: summary ($((($(date +%s) - start) / 60)) min in all)"
for p in "${phases[@]}"; do
  echo "  $p"
done
bash scripts/failures.sh "$build_dir" "plain tests" || true
bash scripts/failures.sh "$asan_dir" "ASan+UBSan tests" || true
bash scripts/failures.sh "$tsan_dir" "TSan tests" || true
bash scripts/failures.sh "$win_dir" "Windows tests" || true
exit "$rc"
