#!/usr/bin/env bash
# Shows the station provisioning one simulated fob, on this machine, end to end:
# installs what is missing, builds, starts pcscd with the virtual readers and the simulated fob,
# the local test key service with a fresh test PKI, writes a station configuration for them and
# starts the station on it. Type the passphrase "pellanor-demo" into "Key passphrase:"; once the
# station is connected the script places the fob "fob-p" on the reader. Closing the window stops
# everything the script started.
#
#   scripts/demo.sh                     on the current display
#   scripts/demo.sh --screenshot FILE   headless (its own Xvfb): types the passphrase itself, opens the
#                                       audit record, writes a screenshot to FILE and closes
# Needs root (pcscd) or sudo for the packages; uses the machine's one pcscd. Builds into ./build
# (or $PN_BUILD_DIR, absolute or relative to the checkout); its work folder is <build dir>/demo.
set -euo pipefail
screenshot=
if [ "${1:-}" = "--screenshot" ]; then
  # FILE is relative to the caller's folder, so it is resolved before leaving it.
  screenshot=$(realpath -m -- "${2:?usage: demo.sh --screenshot FILE}")
fi
cd "$(dirname "$0")/.."
root=$(pwd)
# shellcheck source=scripts/lib.sh
. scripts/lib.sh
build_dir=$(in_root "${PN_BUILD_DIR:-build}")
work=$build_dir/demo
passphrase=pellanor-demo

say() { echo "demo: $*" >&2; }

bash scripts/setup.sh
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE="${PN_BUILD_TYPE:-RelWithDebInfo}" >/dev/null
program=pn-station
[ -n "$screenshot" ] && program=pn-station-probe
cmake --build "$build_dir" -j "$(nproc)" --target "$program"
station_bin=$build_dir/app/$program

mkdir -p "$work"
# Each with its start time: bash waits for a background process that ends by itself at once, and
# its number may then be another process's.
xvfb_pid='' xvfb_start='' station_pid='' station_start=''
cleanup() {
  set +e
  if [ -n "$station_pid" ] && proc_running "$station_pid" "$station_start"; then
    kill -TERM "$station_pid"; wait "$station_pid" 2>/dev/null
  fi
  bash "$root/testing/keyservice/stop.sh" "$work/keyservice"
  bash "$root/testing/bench/bench.sh" stop "$work" >/dev/null
  if [ -n "$xvfb_pid" ] && proc_running "$xvfb_pid" "$xvfb_start"; then
    kill -TERM "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null
  fi
}
trap cleanup EXIT

say "starting pcscd with the virtual readers and the simulated fob"
bash testing/bench/bench.sh start "$work"
say "starting the test key service with a fresh test PKI"
rm -rf "$work/keyservice"
bash testing/keyservice/start.sh "$work/keyservice" >/dev/null
ks=$work/keyservice

# The station's folder: its configuration (the service's, with the client key re-encrypted under
# the demo passphrase) and the development device profiles.
station_dir=$work/station
mkdir -p "$station_dir/data"
openssl pkcs8 -topk8 -v2 aes-256-cbc -v2prf hmacWithSHA256 -in "$ks/client-key-pkcs8.pem" \
  -passout "pass:$passphrase" -out "$station_dir/data/client-key.pem" 2>/dev/null
sed "s|^client_key_path = .*|client_key_path = \"$station_dir/data/client-key.pem\"|" \
  "$ks/vopa-config.toml" >"$station_dir/data/vopa-config.toml"
cp data/dev_profiles.toml "$station_dir/data/"

control() {  # control(METHOD PATH [BODY]) on the key service's control endpoint
  /usr/bin/python3 - "$(cat "$ks/control-port")" "$@" <<'PY'
import sys, urllib.request
port, method, path = sys.argv[1], sys.argv[2], sys.argv[3]
body = sys.argv[4].encode() if len(sys.argv) > 4 else None
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=body, method=method)
print(opener.open(req, timeout=5).read().decode())
PY
}
fob() {  # fob(JSON request) on the simulated fob's control socket
  /usr/bin/python3 - "${PN_FOB_SOCKET:-$work/fob.sock}" "$1" <<'PY'
import json, socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.sendall(sys.argv[2].encode() + b"\n")
reply = json.loads(s.makefile().readline())
if not reply.get("ok"):
    sys.exit(f"fob: {reply.get('error')}")
PY
}
seeds_issued() { control GET /log | grep -c '"/vopa/seeds"' || true; }

if [ -n "$screenshot" ]; then
  # Xvfb picks a free display itself and writes its number to fd 3 once it accepts clients.
  rm -f "$work/xvfb.display"
  Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp >"$work/xvfb.log" 2>&1 3>"$work/xvfb.display" &
  xvfb_pid=$!
  xvfb_start=$(proc_start_time "$xvfb_pid") || xvfb_start=
  display=
  for _ in $(seq 100); do
    display=$(grep -xE '[0-9]+' "$work/xvfb.display" 2>/dev/null || true)
    [ -n "$display" ] && break
    proc_running "$xvfb_pid" "$xvfb_start" || break
    sleep 0.1
  done
  if [ -z "$display" ]; then
    say "Xvfb did not start (see $work/xvfb.log)"
    exit 1
  fi
  export DISPLAY=:$display
  say "Xvfb runs on display $DISPLAY"
fi

say "starting the station; type the passphrase \"$passphrase\" into \"Key passphrase:\""
(cd "$station_dir" && NO_COLOR=1 PN_LOG=${PN_LOG:-pn_dev_station=info,pn_provision=info} \
  exec "$station_bin" >"$work/station.out" 2>"$work/station.log") &
station_pid=$!
station_start=$(proc_start_time "$station_pid") || station_start=

widget() {  # widget(KIND TEXT): "x y" of the centre of the widget's last rectangle
  grep -P "^widget\t$1\t$2\t" "$work/station.out" | tail -1 |
    awk -F'\t' '{split($4, r, " "); printf "%d %d\n", (r[1]+r[3])/2, (r[2]+r[4])/2}'
}
wait_widget() {
  for _ in $(seq 300); do [ -n "$(widget "$1" "$2")" ] && return 0; sleep 0.1; done
  say "no $1 \"$2\" appeared"; return 1
}

if [ -n "$screenshot" ]; then
  wait_widget field passphrase
  read -r x y < <(widget field passphrase)
  xdotool mousemove "$x" "$y" click 1
  sleep 0.3
  xdotool type --delay 30 "$passphrase"
fi

# Connected once the station fetched its seed; then the fob goes on the first reader.
until [ "$(seeds_issued)" -gt 0 ]; do
  proc_running "$station_pid" "$station_start" || exit 0
  sleep 0.5
done
say "connected; placing fob-p on the reader"
fob '{"cmd":"insert","reader":0,"card":{"fob":"fob-p"}}'

if [ -n "$screenshot" ]; then
  wait_widget section 'Audit record \(JSON\)'
  sleep 0.5
  read -r x y < <(widget section 'Audit record \(JSON\)')
  xdotool mousemove "$x" "$y" click 1
  sleep 0.5
  # Scroll the central panel so the audit record shows.
  xdotool mousemove 640 300 click --repeat 8 --delay 50 5
  sleep 1
  import -window root -crop 1280x860+0+0 "$screenshot"
  say "screenshot written to $screenshot"
  window=$(xdotool search --name "Pellanor" | head -1)
  /usr/bin/python3 "$root/app/tests/xclose.py" "$window"
fi

wait "$station_pid" || true
station_pid=
say "the window closed; stopping the bench and the key service"
