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
# it has ended and been waited for, the system may give the number to any other process (a
# process group's number likewise, once the group's last member has gone). So each process is
# recorded with its start time (field 22 of /proc/PID/stat, in clock ticks since boot), and is
# signalled only while a process of that PID still has that start time.
#   proc_start_time PID           prints PID's start time; fails when there is no such process
#   proc_is PID START             true while PID is the process that started at START (also as
#                                 a zombie: it has ended, and its number is not yet free)
#   proc_running PID START        the same, and it has not ended
#   group_alive PGID              true while a process of group PGID has not ended
#   stop_group PID START [TENTHS] ends the process group whose leader is PID, started at START:
#                                 TERM, up to TENTHS tenths of a second (default 100) for the
#                                 whole group to end, then KILL (and up to 2 s for it to take
#                                 effect); nothing when PID is no longer that process
#   write_pid_file FILE PID       records PID in FILE and its start time in FILE.start
#   pid_file_running FILE         true while the process FILE records still runs; prints its PID
#   stop_pid_file FILE [TENTHS]   ends the process FILE records, if it is still that process:
#                                 TERM, up to TENTHS tenths (default 50), then KILL; then removes
#                                 FILE and FILE.start. A FILE without a start time (written before
#                                 the start time was recorded) is removed without a signal.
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

proc_start_time() {
  local -a f
  pn_read_stat "$1" || return 1
  read -r -a f <<<"$pn_stat"
  # Field 22 of the line is the 20th after the name (state is the 3rd of the line).
  [ -n "${f[19]:-}" ] || return 1
  printf '%s\n' "${f[19]}"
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

group_alive() {
  local f line rest state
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
      return 0
    fi
  done
  return 1
}

stop_group() {
  local pid=$1 start=${2:-} tenths=${3:-100} i
  # A leader that is no longer the process started: the group's number may now be another's.
  proc_is "$pid" "$start" || return 0
  kill -TERM -- "-$pid" 2>/dev/null || true
  for ((i = 0; i < tenths; i++)); do
    group_alive "$pid" || break
    sleep 0.1
  done
  # The number is still this group's while a member is left, or while the leader has not been
  # waited for; once neither holds, it may be another's.
  if group_alive "$pid" || proc_is "$pid" "$start"; then
    kill -KILL -- "-$pid" 2>/dev/null || true
    # Until the kernel has taken them down (a process on a busy core, or inside a system call).
    for ((i = 0; i < 20; i++)); do
      group_alive "$pid" || break
      sleep 0.1
    done
  fi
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

stop_pid_file() {
  local file=$1 tenths=${2:-50} pn_pid pn_start i
  [ -f "$file" ] || [ -f "$file.start" ] || return 0
  pn_read_pid_file "$file"
  if proc_running "$pn_pid" "$pn_start"; then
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
    echo "stop: $file: process $pn_pid is not the one recorded there; left alone" >&2
  fi
  rm -f "$file" "$file.start"
}
