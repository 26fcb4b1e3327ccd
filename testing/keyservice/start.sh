#!/usr/bin/env bash
# Starts the test key service in the background for DIR: makes the test PKI there, starts the
# service with a pid file and waits until its control endpoint answers.
set -euo pipefail
dir=${1:?usage: start.sh DIR}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/lib.sh
. "$here/../../scripts/lib.sh"
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

bash "$here/stop.sh" "$dir"
bash "$here/../pki/make-pki.sh" "$dir"
rm -f "$dir/port" "$dir/control-port"

setsid /usr/bin/python3 "$here/keyservice.py" --dir "$dir" >"$dir/keyservice.out" 2>&1 </dev/null &
# With its start time (keyservice.pid.start): stop.sh signals it only while it is still this one.
write_pid_file "$dir/keyservice.pid" $!

for _ in $(seq 1 100); do
  if ! pid_file_running "$dir/keyservice.pid" >/dev/null; then
    echo "keyservice exited at start:" >&2
    cat "$dir/keyservice.out" >&2
    exit 1
  fi
  if [ -s "$dir/port" ] && [ -s "$dir/control-port" ] &&
     /usr/bin/python3 - "$(cat "$dir/control-port")" <<'PY' 2>/dev/null
import sys, urllib.request
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
opener.open(f"http://127.0.0.1:{sys.argv[1]}/state", timeout=1).read()
PY
  then
    echo "keyservice ready: https port $(cat "$dir/port"), control port $(cat "$dir/control-port")"
    exit 0
  fi
  sleep 0.1
done
echo "keyservice did not answer within 10 s" >&2
cat "$dir/keyservice.out" >&2
exit 1
