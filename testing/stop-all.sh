#!/usr/bin/env bash
# Stops every fixture process still recorded under the test work directory (pid files), so that
# nothing outlives a test run, also one that was interrupted.
set -u
dir=${1:?usage: stop-all.sh TESTWORK_DIR}
[ -d "$dir" ] || exit 0
alive() {
  # A zombie has already ended; only its parent's wait is missing.
  [ -e "/proc/$1" ] && ! grep -q '^[^)]*) Z' "/proc/$1/stat" 2>/dev/null
}
for f in "$dir"/*.pid "$dir"/*/*.pid; do
  [ -f "$f" ] || continue
  pid=$(cat "$f" 2>/dev/null || true)
  if [ -n "$pid" ] && alive "$pid"; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do alive "$pid" || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$f"
done
exit 0
