#!/usr/bin/env bash
# Stops the test key service recorded in DIR/keyservice.pid, if it still runs and is still the
# process that start.sh started (the start time in DIR/keyservice.pid.start): a number reused by
# another process is left alone.
set -u
dir=${1:?usage: stop.sh DIR}
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/../../scripts/lib.sh"
stop_pid_file "$dir/keyservice.pid" 50
exit 0
