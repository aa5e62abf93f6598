#!/usr/bin/env bash
# Runs a Windows program under Wine, quietly, in a Wine prefix of the build's own (so that a
# developer's ~/.wine is never touched). Used as the cross build's test emulator.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
export WINEPREFIX="${OSTVALD_WINEPREFIX:-$here/build/windows-deps/wineprefix}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
wine=/usr/lib/wine/wine64
if [ ! -x "$wine" ]; then wine=$(command -v wine64 || command -v wine); fi
exec "$wine" "$@"
