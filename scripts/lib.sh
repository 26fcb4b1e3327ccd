# shellcheck shell=bash
# Small helpers of the scripts, sourced (`. scripts/lib.sh`) by the scripts in scripts/ and by the
# test fixtures' start and stop scripts. Works under `set -u` alone as under `set -euo pipefail`:
# nothing here fails but what says so.
#
#   in_root PATH                  PATH as it is when absolute, else taken from the checkout
#   missing_packages PKG...       the Debian packages of the list not installed, one a line
#   as_root CMD...                CMD as root: itself when already root, else through sudo
#   apt_install PKG...            apt-get update, then installs PKG... without recommends
#
# Stopping what a run started. A PID alone names a process only while that process lives: once
# it has ended and been waited for, the system may give the number to any other process. So each
# process is recorded with its start time (field 22 of /proc/PID/stat, in clock ticks since boot),
# and is signalled only while a process of that PID still has that start time. A process group's
# number is another matter: Linux gives no new process a number that a live process still has as
# its process group (or session) id, so while a member of a group lives, the group is still the
# one its leader made, also after the leader has ended and been waited for.
#   proc_start_time PID           prints PID's start time; fails when there is no such process
#   proc_is PID START             true while PID is the process that started at START (also as
#                                 a zombie: it has ended, and its number is not yet free)
#   proc_running PID START        the same, and it has not ended
#   proc_name PID                 prints the command name of PID (/proc/PID/comm); fails when
#                                 there is no such process
#   group_alive PGID              true while a process of group PGID has not ended
#   stop_group PID START [TENTHS] ends the process group whose leader is PID, started at START:
#                                 TERM, up to TENTHS tenths of a second (default 100) for the
#                                 whole group to end, then KILL (and up to 2 s for it to take
#                                 effect). Its group while PID is still that process, and also
#                                 once PID has gone while a member of group PID is alive (the
#                                 leader ended first: its members are what outlived it); a leader
#                                 that left its group is signalled as well. An empty START (not
#                                 read, as when a signal came just after the start) stands for
#                                 a child of this script ($$) that leads a process group of its
#                                 own: one of its jobs. Nothing when the number is another
#                                 process's. Fails, and says what is left, when something of the
#                                 group still runs 2 s after KILL (a process that cannot take a
#                                 signal yet); the leader is waited for only once it has ended.
#   write_pid_file FILE PID       records PID in FILE and its start time in FILE.start
#   pid_file_running FILE         true while the process FILE records still runs; prints its PID
#   pid_file_without_start FILE   true when FILE records a PID but no start time (a file written
#                                 before start times were recorded); prints the PID
#   stop_pid_file FILE [TENTHS]   ends the process FILE records, if it is still that process:
#                                 TERM, up to TENTHS tenths (default 50), then KILL; then removes
#                                 FILE and FILE.start. A FILE without a start time names a process
#                                 that may not be the one started: that process is not signalled,
#                                 and is left running; this says so, with its command name, and
#                                 keeps FILE while a process of that PID runs (for the start steps
#                                 that find it in their way to name it).
# The jobs of a script that its way out ends as a whole (scripts/test.sh):
#   run_group VAR CMD...          starts CMD... in the background, in a process group of its own
#                                 (job control on), standard input from /dev/null; sets VAR to
#                                 its PID and VAR_start to its start time (empty when not read)
#   run_step CMD...               CMD... as `run_group step_pid`, then waits for it (a signal
#                                 interrupts the wait); its status. Clears step_pid afterwards.
#   stop_started VAR...           stop_group of each job VAR that run_group started, also of one
#                                 whose start a signal interrupted before VAR was set; clears VAR
# Everything is read from /proc: a fresh machine may lack ps.

pn_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

