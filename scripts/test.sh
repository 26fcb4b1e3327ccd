#!/usr/bin/env bash
# shellcheck disable=SC2317  # the way out's functions are called from the traps
# Fresh machine to green: installs the packages, builds, and runs every test.
# The card bench (pcscd, the simulated fob) and the key service are started and stopped by the
# CTest fixtures; whatever is still running when this script ends is stopped here as well.
# The build folders (PN_BUILD_DIR, PN_ASAN_BUILD_DIR, PN_TSAN_BUILD_DIR, PN_WINDOWS_BUILD_DIR) and
# PN_BENCH_LOCK are absolute or relative to the checkout.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
# shellcheck source=scripts/lib.sh
. scripts/lib.sh
start=$(date +%s)
build_dir=$(in_root "${PN_BUILD_DIR:-build}")
asan_dir=$(in_root "${PN_ASAN_BUILD_DIR:-build-asan}")
tsan_dir=$(in_root "${PN_TSAN_BUILD_DIR:-build-tsan}")
win_dir=$(in_root "${PN_WINDOWS_BUILD_DIR:-build-windows}")
export PN_BUILD_DIR=$build_dir PN_ASAN_BUILD_DIR=$asan_dir PN_TSAN_BUILD_DIR=$tsan_dir
export PN_WINDOWS_BUILD_DIR=$win_dir
if [ -n "${PN_BENCH_LOCK:-}" ]; then
  PN_BENCH_LOCK=$(in_root "$PN_BENCH_LOCK")
  export PN_BENCH_LOCK
fi

# Each phase's outcome and time, printed again at the end with what the failed tests said.
phases=()
note() { phases+=("$1: $2 ($(($(date +%s) - $3)) s)"); }

# The packages, the Windows ones too, in the foreground and before anything runs beside: nothing
# that this script ends on its way out is ever inside apt-get or dpkg.
t=$(date +%s)
bash scripts/setup.sh
bash scripts/setup-windows.sh --packages
note "setup" ok "$t"

# The long steps run in a process group of their own, which the way out ends as a whole
# (stop_group): also what a step started last, and what left its parent. Started with job control
# on (set -m), in this script's session: with the kernel's automatic task groups, a new session
# would get an equal share of the cores whatever its nice value. Each leader is recorded with its
# start time: bash waits for a background job that has ended by itself at once, and from then on
# its number may be another process's. stop_group (scripts/lib.sh) signals a group while its
# leader is still the process recorded, or while the group has a member left after its leader
# has gone; a leader whose start time a signal kept from being read is one of this script's own
# jobs while it is its child.
# run_step CMD... (scripts/lib.sh): CMD in its own process group, without standard input. This
# script waits for it with `wait`, which a signal interrupts: the way out then ends the step at
# once. (A step in the foreground would keep the signal's trap waiting until the step ends, and a
# Ctrl+C that CTest takes as an interrupted test would let this script go on with the next phase.)
step_pid=
win_bg_pid=
in_dir() { cd "$1" && shift && "$@"; }

# The Windows dependencies (OpenSSL, curl, GLFW, Dear ImGui, GoogleTest) and then the Windows
# build run beside the Linux phases, at a lower priority: much of those phases is spent waiting on
# the card bench, the key service and single-threaded steps. The Windows phase waits for them and
# runs the Windows tests.
mkdir -p "$win_dir"
win_bg_log=$win_dir/background.log
win_bg_start=$(date +%s)
windows_background() {
  local s
  s=$(date +%s)
  bash scripts/setup-windows.sh --dependencies || return 10
  echo "windows: dependencies ready in $(($(date +%s) - s)) s"
  s=$(date +%s)
  bash scripts/build-windows.sh || return 20
  echo "windows: build done in $(($(date +%s) - s)) s"
}

