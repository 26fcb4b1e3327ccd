#!/usr/bin/env bash
# Tests of the scripts' way of stopping what a run started (scripts/lib.sh, testing/stop-all.sh):
#   stop_test.sh group     a process group is given its grace time after TERM, also while other
#                          processes start and end beside it, and a group whose leader is no
#                          longer the process recorded is left alone
#   stop_test.sh pidfile   stop-all.sh stops a fixture that its pid file still names, and leaves
#                          alone a process whose number a stale pid file names
# Every process a case starts is its own child, ended by this script on its way out.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/lib.sh
. "$here/../lib.sh"
suite=${1:?usage: stop_test.sh group|pidfile}
tmp=$(mktemp -d)
# "PID START GROUP" of each process started; the way out kills those that are still the same
# process (and the group of those started as one), and nothing whose number is now another's.
started=()
cleanup() {
  local p f
  for p in "${started[@]}"; do
    read -r -a f <<<"$p"
    if proc_is "${f[0]}" "${f[1]}"; then
      if [ "${f[2]}" = group ]; then
        kill -KILL -- "-${f[0]}" 2>/dev/null || true
      else
        kill -KILL "${f[0]}" 2>/dev/null || true
      fi
    fi
  done
  { wait; } 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

passed=0
failed=0
# fail WHY: says why the case failed; the case then returns 1.
fail() {
  echo "FAIL $case_name: $*"
}
# run_case NAME CMD...: runs the case CMD... and counts its outcome.
run_case() {
  case_name=$1
  shift
  if "$@"; then
    echo "ok $case_name"
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
  fi
}
# Waits up to 20 s for FILE (a process says it is ready).
wait_file() {
  local i
  for ((i = 0; i < 200; i++)); do
    [ -e "$1" ] && return 0
    sleep 0.1
  done
  return 1
}
# Starts CMD... in a process group of its own (job control on, as scripts/test.sh starts its
# steps); sets pid and start.
start_group() {
  set -m
  "$@" </dev/null >/dev/null 2>&1 &
  pid=$!
  set +m
  start=$(proc_start_time "$pid") || start=
  started+=("$pid $start group")
}
# Starts CMD... in the background and leaves it, as the fixtures' start scripts leave theirs:
# another process waits for it once it has ended. Sets pid and start.
start_plain() {
  pid=$("$@" </dev/null >/dev/null 2>&1 & echo $!)
  start=$(proc_start_time "$pid") || start=
  started+=("$pid $start one")
}
# Processes that start and end all the time beside a case, as on a busy machine.
churn_pid=
start_churn() {
  (while :; do /bin/true; done) </dev/null >/dev/null 2>&1 &
  churn_pid=$!
  started+=("$churn_pid $(proc_start_time "$churn_pid" || true) one")
}
stop_churn() {
  kill -KILL "$churn_pid" 2>/dev/null || true
  { wait "$churn_pid"; } 2>/dev/null || true
}

# --- process groups ---------------------------------------------------------------------------

# A group whose leader ends at TERM and whose member needs 2 s after TERM to finish its work
# (its marker): stop_group waits for the whole group, while processes start and end beside it.
group_grace() {
  local dir=$tmp/grace rc=0
  mkdir -p "$dir"
  # shellcheck disable=SC2016  # expanded by the group's shells, from their arguments
  start_group bash -c '
    bash -c "trap \"sleep 2; echo finished >\$1/marker; exit 0\" TERM; : >\$1/ready
      while :; do sleep 0.1; done" member "$1" &
    wait' leader "$dir"
  wait_file "$dir/ready" || { fail "the group's member did not start"; return 1; }
  start_churn
  stop_group "$pid" "$start"
  if group_alive "$pid"; then rc=1; fi
  stop_churn
  [ "$rc" -eq 0 ] || { fail "the group still runs after stop_group"; return 1; }
  [ "$(cat "$dir/marker" 2>/dev/null)" = finished ] ||
    { fail "the member was killed before its 2 s after TERM were over (no marker)"; return 1; }
}

# A member that ignores TERM is killed once the grace time (here 1 s) is over.
group_kill_after_grace() {
  local dir=$tmp/stubborn
  mkdir -p "$dir"
  start_group bash -c "trap '' TERM; : >$dir/ready; while :; do sleep 0.1; done"
  wait_file "$dir/ready" || { fail "the group did not start"; return 1; }
  stop_group "$pid" "$start" 10
  ! group_alive "$pid" || { fail "the group still runs after the grace time"; return 1; }
}

# The recorded leader has another start time than the process now under its number (as when the
# leader ended and the number was given to another process): that group is not signalled.
group_not_ours() {
  start_group sleep 60
  stop_group "$pid" "$((start + 1))" 10
  proc_running "$pid" "$start" ||
    { fail "a group whose leader is not the recorded one was ended"; return 1; }
  stop_group "$pid" "$start" 10
  ! group_alive "$pid" || { fail "the group as recorded was not ended"; return 1; }
}

# --- pid files and stop-all.sh ----------------------------------------------------------------

stop_all=$here/../../testing/stop-all.sh

# Each row: a case name, where the pid file lies under the work folder, what it records
# (fixture: the process's PID and start time as write_pid_file records them; other-start: its PID
# with another start time, as a crashed run's file whose number was given to another process;
# plain: its PID alone, a file from before start times were recorded), the process
# (sleep: ends at TERM; stubborn: ignores TERM), and whether stop-all.sh ends it.
pidfile_cases=(
  "fixture_stopped          bench/fobd.pid            fixture      sleep    stopped"
  "fixture_in_subfolder     keyservice/keyservice.pid fixture      sleep    stopped"
  "fixture_ignoring_term    bench/pcscd.pid           fixture      stubborn stopped"
  "reused_number_left_alone bench/pcscd.pid           other-start  sleep    running"
  "plain_pid_left_alone     keyservice/keyservice.pid plain        sleep    running"
)
pidfile_case() {
  local file=$2 record=$3 process=$4 expect=$5 work=$tmp/$1 ready
  mkdir -p "$work/${file%/*}"
  file=$work/$file
  ready=$work/ready
  case $process in
    sleep) start_plain sleep 60 ;;
    stubborn)
      start_plain bash -c "trap '' TERM; : >$ready; while :; do sleep 0.1; done"
      wait_file "$ready" || { fail "the process did not start"; return 1; }
      ;;
  esac
  case $record in
    fixture) write_pid_file "$file" "$pid" ;;
    other-start) printf '%s\n' "$pid" >"$file" && printf '%s\n' "$((start + 1))" >"$file.start" ;;
    plain) printf '%s\n' "$pid" >"$file" ;;
  esac
  bash "$stop_all" "$work" 2>"$work/stop-all.err" ||
    { fail "stop-all.sh failed: $(cat "$work/stop-all.err")"; return 1; }
  if [ "$expect" = running ]; then
    proc_running "$pid" "$start" ||
      { fail "stop-all.sh ended a process that its pid file no longer names"; return 1; }
    kill -KILL "$pid" 2>/dev/null || true
  else
    ! proc_running "$pid" "$start" || { fail "stop-all.sh left the fixture running"; return 1; }
  fi
  if [ -e "$file" ] || [ -e "$file.start" ]; then fail "the pid file was not removed"; return 1; fi
}
pidfile_row() {
  local row
  read -r -a row <<<"$1"
  run_case "${row[0]}" pidfile_case "${row[@]}" || true
}

case $suite in
  group)
    run_case group_grace group_grace || true
    run_case group_kill_after_grace group_kill_after_grace || true
    run_case group_not_ours group_not_ours || true
    ;;
  pidfile)
    for r in "${pidfile_cases[@]}"; do
      pidfile_row "$r"
    done
    ;;
  *)
    echo "usage: stop_test.sh group|pidfile" >&2
    exit 2
    ;;
esac
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
