#!/usr/bin/env bash
# Tests of the scripts' way of stopping what a run started (scripts/lib.sh, testing/stop-all.sh):
#   stop_test.sh group     a process group is given its grace time after TERM and then KILL,
#                          also while other processes start and end beside it: also once its
#                          leader has ended, or has left it, or when its start time was not read
#                          but it is the script's job; a group whose leader is no longer the
#                          process recorded, or is not the script's job, is left alone; and a
#                          signal while a job starts leaves nothing of it running
#   stop_test.sh pidfile   stop-all.sh stops a fixture that its pid file still names, leaves
#                          alone a process whose number a stale or older pid file names, and
#                          says what it found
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
      # A group's leader also when it has left its group.
      if [ "${f[2]}" = group ]; then
        kill -KILL -- "-${f[0]}" 2>/dev/null || true
      fi
      kill -KILL "${f[0]}" 2>/dev/null || true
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

# The groups of the cases, each a shell command given the case's folder ($1); each makes the file
# ready there once all its processes run.
#   grace         the leader, which ends at TERM, and a member that needs 2 s after TERM to finish
#                 its work (it then writes "finished" to its marker)
#   stubborn      a leader that ignores TERM
#   leader_gone   a member that notes TERM in its marker ("term") and goes on; the leader ends by
#                 itself once the member runs, and the case waits for it before stop_group
#   leader_left   a leader that ignores TERM and has left its group for the test script's
#   sleep         a leader alone, that ends at TERM
#   foreign       the same, not a child of the test script (another's job)
# shellcheck disable=SC2016  # expanded by the groups' shells, from their arguments
group_shell() {
  case $1 in
    grace) echo 'bash -c "trap \"sleep 2; echo finished >\$1/marker; exit 0\" TERM; : >\$1/ready
        while :; do sleep 0.1; done" member "$1" &
      wait' ;;
    stubborn) echo 'trap "" TERM; : >"$1/ready"; while :; do sleep 0.1; done' ;;
    leader_gone) echo 'bash -c "trap \"echo term >\$1/marker\" TERM; : >\$1/ready
        while :; do sleep 0.1; done" member "$1" &
      while [ ! -e "$1/ready" ]; do sleep 0.1; done' ;;
    leader_left) echo 'exec /usr/bin/python3 -c "if True:
        import os, signal, sys, time
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        os.setpgid(0, os.getpgid(os.getppid()))
        open(sys.argv[1] + \"/ready\", \"w\").close()
        while True: time.sleep(0.1)" "$1"' ;;
    sleep | foreign) echo ': >"$1/ready"; exec sleep 60' ;;
  esac
}

# Each row: a case name, its group (above), the start time stop_group is given (recorded: the
# leader's; other: another, as when the leader's number is now another process's; none: not read),
# whether the group is then ended or left running, and what the member's marker must read (-: no
# marker). The grace time is 1 s, except for grace (the default 10 s). Processes start and end
# beside each case, as on a busy machine.
group_cases=(
  "grace_after_term             grace       recorded ended   finished"
  "kill_after_grace             stubborn    recorded ended   -"
  "leader_ended_first           leader_gone recorded ended   term"
  "leader_ended_start_not_read  leader_gone none     ended   term"
  "leader_left_its_group        leader_left recorded ended   -"
  "own_job_start_not_read       sleep       none     ended   -"
  "leader_not_recorded          sleep       other    running -"
  "not_own_job_start_not_read   foreign     none     running -"
)
group_case() {
  local shape=$2 given=$3 expect=$4 marker=$5 dir=$tmp/$1 tenths=10 watchdog rc=0
  mkdir -p "$dir"
  if [ "$shape" = foreign ]; then
    start_plain setsid bash -c "$(group_shell "$shape")" "$shape" "$dir"
  else
    start_group bash -c "$(group_shell "$shape")" "$shape" "$dir"
  fi
  wait_file "$dir/ready" || { fail "the group did not start"; return 1; }
  if [ "$shape" = leader_gone ]; then
    wait "$pid" 2>/dev/null || true
  fi
  if [ "$shape" = grace ]; then tenths=100; fi
  case $given in
    recorded) given=$start ;;
    other) given=$((start + 1)) ;;
    none) given= ;;
  esac
  # A stop_group that waits for ever for its leader: after 30 s this ends the leader, and says so.
  (for ((i = 0; i < 300; i++)); do sleep 0.1; done
    : >"$dir/hung"; ! proc_is "$pid" "$start" || kill -KILL "$pid") </dev/null >/dev/null 2>&1 &
  watchdog=$!
  started+=("$watchdog $(proc_start_time "$watchdog" || true) one")
  start_churn
  stop_group "$pid" "$given" "$tenths" 2>"$dir/stop.err" || rc=$?
  stop_churn
  kill -KILL "$watchdog" 2>/dev/null || true
  { wait "$watchdog"; } 2>/dev/null || true
  [ ! -e "$dir/hung" ] ||
    { fail "stop_group had not returned 30 s after it was called (it waits for a leader)"; return 1; }
  [ "$rc" -eq 0 ] || { fail "stop_group failed: $(cat "$dir/stop.err")"; return 1; }
  if [ "$expect" = running ]; then
    proc_running "$pid" "$start" ||
      { fail "a group whose leader is not the one recorded was ended"; return 1; }
    kill -KILL -- "-$pid" 2>/dev/null || true
    { wait "$pid"; } 2>/dev/null || true
  else
    if group_alive "$pid"; then fail "the group still runs after stop_group"; return 1; fi
    ! proc_running "$pid" "$start" || { fail "the leader still runs after stop_group"; return 1; }
  fi
  if [ "$marker" != - ] && [ "$(cat "$dir/marker" 2>/dev/null)" != "$marker" ]; then
    fail "the member's marker reads '$(cat "$dir/marker" 2>/dev/null)', not '$marker'" \
      "(finished: it had its time after TERM; term: it was sent TERM before KILL)"
    return 1
  fi
}

