#!/usr/bin/env bash
# The card bench: pcscd with the vpcd readers, and the simulated-fob daemon. Both run in a network
# namespace of the bench's own that has only a loopback interface: the vpcd driver listens for
# cards on every address of its namespace, and there that is 127.0.0.1 alone. PC/SC clients reach
# pcscd through its socket file in /run/pcscd, from any namespace.
#   bench.sh start WORKDIR        start pcscd and fobd (pid files WORKDIR/pcscd.pid, fobd.pid,
#                                 each with its process's start time in .pid.start)
#   bench.sh stop WORKDIR         stop everything the bench started (unless another test run
#                                 that shares WORKDIR still uses it)
#   bench.sh stop_pcscd WORKDIR   stop pcscd only (service-failure tests; fobd asks for it)
#   bench.sh start_pcscd WORKDIR  start pcscd again
#   bench.sh start_empty WORKDIR  start (once) a second pcscd without readers; prints its socket
set -u
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/lib.sh
. "$here/../../scripts/lib.sh"
action=${1:?usage: bench.sh start|stop|stop_pcscd|start_pcscd|start_empty WORKDIR}
work=${2:?usage: bench.sh ACTION WORKDIR}
python=/usr/bin/python3
run_dir=/run/pcscd
socket=${PN_FOB_SOCKET:-$work/fob.sock}
reader_conf=$here/vpcd.reader.conf

die() { echo "bench: $*" >&2; exit 1; }

# A process this bench did not start (a pid file of pcscd's own, a lease's test run).
alive() { [ -n "${1:-}" ] && kill -0 "$1" 2>/dev/null; }

# Waits up to $2 tenths of a second for the test "$1" to hold.
wait_for() {
  local i
  for ((i = 0; i < $2; i++)); do
    if eval "$1"; then return 0; fi
    sleep 0.1
  done
  eval "$1"
}

# The bench's own processes are recorded with write_pid_file and ended with stop_pid_file
# (scripts/lib.sh): only while the process of a pid file is still the one this bench started.

