#!/usr/bin/env bash
# Runs a Windows program under wine64 in the Wine prefix PREFIX (made on first use):
#   wine-run.sh PREFIX PROGRAM.exe [ARGS...]
# The Windows build's CTest uses it as CMAKE_CROSSCOMPILING_EMULATOR. Wine's own messages are
# off (WINEDEBUG=-all unless set).
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "usage: wine-run.sh PREFIX PROGRAM [ARGS...]" >&2
  exit 2
fi
export WINEPREFIX=$1
shift
export WINEDEBUG=${WINEDEBUG:--all}
# The DLL overrides of the Windows tests: no XInput among them (see wine-env.sh).
# shellcheck source=scripts/wine-env.sh
. "$(dirname "${BASH_SOURCE[0]}")/wine-env.sh"
wine=/usr/lib/wine/wine64
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  # One start makes the prefix; parallel test runs wait for it.
  (
    flock 9
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      "${pn_wine_norandom[@]}" "$wine" wineboot -i >/dev/null 2>&1 || true
      /usr/lib/wine/wineserver -w || true
    fi
  ) 9>"$WINEPREFIX.lock"
fi
# A server that stays a minute after its last program: test programs started one after another do
# not race its shutdown ("recvmsg: Connection reset by peer"). Already running: this exits at once.
/usr/lib/wine/wineserver -p60 >/dev/null 2>&1 || true
exec "${pn_wine_norandom[@]}" "$wine" "$@"
