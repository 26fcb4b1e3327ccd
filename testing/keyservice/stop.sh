#!/usr/bin/env bash
# Stops the test key service recorded in DIR/keyservice.pid, if it still runs.
set -u
dir=${1:?usage: stop.sh DIR}
f="$dir/keyservice.pid"
[ -f "$f" ] || exit 0
pid=$(cat "$f" 2>/dev/null || true)

# A zombie waiting for its reaper has stopped already; a reused pid is not ours.
alive() {
  kill -0 "$pid" 2>/dev/null || return 1
  ! grep -q '^State:[[:space:]]*Z' "/proc/$pid/status" 2>/dev/null
}
ours() { tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" | grep -q 'keyservice\.py'; }

if [ -n "$pid" ] && alive && ours; then
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 1 50); do alive || break; sleep 0.1; done
  alive && kill -KILL "$pid" 2>/dev/null
fi
rm -f "$f"
exit 0
