#!/usr/bin/env bash
# Starts or ends the Wine server of a Wine prefix for a run of Windows programs:
#   wine-session.sh start PREFIX   makes the prefix if needed, starts a server that stays until
#                                  `stop`, and starts Wine's own helper processes
#   wine-session.sh stop PREFIX    ends the server and everything running under it
# PREFIX is absolute or relative to the current folder.
# The first program on a fresh server starts Wine's helper processes (services.exe, winedevice.exe,
# plugplay.exe, svchost.exe), and they inherit that program's standard output and error. Started
# from a test, they would hold the test's pipes until the server ends, and CTest waits for those
# pipes. Here they are started once, detached, with their output in PREFIX.log.
set -euo pipefail
if [ $# -ne 2 ] || { [ "$1" != start ] && [ "$1" != stop ]; }; then
  echo "usage: wine-session.sh start|stop PREFIX" >&2
  exit 2
fi
action=$1
# Wine takes only an absolute prefix; a relative one is taken from the current folder.
case $2 in
  /*) export WINEPREFIX=$2 ;;
  *) export WINEPREFIX=$PWD/$2 ;;
esac
export WINEDEBUG=-all
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=;winemenubuilder.exe=d}
wine=/usr/lib/wine/wine64
server=/usr/lib/wine/wineserver
log=$WINEPREFIX.log

if [ "$action" = stop ]; then
  "$server" -k >/dev/null 2>&1 || true
  "$server" -w >/dev/null 2>&1 || true
  exit 0
fi

mkdir -p "$(dirname "$WINEPREFIX")"
{
  echo "wine-session: start $(date -u +%FT%TZ)"
  t=$(date +%s)
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    # A new prefix: made by its own short-lived server, which writes the registry as it ends.
    "$wine" wineboot -i </dev/null || true
    "$server" -w || true
  fi
  # Persistent until `stop`; then the helper processes, which keep this log as their output.
  "$server" -p </dev/null
  "$wine" wineboot </dev/null
  echo "wine-session: prefix and helper processes ready in $(($(date +%s) - t)) s"
} >>"$log" 2>&1 || {
  echo "wine-session: Wine did not start in $WINEPREFIX (see $log)" >&2
  exit 1
}
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "wine-session: the Wine prefix $WINEPREFIX was not made (see $log)" >&2
  exit 1
fi
