#!/usr/bin/env bash
# Starts or ends the Wine server of a Wine prefix for a run of Windows programs:
#   wine-session.sh start PREFIX [SECONDS]
#                                  makes the prefix if needed, starts a server that stays until
#                                  `stop` (with SECONDS: until SECONDS after the prefix's last
#                                  program has ended, then ends with the helper processes), and
#                                  starts Wine's own helper processes. A server of the prefix
#                                  that already runs, an earlier run's, is ended first, and this
#                                  says so on standard error: it may be on a display that has gone.
#   wine-session.sh stop PREFIX    ends the server and everything running under it
# PREFIX is absolute or relative to the current folder.
# The first program on a fresh server starts Wine's helper processes (services.exe, winedevice.exe,
# plugplay.exe, svchost.exe), and they inherit that program's standard output and error. Started
# from a test, they would hold the test's pipes until the server ends, and CTest waits for those
# pipes. Here they are started once, detached, with their output in PREFIX.log.
set -euo pipefail
usage() {
  echo "usage: wine-session.sh start PREFIX [SECONDS] | stop PREFIX" >&2
  exit 2
}
case $#:${1:-} in
  2:start | 2:stop) persist= ;;
  3:start)
    case $3 in '' | *[!0-9]*) usage ;; esac
    persist=$3
    ;;
  *) usage ;;
esac
action=$1
# Wine takes only an absolute prefix; a relative one is taken from the current folder.
case $2 in
  /*) export WINEPREFIX=$2 ;;
  *) export WINEPREFIX=$PWD/$2 ;;
esac
export WINEDEBUG=-all
# The DLL overrides of the Windows tests: no XInput among them (see wine-env.sh).
# shellcheck source=scripts/wine-env.sh
. "$(dirname "${BASH_SOURCE[0]}")/wine-env.sh"
wine=/usr/lib/wine/wine64
server=/usr/lib/wine/wineserver
log=$WINEPREFIX.log

if [ "$action" = stop ]; then
  "$server" -k >/dev/null 2>&1 || true
  "$server" -w >/dev/null 2>&1 || true
  exit 0
fi

mkdir -p "$(dirname "$WINEPREFIX")"
# Each step is checked by itself: a function whose status is tested (`||`) runs without `set -e`.
start_session() {
  local t rc=0
  echo "wine-session: start $(date -u +%FT%TZ)${persist:+, the server to end $persist s after the last program}"
  t=$(date +%s)
  # A server left by an earlier run (one ended before its stop) holds the helper processes of
  # that run, and perhaps its display: taken over, it would serve this run on them.
  if "$server" -k >/dev/null 2>&1; then
    "$server" -w || true
    ended_stale="wine-session: ended a Wine server of $WINEPREFIX left running by an earlier run"
    ended_stale+=" (and what ran under it)"
    echo "$ended_stale"
  fi
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    # A new prefix: made by its own short-lived server, which writes the registry as it ends.
    "${pn_wine_norandom[@]}" "$wine" wineboot -i </dev/null || true
    "$server" -w || true
  fi
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "wine-session: the Wine prefix $WINEPREFIX was not made"
    return 1
  fi
  # Persistent until `stop` (or for the time given); then the helper processes, which keep this
  # log as their output. Status 2: a server of the prefix runs, started beside this one.
  "$server" "-p$persist" </dev/null || rc=$?
  if [ "$rc" -eq 2 ]; then
    echo "wine-session: a Wine server of the prefix was started beside this start"
    return 1
  elif [ "$rc" -ne 0 ]; then
    echo "wine-session: the Wine server did not start (status $rc)"
    return 1
  fi
  rc=0
  "${pn_wine_norandom[@]}" "$wine" wineboot </dev/null || rc=$?
  if [ "$rc" -ne 0 ]; then
    echo "wine-session: wineboot ended with status $rc"
    return 1
  fi
  echo "wine-session: prefix and helper processes ready in $(($(date +%s) - t)) s"
}
ended_stale=
if ! start_session >>"$log" 2>&1; then
  echo "wine-session: Wine did not start in $WINEPREFIX: $(tail -n 1 "$log") (see $log)" >&2
  exit 1
fi
if [ -n "$ended_stale" ]; then
  echo "$ended_stale" >&2
fi