in_root() {
  case $1 in
    /*) printf '%s\n' "$1" ;;
    *) printf '%s\n' "$pn_root/$1" ;;
  esac
}

missing_packages() {
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      printf '%s\n' "$p"
    fi
  done
}

as_root() {
  if [ "$(id -u)" -ne 0 ]; then
    sudo "$@"
  else
    "$@"
  fi
}

apt_install() {
  export DEBIAN_FRONTEND=noninteractive
  as_root apt-get -o DPkg::Lock::Timeout=900 update -qq
  as_root apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "$@" </dev/null
}

# The fields of /proc/PID/stat after the command name, which may hold spaces and ")": everything
# after the last ") ". Sets pn_stat; fails when the process is gone (also between a glob and the
# read). The error redirection comes first so that a missing file is not reported by the shell.
pn_read_stat() {
  local line
  case $1 in '' | *[!0-9]*) return 1 ;; esac
  read -r line 2>/dev/null <"/proc/$1/stat" || return 1
  pn_stat=${line##*) }
}

# Sets pn_start_time to PID's start time; fails when there is no such process. No subshell.
pn_start_time_of() {
  local -a f
  pn_start_time=
  pn_read_stat "$1" || return 1
  read -r -a f <<<"$pn_stat"
  # Field 22 of the line is the 20th after the name (state is the 3rd of the line).
  [ -n "${f[19]:-}" ] || return 1
  pn_start_time=${f[19]}
}

proc_start_time() {
  local pn_start_time
  pn_start_time_of "$1" || return 1
  printf '%s\n' "$pn_start_time"
}

proc_is() {
  local now
  [ -n "${2:-}" ] || return 1
  now=$(proc_start_time "$1") || return 1
  [ "$now" = "$2" ]
}

proc_running() {
  proc_is "$1" "${2:-}" || return 1
  pn_read_stat "$1" || return 1
  [ "${pn_stat%% *}" != Z ]
}

# The processes of group PGID that have not ended, one PID a line; with `first`, only the first.
pn_group_pids() {
  local f line rest state p
  # Each stat file is read on its own: a process that ends between the glob and its read is
  # skipped, and says nothing about the others.
  for f in /proc/[0-9]*/stat; do
    read -r line 2>/dev/null <"$f" || continue
    rest=${line##*) }
    state=${rest%% *}
    rest=${rest#* }
    rest=${rest#* }
    # A zombie has already ended; only its parent's wait is missing.
    if [ "${rest%% *}" = "$1" ] && [ "$state" != Z ]; then
      p=${f#/proc/}
      printf '%s\n' "${p%/stat}"
      if [ "${2:-}" = first ]; then return 0; fi
    fi
  done
}

group_alive() {
  [ -n "$(pn_group_pids "$1" first)" ]
}

proc_name() {
  local name
  case $1 in '' | *[!0-9]*) return 1 ;; esac
  read -r name 2>/dev/null <"/proc/$1/comm" || return 1
  printf '%s\n' "$name"
}

# True while PID is a child of this script's shell ($$) that leads a process group of its own: a
# job that it started with job control on. Its number is not free before this script has waited
# for it, so it is still that job.
pn_own_job() {
  local -a f
  pn_read_stat "$1" || return 1
  read -r -a f <<<"$pn_stat"
  [ "${f[1]:-}" = "$$" ] && [ "${f[2]:-}" = "$1" ]
}

# The leader of a group that stop_group ends: PID while it is the process started at START, or,
# with START empty, while it is a job of this script.
pn_leader_is() {
  if [ -n "$2" ]; then proc_is "$1" "$2"; else pn_own_job "$1"; fi
}
pn_leader_running() {
  pn_leader_is "$1" "$2" || return 1
  pn_read_stat "$1" || return 1
  [ "${pn_stat%% *}" != Z ]
}

# Sends SIG to the group PID and, when its leader still runs outside it, to the leader too.
pn_signal_group() {
  local -a f
  kill -s "$1" -- "-$2" 2>/dev/null || true
  if pn_leader_running "$2" "$3"; then
    read -r -a f <<<"$pn_stat"
    if [ "${f[2]:-}" != "$2" ]; then
      kill -s "$1" "$2" 2>/dev/null || true
    fi
  fi
}

# True while something stop_group ends has not ended: a member of the group, or its leader.
pn_group_left() {
  group_alive "$1" || pn_leader_running "$1" "$2"
}

# The processes of group PGID that have not ended, as "PID (NAME)" each.
pn_group_members() {
  local p out=
  for p in $(pn_group_pids "$1"); do
    out+="${out:+, }$p ($(proc_name "$p" || echo gone))"
  done
  printf '%s\n' "$out"
}

stop_group() {
  local pid=$1 start=${2:-} tenths=${3:-100} i left
  local -a f
  if ! pn_leader_is "$pid" "$start"; then
    # A process under the number that is not the leader recorded: the number is another's, and
    # so is any group of that number (ours has no member left, or the number would not be free).
    if pn_read_stat "$pid"; then return 0; fi
    # The leader has ended and been waited for; a group of its number with a live member is
    # still the one it made.
    group_alive "$pid" || return 0
  fi
  pn_signal_group TERM "$pid" "$start"
  for ((i = 0; i < tenths; i++)); do
    pn_group_left "$pid" "$start" || break
    sleep 0.1
  done
  if pn_group_left "$pid" "$start"; then
    pn_signal_group KILL "$pid" "$start"
    # Until the kernel has taken them down (a process on a busy core, or inside a system call).
    for ((i = 0; i < 20; i++)); do
      pn_group_left "$pid" "$start" || break
      sleep 0.1
    done
  fi
  if pn_group_left "$pid" "$start"; then
    # Not waited for: `wait` would block for as long as the leader cannot take the signal.
    left=$(pn_group_members "$pid")
    if pn_leader_running "$pid" "$start"; then
      read -r -a f <<<"$pn_stat"
      [ "${f[2]:-}" = "$pid" ] || left+="${left:+, }$pid ($(proc_name "$pid" || echo gone))"
    fi
    echo "stop: process group $pid: still running 2 s after KILL: $left" >&2
    return 1
  fi
  # The leader has ended (or was never this script's child): this returns at once.
  wait "$pid" 2>/dev/null || true
}

write_pid_file() {
  local start
  start=$(proc_start_time "$2") || start=
  printf '%s\n' "$start" >"$1.start"
  printf '%s\n' "$2" >"$1"
}

# Sets pn_pid and pn_start from FILE and FILE.start (empty when missing).
pn_read_pid_file() {
  pn_pid=
  pn_start=
  read -r pn_pid 2>/dev/null <"$1" || true
  read -r pn_start 2>/dev/null <"$1.start" || true
}

pid_file_running() {
  local pn_pid pn_start
  pn_read_pid_file "$1"
  proc_running "$pn_pid" "$pn_start" || return 1
  printf '%s\n' "$pn_pid"
}

pid_file_without_start() {
  local pn_pid pn_start
  pn_read_pid_file "$1"
  [ -n "$pn_pid" ] && [ -z "$pn_start" ] || return 1
  printf '%s\n' "$pn_pid"
}

stop_pid_file() {
  local file=$1 tenths=${2:-50} pn_pid pn_start i
  [ -f "$file" ] || [ -f "$file.start" ] || return 0
  pn_read_pid_file "$file"
  if [ -n "$pn_pid" ] && [ -z "$pn_start" ]; then
    # Whatever runs under the number may be another process: it is not signalled.
    if pn_read_stat "$pn_pid" && [ "${pn_stat%% *}" != Z ]; then
      echo "stop: $file has no start time (no $file.start: a pid file from before start times" \
        "were recorded), so the process it names is not signalled: process $pn_pid" \
        "($(proc_name "$pn_pid" || echo gone)) runs, and is left running; $file is kept" >&2
      return 0
    fi
    echo "stop: $file has no start time (no $file.start); no process $pn_pid runs; removed" >&2
  elif proc_running "$pn_pid" "$pn_start"; then
    kill -TERM "$pn_pid" 2>/dev/null || true
    for ((i = 0; i < tenths; i++)); do
      proc_running "$pn_pid" "$pn_start" || break
      sleep 0.1
    done
    if proc_running "$pn_pid" "$pn_start"; then
      kill -KILL "$pn_pid" 2>/dev/null || true
      # Until the kernel has taken it down (a process in the middle of a system call).
      for ((i = 0; i < 20; i++)); do
        proc_running "$pn_pid" "$pn_start" || break
        sleep 0.1
      done
    fi
  elif [ -n "$pn_pid" ] && [ -e "/proc/$pn_pid" ] && ! proc_is "$pn_pid" "$pn_start"; then
    echo "stop: $file: process $pn_pid ($(proc_name "$pn_pid" || echo gone)) is not the one" \
      "recorded there (another start time); left alone" >&2
  fi
  rm -f "$file" "$file.start"
}

# The job being started by run_group (its VAR), from before its launch until VAR holds its PID;
# and $! with its start time from before that launch: until the launch, $! is an earlier job's.
pn_starting=
pn_before_launch=
pn_before_launch_start=

run_group() {
  local pn_var=$1 pn_start_time
  shift
  # Cleared first: a signal from here on finds no start time rather than a previous job's.
  printf -v "$pn_var" '%s' ''
  printf -v "${pn_var}_start" '%s' ''
  pn_before_launch=${!:-}
  pn_start_time_of "$pn_before_launch" || true
  pn_before_launch_start=$pn_start_time
  pn_starting=$pn_var
  set -m
  "$@" </dev/null &
  set +m
  printf -v "$pn_var" '%s' "$!"
  pn_starting=
  printf -v "${pn_var}_start" '%s' "$(proc_start_time "${!pn_var}" || true)"
}

run_step() {
  local rc=0
  run_group step_pid "$@"
  wait "$step_pid" || rc=$?
  step_pid=
  return "$rc"
}

# True once the job that run_group is starting has been launched: $! has changed since, or
# names a process of another start time (the earlier job ended and its number was given anew).
pn_launched() {
  local pn_start_time
  [ -n "${!:-}" ] || return 1
  [ "${!}" = "$pn_before_launch" ] || return 0
  pn_start_time_of "$!" || return 1
  [ "$pn_start_time" != "$pn_before_launch_start" ]
}

stop_started() {
  local pn_var pn_pid pn_start_var
  for pn_var in "$@"; do
    pn_pid=${!pn_var:-}
    # Launched, and its PID not yet copied from $!: while it is a job of this script. Not yet
    # launched while $! is still the earlier job (the same number and start time).
    if [ -z "$pn_pid" ] && [ "$pn_starting" = "$pn_var" ] && pn_launched; then
      pn_pid=${!:-}
    fi
    pn_start_var=${pn_var}_start
    if [ -n "$pn_pid" ]; then
      stop_group "$pn_pid" "${!pn_start_var:-}" || true
    fi
    printf -v "$pn_var" '%s' ''
  done
}
