#!/usr/bin/env bash
# Builds the project and runs its tests (labels unit, keyservice, bench-card) under sanitizers,
# each kind in its own build tree: `address` (AddressSanitizer + UBSan, build-asan or
# $PN_ASAN_BUILD_DIR) and `thread` (ThreadSanitizer, build-tsan or $PN_TSAN_BUILD_DIR), absolute
# or relative to the checkout, as is PN_BENCH_LOCK. A finding fails the test that made it. With
# no argument both run, one after the other (the card bench has one pcscd). Extra ctest
# arguments after `--`.
#   scripts/sanitize.sh [address|thread]... [-- CTEST-ARGS]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
# shellcheck source=scripts/lib.sh
. scripts/lib.sh

kinds=()
while [ $# -gt 0 ]; do
  case "$1" in
    address | thread) kinds+=("$1") ;;
    --)
      shift
      break
      ;;
    *)
      echo "usage: scripts/sanitize.sh [address|thread]... [-- CTEST-ARGS]" >&2
      exit 2
      ;;
  esac
  shift
done
if [ ${#kinds[@]} -eq 0 ]; then
  kinds=(address thread)
fi

# Narrow suppressions for findings inside third-party libraries; each entry says why.
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$root/scripts/sanitizers/ubsan.supp"
export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/sanitizers/tsan.supp"

rc=0
for kind in "${kinds[@]}"; do
  case "$kind" in
    address) dir=$(in_root "${PN_ASAN_BUILD_DIR:-build-asan}") ;;
    thread) dir=$(in_root "${PN_TSAN_BUILD_DIR:-build-tsan}") ;;
  esac
  echo "sanitize: $kind build in $dir"
  # -O1 -g1: a quicker build that still gives each report its source lines. Warnings stay
  # warnings here: GCC's flow analysis of instrumented code raises false ones (maybe-uninitialized,
  # null-dereference inside the standard library); the plain build keeps -Werror.
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPN_SANITIZE="$kind" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" \
    -DPN_WERROR=OFF -DPN_BUILD_TESTS=ON -DPN_BUILD_BENCH=OFF >/dev/null
  cmake --build "$dir" -j "$(nproc)"
  echo "sanitize: $kind tests"
  # PN_BENCH_LOCK=FILE: the lock is held until this run's bench is stopped.
  if [ -n "${PN_BENCH_LOCK:-}" ]; then
    exec 9>"$PN_BENCH_LOCK"
    flock 9
  fi
  # The freed-memory tests replace operator new and delete themselves, which both sanitizers
  # need for their own bookkeeping; they run in the plain run. A run that finds no test fails.
  kind_rc=0
  (cd "$dir" && ctest --no-tests=error --output-on-failure --timeout 600 -j "$(nproc)" \
    -L 'unit|keyservice|bench-card' -E '^FreedMemory\.' "$@") || kind_rc=$?
  if [ -x "$root/testing/stop-all.sh" ]; then
    bash "$root/testing/stop-all.sh" "$dir/testwork" >/dev/null 2>&1 || true
  fi
  if [ -n "${PN_BENCH_LOCK:-}" ]; then
    exec 9>&-
  fi
  if [ "$kind_rc" -ne 0 ]; then
    echo "sanitize: $kind run FAILED"
    rc=1
  fi
done
exit "$rc"
