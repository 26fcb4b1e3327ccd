#!/usr/bin/env bash
# Stops every fixture process still recorded under the test work directory (pid files), so that
# nothing outlives a test run, also one that was interrupted. A pid file is acted on only while
# its process is still the one that was started (its start time, recorded beside it): a file left
# by a crashed run may name a number that now belongs to another process, which is left alone.
set -u
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/../scripts/lib.sh"
dir=${1:?usage: stop-all.sh TESTWORK_DIR}
[ -d "$dir" ] || exit 0
for f in "$dir"/*.pid "$dir"/*/*.pid; do
  [ -f "$f" ] || continue
  stop_pid_file "$f" 50
done
exit 0