# True while some program in the bench's namespace listens on the first vpcd port: pcscd's vpcd
# driver then cannot bind it and the readers stay dead for the whole run. (/proc/net is the
# network namespace of the process that reads it.)
vpcd_port_listening() {
  in_netns awk 'NR > 1 { split($2, a, ":"); if (a[2] == "8C7B" && $4 == "0A") found = 1 }
    END { exit !found }' /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

# The bench's network namespace ($netns, set below), kept while the bench runs: pcscd is
# restarted in it by the service-failure tests, and fobd stays in it.
in_netns() { nsenter --net="$netns_path" "$@"; }
ensure_netns() {
  if ! in_netns true 2>/dev/null; then
    ip netns delete "$netns" 2>/dev/null || true
    ip netns add "$netns" || die "cannot make the network namespace $netns"
  fi
  ip -n "$netns" link set lo up || die "cannot bring up loopback in $netns"
}

# What to say of a pcscd in the bench's way when a pid file of the bench names it without a start
# time (one of an older bench, from before start times were recorded): no stop signals it.
older_record() {
  local f
  for f in "$work/pcscd.pid" "$work/pcscd-empty.pid"; do
    if [ "$(pid_file_without_start "$f")" = "$1" ]; then
      printf '; %s names it but has no start time, so no stop of the bench signals it: %s' \
        "$f" "end it (kill $1) and remove that file"
    fi
  done
}

start_pcscd() {
  local pid
  if pid_file_running "$work/pcscd.pid" >/dev/null; then
    return 0
  fi
  # pcscd writes this file only while it runs: usually there is none. The error redirection comes
  # first so that a missing file is not reported by the shell.
  pid=$(tr -dc 0-9 2>/dev/null <"$run_dir/pcscd.pid" || true)
  if alive "$pid"; then
    die "another pcscd is running (pid $pid, command $(proc_name "$pid" || echo gone), named in" \
      "$run_dir/pcscd.pid), not started by this bench$(older_record "$pid")"
  fi
  # Left behind by a killed daemon; pcscd refuses to start while they exist.
  rm -f "$run_dir/pcscd.comm" "$run_dir/pcscd.pid"
  ensure_netns
  wait_for "! vpcd_port_listening" 50 || die "vpcd port 35963 is taken in $netns (a pcscd left running?)"
  mkdir -p "$run_dir"
  # Its own reader configuration, not the system's /etc/reader.conf.d.
  setsid nsenter --net="$netns_path" pcscd --foreground -c "$reader_conf" \
    >>"$work/pcscd.log" 2>&1 </dev/null 9>&- &
  write_pid_file "$work/pcscd.pid" $!
  wait_for "[ -S $run_dir/pcscd.comm ]" 50 || die "pcscd did not come up (see $work/pcscd.log)"
}

start_fobd() {
  if pid_file_running "$work/fobd.pid" >/dev/null && [ -S "$socket" ]; then
    return 0
  fi
  # A daemon that lost its socket would keep its cards on the readers: end it first.
  stop_pid_file "$work/fobd.pid"
  rm -f "$socket"
  ensure_netns
  PN_FOB_SOCKET=$socket setsid nsenter --net="$netns_path" \
    "$python" "$here/../fob/fobd.py" --work "$work" --socket "$socket" \
    --bench "$here/bench.sh" >>"$work/fobd.log" 2>&1 </dev/null 9>&- &
  write_pid_file "$work/fobd.pid" $!
  wait_for "[ -S $socket ]" 50 || die "fobd did not come up (see $work/fobd.log)"
}

start_empty() {
  local dir=$work/empty-pcscd
  if ! pid_file_running "$work/pcscd-empty.pid" >/dev/null; then
    mkdir -p "$dir/run" "$dir/conf" "$run_dir"
    rm -f "$dir/run/pcscd.comm" "$dir/run/pcscd.pid"
    # Its own /run/pcscd in a private mount namespace; an empty reader.conf.d gives no readers.
    setsid unshare --mount --propagation private \
      sh -c "mount --bind '$dir/run' $run_dir && exec pcscd --foreground -c '$dir/conf'" \
      >>"$work/pcscd-empty.log" 2>&1 </dev/null 9>&- &
    write_pid_file "$work/pcscd-empty.pid" $!
    wait_for "[ -S '$dir/run/pcscd.comm' ]" 50 || die "second pcscd did not come up (see $work/pcscd-empty.log)"
  fi
  echo "$dir/run/pcscd.comm"
}

# Several ctest runs may share one work directory: each holds a lease named after its own
# process (the parent of this script), holding that process's start time, and the last one to
# leave stops the bench. A lease whose number now belongs to another process is a stale one.
leases=$work/bench-leases
take_lease() { mkdir -p "$leases" && { proc_start_time "$PPID" || true; } >"$leases/$PPID"; }
other_leases() {
  local f pid start n=0
  for f in "$leases"/*; do
    [ -e "$f" ] || continue
    pid=${f##*/}
    start=
    read -r start 2>/dev/null <"$f" || true
    if [ "$pid" != "$PPID" ] && { proc_running "$pid" "$start" ||
      { [ -z "$start" ] && alive "$pid"; }; }; then
      n=$((n + 1))
    else
      rm -f "$f"
    fi
  done
  [ "$n" -gt 0 ]
}

mkdir -p "$work"
work=$(cd "$work" && pwd)
socket=${PN_FOB_SOCKET:-$work/fob.sock}
# One namespace per work directory.
netns=pn-card-bench-$(printf %s "$work" | sha256sum | cut -c1-12)
netns_path=/run/netns/$netns
# Test runs that share WORKDIR must not start or stop the bench at the same moment.
exec 9>"$work/bench.lock"
flock -w 30 9 || die "bench lock busy"
case $action in
  start)
    command -v pcscd >/dev/null || die "pcscd is not installed (run scripts/setup.sh)"
    [ -x "$python" ] || die "$python is missing (run scripts/setup.sh)"
    command -v ip >/dev/null || die "ip (iproute2) is not installed (run scripts/setup.sh)"
    start_pcscd
    start_fobd
    take_lease
    ;;
  stop)
    if other_leases; then
      echo "bench: still used by another test run; left running"
      exit 0
    fi
    stop_pid_file "$work/fobd.pid"
    stop_pid_file "$work/pcscd-empty.pid"
    stop_pid_file "$work/pcscd.pid"
    rm -f "$socket"
    ip netns delete "$netns" 2>/dev/null || true
    ;;
  stop_pcscd)
    stop_pid_file "$work/pcscd.pid"
    ;;
  start_pcscd)
    start_pcscd
    ;;
  start_empty)
    start_empty
    ;;
  *)
    die "unknown action: $action"
    ;;
esac
exit 0