# A signal that comes while a job starts: the script's way out (stop_started) still ends the job's
# whole group, and nothing else. Each row: a case name, the job (step: run_step, after a step that
# ended, as scripts/test.sh runs its steps; background: run_group, as the Windows work;
# step_beside_job: run_step while an earlier job of the script, not among those its way out
# stops, still runs), where the signal comes (launch: once the job runs, as job control is turned
# off again, before its PID is copied; start-read: while its start time is read, and the shell
# reading it is killed as well, as Ctrl+C kills every process of the terminal's group;
# before-launch: as job control is turned on, when $! is still the earlier job's), and what must
# then be of the group that wrote its PIDs (the job's; the earlier job's for step_beside_job):
# ended or running. The script is a child of this one; that group's leader and a member write
# their PIDs, then the signal comes.
interrupted_cases=(
  "step_at_its_launch       step            launch        ended"
  "step_in_start_read       step            start-read    ended"
  "background_in_start_read background      start-read    ended"
  "step_before_its_launch   step_beside_job before-launch running"
)
# shellcheck disable=SC2016  # expanded by the script, from its arguments
interrupted_script='
  set -euo pipefail
  . "$1"
  dir=$2
  trap "stop_started step_pid job_pid; exit 130" INT
  # At the point named in the file armed, once: SIGINT to the script (and to the subshell there).
  signal_at() {
    [ "$(cat "$dir/armed" 2>/dev/null)" = "$1" ] || return 0
    rm -f "$dir/armed"
    while [ ! -e "$dir/ready" ]; do sleep 0.1; done
    kill -INT "$$"
    if [ "$BASHPID" != "$$" ]; then kill -INT "$BASHPID"; fi
  }
  set() {
    if [ "$1" = -m ]; then signal_at before-launch; fi
    builtin set "$@"
    if [ "$1" = +m ]; then signal_at launch; fi
  }
  # Every other reading of a start time says that it is done (file read).
  eval "pn_read_start_time() $(declare -f proc_start_time | tail -n +2)"
  proc_start_time() {
    signal_at start-read
    pn_read_start_time "$@" || return
    : >"$dir/read"
  }
  group="echo \$\$ >$dir/leader; sleep 60 & echo \$! >$dir/member; : >$dir/ready; wait"
  case $3 in
    step)
      # A step that ends once its start time has been read.
      run_step bash -c "while [ ! -e $dir/read ]; do sleep 0.1; done"
      echo "$4" >"$dir/armed"
      run_step bash -c "$group"
      ;;
    background)
      echo "$4" >"$dir/armed"
      run_group job_pid bash -c "$group"
      wait "$job_pid"
      ;;
    step_beside_job)
      run_group beside_pid bash -c "$group"
      echo "$4" >"$dir/armed"
      run_step bash -c ": >$dir/step-ran"
      ;;
  esac
  exit 0'
interrupted_case() {
  local dir=$tmp/$1 rc=0 p left='' ignored=''
  mkdir -p "$dir"
  bash -c "$interrupted_script" interrupted "$here/../lib.sh" "$dir" "$2" "$3" </dev/null \
    >"$dir/out" 2>&1 || rc=$?
  for p in leader member; do
    read -r pid 2>/dev/null <"$dir/$p" || { fail "the job's $p did not start"; return 1; }
    if proc_start_time "$pid" >/dev/null; then
      started+=("$pid $(proc_start_time "$pid" || true) one")
    fi
  done
  [ ! -e "$dir/armed" ] || { fail "the script never reached the point of the signal ($3)"; return 1; }
  if [ "$rc" -ne 130 ]; then
    # A shell cannot trap a signal that was ignored when it started.
    if [ -n "$(trap -p INT)" ]; then ignored=" (SIGINT is ignored here: started as a background job?)"; fi
    fail "the script ended with $rc, not by its way out${ignored:-}: $(cat "$dir/out")"
    return 1
  fi
  for p in leader member; do
    read -r pid <"$dir/$p"
    if pn_read_stat "$pid" && [ "${pn_stat%% *}" != Z ]; then left+=" $p ($pid)"; fi
  done
  if [ "$4" = ended ]; then
    [ -z "$left" ] || { fail "still running after the way out:$left"; return 1; }
  else
    [ "$left" = " leader ($(cat "$dir/leader")) member ($(cat "$dir/member"))" ] ||
      { fail "the earlier job, which the way out does not stop, was signalled; running:${left:- none}"; return 1; }
    [ ! -e "$dir/step-ran" ] || { fail "the step ran though the signal came before its launch"; return 1; }
  fi
}

