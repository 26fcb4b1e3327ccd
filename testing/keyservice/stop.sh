#!/usr/bin/env bash
# Stops the test key service recorded in DIR/keyservice.pid, if it still runs.
set -u
dir=${1:?usage: stop.sh DIR}
f="$dir/keyservice.pid"
[ -f "$f" ] || exit 0
pid=$(cat "$f" 2>/dev/null || true)
if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
fi
rm -f "$f"
exit 0
