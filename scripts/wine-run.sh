#!/usr/bin/env bash
# Runs a Windows program under Wine, quietly, in a Wine prefix of the build's own (so that a
# developer's ~/.wine is never touched), under a time limit. Used as the cross build's test
# emulator.
#   OSTVALD_WINEPREFIX   the prefix (default build/windows-deps/wineprefix); it is made on
#                        first use, once, under a lock, so that tests started together do not
#                        race to make it (`wine-run.sh --make-prefix` only makes it)
#   --start-server       makes the prefix and starts its server and services (services.exe,
#                        rpcss, conhost, ...) to stay until --stop-server, with no output of
#                        the caller's: started by a program under ctest instead, they inherit
#                        ctest's output pipe, and ctest waits for it as long as they live
#                        (seen once: a hang of more than ten minutes, every test done)
#   --stop-server        ends the prefix's server and every program in it
#   OSTVALD_WINE_TIMEOUT seconds the program may run (default 600); then it is ended and the
#                        exit status is 124
# Console programs need no display: Wine is started without one.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
export WINEPREFIX="${OSTVALD_WINEPREFIX:-$here/build/windows-deps/wineprefix}"
export WINEDEBUG=-all
# No Mono or Gecko installer prompts, no window for the prefix's first start.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
unset DISPLAY WAYLAND_DISPLAY
limit=${OSTVALD_WINE_TIMEOUT:-600}
wine=/usr/lib/wine/wine64
if [ ! -x "$wine" ]; then wine=$(command -v wine64 || command -v wine); fi

wineserver=/usr/lib/wine/wineserver64
if [ ! -x "$wineserver" ]; then wineserver=$(command -v wineserver64 || command -v wineserver); fi

if [ "${1:-}" = --stop-server ]; then
  "$wineserver" -k 2>/dev/null || true
  exit 0
fi
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      timeout -k 10 300 "$wine" wineboot --init >/dev/null 2>&1 || true
      # The registry files are written when the prefix's server ends.
      timeout -k 10 60 "$wineserver" -w || true
      if [ ! -f "$WINEPREFIX/system.reg" ]; then
        echo "wine-run: could not make the Wine prefix $WINEPREFIX" >&2
        exit 1
      fi
    fi
  ) 9>"$WINEPREFIX.lock"
fi
case "${1:-}" in
  --make-prefix) exit 0 ;;
  --start-server)
    "$wineserver" -p </dev/null >/dev/null 2>&1
    timeout -k 10 "$limit" "$wine" cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
    exit 0
    ;;
esac

rc=0
timeout -k 10 "$limit" "$wine" "$@" || rc=$?
if [ "$rc" -eq 124 ]; then
  echo "wine-run: $1 ran longer than $limit s and was ended" >&2
fi
exit "$rc"