# --- pid files and stop-all.sh ----------------------------------------------------------------

stop_all=$here/../../testing/stop-all.sh

# Each row: a case name, where the pid file lies under the work folder, what it records
# (fixture: the process's PID and start time as write_pid_file records them; other-start: its PID
# with another start time, as a crashed run's file whose number was given to another process;
# plain: its PID alone, a file from before start times were recorded), the process (sleep: ends
# at TERM; stubborn: ignores TERM; ended: a sleep that has ended before stop-all.sh runs), whether
# stop-all.sh ends it, what stop-all.sh says of the file (-: nothing; see pidfile_said), and
# whether the pid file is then removed or kept.
pidfile_cases=(
  "fixture_stopped          bench/fobd.pid            fixture     sleep    stopped -          removed"
  "fixture_in_subfolder     keyservice/keyservice.pid fixture     sleep    stopped -          removed"
  "fixture_ignoring_term    bench/pcscd.pid           fixture     stubborn stopped -          removed"
  "reused_number_left_alone bench/pcscd.pid           other-start sleep    running not-ours   removed"
  "older_file_left_running  keyservice/keyservice.pid plain       sleep    running no-start   kept"
  "older_file_no_process    bench/pcscd.pid           plain       ended    ended   no-process removed"
)
# The pieces of what stop-all.sh says, one a line, for FILE naming PID (a sleep).
pidfile_said() {
  case $1 in
    not-ours) printf '%s\n' "$2: process $3 (sleep) is not the one recorded there" ;;
    no-start) printf '%s\n' "$2 has no start time" "is not signalled" \
      "process $3 (sleep) runs, and is left running" "$2 is kept" ;;
    no-process) printf '%s\n' "$2 has no start time" "no process $3 runs" ;;
  esac
}
pidfile_case() {
  local file=$2 record=$3 process=$4 expect=$5 said=$6 after=$7 work=$tmp/$1 ready piece i
  mkdir -p "$work/${file%/*}"
  file=$work/$file
  ready=$work/ready
  case $process in
    sleep | ended) start_plain sleep 60 ;;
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
  if [ "$process" = ended ]; then
    kill -KILL "$pid"
    # Until it has ended (it may stay a zombie: its parent is whatever adopted it).
    for ((i = 0; i < 200; i++)); do
      proc_running "$pid" "$start" || break
      sleep 0.1
    done
  fi
  bash "$stop_all" "$work" 2>"$work/stop-all.err" ||
    { fail "stop-all.sh failed: $(cat "$work/stop-all.err")"; return 1; }
  case $expect in
    running)
      proc_running "$pid" "$start" ||
        { fail "stop-all.sh ended a process that its pid file may not name"; return 1; }
      kill -KILL "$pid" 2>/dev/null || true
      ;;
    stopped)
      ! proc_running "$pid" "$start" || { fail "stop-all.sh left the fixture running"; return 1; }
      ;;
  esac
  if [ "$said" = - ]; then
    [ ! -s "$work/stop-all.err" ] ||
      { fail "stop-all.sh said what it should not: $(cat "$work/stop-all.err")"; return 1; }
  fi
  while IFS= read -r piece; do
    grep -qF -- "$piece" "$work/stop-all.err" ||
      { fail "stop-all.sh did not say '$piece'; it said: $(cat "$work/stop-all.err")"; return 1; }
  done < <(pidfile_said "$said" "$file" "$pid")
  case $after in
    removed) if [ -e "$file" ] || [ -e "$file.start" ]; then fail "the pid file was not removed"; return 1; fi ;;
    kept) [ -e "$file" ] || { fail "the pid file of a process left running was removed"; return 1; } ;;
  esac
}
pidfile_row() {
  local row
  read -r -a row <<<"$1"
  run_case "${row[0]}" pidfile_case "${row[@]}" || true
}

case $suite in
  group)
    for r in "${group_cases[@]}"; do
      read -r -a row <<<"$r"
      run_case "${row[0]}" group_case "${row[@]}" || true
    done
    for r in "${interrupted_cases[@]}"; do
      read -r -a row <<<"$r"
      run_case "${row[0]}" interrupted_case "${row[@]}" || true
    done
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