# Every Wine prefix of the Windows build tree: the tests' shared one (wine) and those some tests
# make of their own (wine-nodisplay, wine-scale-dpi*). Their Wine servers leave the process that
# started them, so they are ended through their prefix, with what runs under them.
stop_wine() {
  local p
  for p in "$win_dir"/wine "$win_dir"/wine-*; do
    if [ -d "$p" ]; then
      bash "$root/scripts/wine-session.sh" stop "$p" || true
    fi
  done
}
stop_fixtures() {
  local d
  if [ -x "$root/testing/stop-all.sh" ]; then
    for d in "$@"; do
      bash "$root/testing/stop-all.sh" "$d/testwork" || true
    done
  fi
}
# On every way out, early or not: the running step, the Windows work, Wine, the fixtures.
cleanup() {
  set +e
  stop_started step_pid win_bg_pid
  stop_wine
  stop_fixtures "$build_dir" "$asan_dir" "$tsan_dir" "$win_dir"
}
# INT, TERM, HUP: the same, then this script ends by that signal (status 128 + its number).
on_signal() {
  trap '' INT TERM HUP
  echo "test: stopped by SIG$1; ending what still runs" >&2
  cleanup
  trap - EXIT "$1"
  kill -s "$1" "$$"
  exit $((128 + $(kill -l "$1")))
}
trap cleanup EXIT
trap 'on_signal INT' INT
trap 'on_signal TERM' TERM
trap 'on_signal HUP' HUP

windows_background_niced() {
  renice -n 10 -p "$BASHPID" >/dev/null
  windows_background
}
run_group win_bg_pid windows_background_niced >"$win_bg_log" 2>&1

t=$(date +%s)
run_step bash scripts/build.sh
note "build" ok "$t"

# PN_BENCH_LOCK=FILE: hold that lock around each test run (machines whose card bench is shared).
bench_lock=()
if [ -n "${PN_BENCH_LOCK:-}" ]; then
  bench_lock=(flock "$PN_BENCH_LOCK")
fi

for d in "$build_dir" "$asan_dir" "$tsan_dir" "$win_dir"; do
  rm -f "$d/Testing/Temporary/LastTestsFailed.log"
done

rc=0
plain_rc=0
t=$(date +%s)
# --no-tests=error: a tree without tests (one configured with PN_BUILD_TESTS=OFF, or a filter
# that matches nothing) fails instead of passing on nothing.
run_step in_dir "$build_dir" "${bench_lock[@]}" ctest --no-tests=error --output-on-failure \
  --timeout 300 -j "$(nproc)" "$@" || plain_rc=$?
if [ "$plain_rc" -eq 0 ]; then note "plain tests" ok "$t"; else
  note "plain tests" "FAILED (ctest exit $plain_rc)" "$t"; rc=1; fi

# The benchmarks' summaries: the engine run and one whole attempt, each against its waiting.
last_log=$build_dir/Testing/Temporary/LastTest.log
if [ -f "$last_log" ]; then
  grep -E '^(engine run|provisioning attempt|waiting): ' "$last_log" || true
  # The short soak run's figures (memory, descriptors, threads, time per fob) and its totals.
  grep -E '^soak( [0-9]+/[0-9]+)?: ' "$last_log" || true
fi
stop_fixtures "$build_dir"

# The tests again under ASan+UBSan and under TSan (after the plain run: there is one pcscd),
# then every fuzz target for a bounded time.
t=$(date +%s)
if run_step bash scripts/sanitize.sh address; then note "ASan+UBSan tests" ok "$t"; else note "ASan+UBSan tests" FAILED "$t"; rc=1; fi
t=$(date +%s)
if run_step bash scripts/sanitize.sh thread; then note "TSan tests" ok "$t"; else note "TSan tests" FAILED "$t"; rc=1; fi
t=$(date +%s)
if run_step bash scripts/fuzz.sh; then note "fuzz" ok "$t"; else note "fuzz" FAILED "$t"; rc=1; fi

# The Windows program: the cross compilers, Wine and the Windows dependencies (built once), the
# cross build, then its unit, keyservice and window tests under Wine (the card bench does not
# reach it), with Wine's heap checks on: a heap warning fails its test, as a sanitizer report does
# on Linux. No test is run twice. Wine's server and helper processes are started once, before the
# tests and apart from their output, and ended after them, with those of the tests' own prefixes.
wine_prefix=$win_dir/wine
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
    run_step in_dir "$win_dir" env WINEDEBUG=-all,err+heap,warn+heap "${bench_lock[@]}" \
      ctest --no-tests=error --timeout 300 -j "$(nproc)" -L 'unit|keyservice|ui' || win_rc=$?
  fi
  stop_wine
  if [ "$win_rc" -eq 0 ]; then note "Windows tests" ok "$t"; else
    note "Windows tests" "FAILED (exit $win_rc)" "$t"; rc=1; fi
fi
stop_fixtures "$win_dir"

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
