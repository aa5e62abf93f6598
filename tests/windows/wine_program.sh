#!/usr/bin/env bash
# The Windows program as the browser tests start it: OSTVALD_OBSERVER names this script, which
# runs OSTVALD_WINDOWS_EXE under Wine with the same arguments and environment. Linux paths in
# them stay as they are: with the working folder on Wine's drive Z: (the root of the Linux
# file system), "/tmp/x" is Z:\tmp\x to the program. A termination request for this script
# reaches the program as Ctrl+C, which the companion takes as Close App.
# Use: OSTVALD_WINDOWS_EXE=build/windows/ostvald-observer.exe OSTVALD_OBSERVER=tests/windows/wine_program.sh
#   OSTVALD_STANDIN=... OSTVALD_SIMULATE=... (Linux builds) bash tests/browser/run.sh build/test companion.test.mjs
set -uo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
exe=${OSTVALD_WINDOWS_EXE:?OSTVALD_WINDOWS_EXE must name the Windows program}
bash "$here/scripts/wine-run.sh" "$exe" "$@" &
child=$!
stop() {
  # The program is the Wine process below wine-run.sh's time limit; Ctrl+C is SIGINT there.
  pkill -INT -P "$(pgrep -P "$child" | head -1)" 2>/dev/null || kill -INT "$child" 2>/dev/null
}
trap stop TERM INT
while kill -0 "$child" 2>/dev/null; do wait "$child"; done
wait "$child"
