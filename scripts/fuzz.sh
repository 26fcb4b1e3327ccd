#!/usr/bin/env bash
# Builds the fuzz targets with clang 16 (libFuzzer; libraries instrumented for coverage, ASan and
# UBSan) into build-fuzz (or $PN_FUZZ_BUILD_DIR, absolute or relative to the checkout) and runs
# each one for a bounded time over a copy of its seed corpus in fuzz/corpus/. Fails when a target
# finds anything; the input that did it is kept under <build dir>/findings/<target>/ and can be
# replayed: <build dir>/fuzz/<target> FILE.
#   PN_FUZZ_SECONDS  seconds per target (default 60, 20 with fewer than 4 cores)
#   PN_FUZZ_TARGETS  space-separated subset of the targets (default all)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
# shellcheck source=scripts/lib.sh
. scripts/lib.sh
build_dir=$(in_root "${PN_FUZZ_BUILD_DIR:-build-fuzz}")
cores=$(nproc)
seconds=${PN_FUZZ_SECONDS:-$([ "$cores" -ge 4 ] && echo 60 || echo 20)}

CC=clang-16 CXX=clang++-16 cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPN_FUZZ=ON -DPN_BUILD_TESTS=OFF -DPN_BUILD_BENCH=OFF -DPN_WERROR=OFF >/dev/null
cmake --build "$build_dir" -j "$cores" --target fuzz-all

# The targets are the programs fuzz-* of <build dir>/fuzz (no file name extension).
all_targets() {
  local f
  for f in "$build_dir"/fuzz/fuzz-*; do
    case ${f##*/} in *.*) ;; *) [ -f "$f" ] && echo "${f##*/}" ;; esac
  done | sort
}
targets=${PN_FUZZ_TARGETS:-$(all_targets)}
work=$build_dir/fuzzwork
findings=$build_dir/findings
rm -rf "$work"
mkdir -p "$work" "$findings"

export UBSAN_OPTIONS="print_stacktrace=1"

run_one() {
  local target=$1
  local corpus
  corpus="$root/fuzz/corpus/$(echo "${target#fuzz-}" | tr - _)"
  mkdir -p "$work/$target/corpus" "$findings/$target"
  if [ -d "$corpus" ]; then
    cp -r "$corpus/." "$work/$target/corpus/"
  fi
  local rc=0
  "$build_dir/fuzz/$target" "$work/$target/corpus" -max_total_time="$seconds" \
    -max_len=4096 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$findings/$target/" >"$work/$target.log" 2>&1 </dev/null || rc=$?
  echo "$rc" >"$work/$target.rc"
}

# One target per core at a time.
running=0
for t in $targets; do
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$cores" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

failed=0
for t in $targets; do
  log="$work/$t.log"
  rc=$(cat "$work/$t.rc" 2>/dev/null || echo 1)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  edges=$(grep -o ' cov: [0-9]*' "$log" | tail -1 | tr -dc 0-9)
  if [ "$rc" -eq 0 ]; then
    echo "fuzz $t: ${runs:-0} runs, ${edges:-0} edges in ${seconds} s: no finding"
  else
    failed=1
    echo "fuzz $t: FINDING (exit $rc); input kept in $findings/$t/"
    grep -E 'ERROR|SUMMARY|runtime error|error text repeats|^ *#[0-9]+ ' "$log" | head -20 || true
  fi
done
exit "$failed"
