#!/usr/bin/env bash
# The Windows build's tests: cross-builds the program and the Windows unit tests
# (scripts/build-windows.sh) and the package (scripts/package-windows.sh), runs the tests
# under Wine with ctest, checks that `status` reports the missing capture driver with exit
# status 1, that the companion (`ui`) serves its page and status on 127.0.0.1 and a second
# start finds it (tests/windows/ui_check.sh), that a replay and an import by the Windows
# program give the same database rows
# as the Linux program's, that the installer installs, runs and uninstalls silently
# (tests/windows/installer_check.sh), and that a live capture through the stand-in capture
# driver stores the same rows as the Linux program's replay of the session
# (tests/windows/capture_matches_linux.sh), and that the page's browser tests walk the
# Windows program as they walk the Linux one: setup, sign-in, the views of replayed
# sessions, sync, export, sign-out, START and STOP with the stand-in driver and game, the
# update notice (tests/windows/browser_check.sh).
# Usage: scripts/test-windows.sh [LINUX_BUILD_DIR]   (default build/test; its ostvald-observer
# and ostvald-simulate are built when missing)
# Wine runs in a prefix of this run's own, in a temporary folder that goes away at the end
# (OSTVALD_WINEPREFIX names another one to keep), made once before any program starts; it
# needs no display; every Windows program has a time limit (scripts/wine-run.sh).
set -eo pipefail
cd "$(dirname "$0")/.."
linux_build=${1:-build/test}
start=$(date +%s)
bash scripts/build-windows.sh
bash scripts/package-windows.sh
built=$(date +%s)
export WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY

wine_tmp=
if [ -z "${OSTVALD_WINEPREFIX:-}" ]; then
  wine_tmp=$(mktemp -d "${TMPDIR:-/tmp}/ostvald-wine.XXXXXX")
  export OSTVALD_WINEPREFIX="$wine_tmp/prefix"
fi
# The prefix's server and its services are ended with the run (a kept prefix keeps its files).
trap 'bash scripts/wine-run.sh --stop-server; [ -z "$wine_tmp" ] || rm -rf "$wine_tmp"' EXIT
prefix_start=$(date +%s)
# Before any test: see --start-server in wine-run.sh for why the server is started here.
if ! bash scripts/wine-run.sh --start-server; then
  echo "windows: 0 passed, 1 failed"
  exit 1
fi
echo "windows: Wine prefix made in $(( $(date +%s) - prefix_start )) s"

exe=build/windows/ostvald-observer.exe
failed=0
log=build/windows/checks.log
: >"$log"
# Every check runs even when an earlier one fails, so that one run shows all that is wrong.
if (cd build/windows && ctest --output-on-failure -j "$(nproc)"); then
  echo "PASS unit tests under Wine" | tee -a "$log"
else
  echo "FAIL unit tests under Wine (see the ctest output above)" | tee -a "$log"
  failed=1
fi
status_out=$(bash scripts/wine-run.sh "$exe" status 2>&1) && status_rc=0 || status_rc=$?
if [ "$status_rc" -eq 1 ] && grep -q '"npcap": "unavailable"' <<<"$status_out" && grep -q 'Npcap is not ready' <<<"$status_out"; then
  echo "PASS status under Wine: capture driver missing, exit status 1" | tee -a "$log"
else
  echo "FAIL status under Wine (exit status $status_rc):" | tee -a "$log"
  echo "$status_out"
  failed=1
fi

if [ ! -x "$linux_build/ostvald-observer" ] || [ ! -x "$linux_build/ostvald-simulate" ] || [ ! -x "$linux_build/ostvald-standin" ]; then
  cmake -S . -B "$linux_build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOSTVALD_SANITIZE=ON >/dev/null
  ninja -C "$linux_build" -j "$(nproc)" ostvald-observer ostvald-simulate ostvald-standin >/dev/null
fi
bash tests/windows/ui_check.sh "$exe" build/windows/ui-check | tee -a "$log" || failed=1
bash tests/windows/replay_matches_linux.sh "$exe" "$linux_build/ostvald-observer" "$linux_build/ostvald-simulate" \
  build/windows/replay-check | tee -a "$log" || failed=1
KEEP_INSTALLED=1 bash tests/windows/installer_check.sh build/windows/dist/QUORVAN-Companion-*-win64-setup.exe | tee -a "$log" || failed=1
bash tests/windows/capture_matches_linux.sh "$exe" build/windows/src/platform/game_standin/Ostvald.exe \
  build/windows/standin-npcap/wpcap.dll "$linux_build/ostvald-observer" "$linux_build/ostvald-simulate" \
  build/windows/capture-check | tee -a "$log" || failed=1
# The browser walk (START and STOP with the stand-in driver among it) runs the program the
# installer put in the user's programs folder, as an officer starts it.
installed=$(bash tests/windows/installer_check.sh --where)
if [ ! -f "$installed" ]; then
  echo "FAIL browser: no installed program at $installed; the walk runs the built one" | tee -a "$log"
  installed=$exe failed=1
fi
bash tests/windows/browser_check.sh "$installed" build/windows/src/platform/game_standin/Ostvald.exe \
  build/windows/standin-npcap/wpcap.dll "$linux_build" build/windows/browser-check | tee -a "$log" || failed=1
bash tests/windows/installer_check.sh --remove | tee -a "$log" || failed=1

end=$(date +%s)
echo "windows: build $((built - start)) s, tests $((end - built)) s"
echo "windows: $(grep -c '^PASS' "$log") passed, $(grep -c '^FAIL' "$log") failed"
exit $failed
