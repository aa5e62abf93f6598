#!/usr/bin/env bash
# The browser tests of the companion page (tests/browser/) against the Windows program under
# Wine: Chromium on Linux drives the companion that Wine runs, over 127.0.0.1, as a browser
# on the officer's PC would. tests/windows/wine_program.sh stands in for the Linux program,
# so every companion, replay and import the tests start is the Windows one. The files run:
#   companion.test.mjs   the setup guide from its first step, sign-in at the stand-in service,
#                        a tab of a closed session
#   replay.test.mjs      the views of replayed sessions (the hostile-names session among
#                        them), Sync Now, Export CSV and SIGN OUT
#   windows.test.mjs     START and STOP from the page with the stand-in capture driver and
#                        the stand-in game, the stored rows against the Linux program's
#                        replay of the session; the update notice offers the installer;
#                        the setup guide's Npcap step while the driver is missing
# The page's own rules on hand-made documents (views.test.mjs) do not depend on the program
# and are left to the Linux run.
# The stand-in capture driver sits in the prefix's System32\Npcap for the run, as the real
# driver would after its installer, so the setup guide finds a driver and the capture a
# device; it is removed at the end.
# Usage: browser_check.sh WINDOWS_EXE GAME_STANDIN_EXE WPCAP_DLL LINUX_BUILD_DIR WORK_DIR
#   (LINUX_BUILD_DIR holds ostvald-observer, ostvald-standin and ostvald-simulate)
set -uo pipefail
exe=$1 game=$2 dll=$3 linux_build=$4 work=$5
here="$(cd "$(dirname "$0")/../.." && pwd)"
wine="$here/scripts/wine-run.sh"
rm -rf "$work" && mkdir -p "$work"
work="$(cd "$work" && pwd)"
# Wine's own wpcap.dll would be loaded in place of the stand-in's file without this.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=};wpcap=n"

npcap_dir="$("$wine" winepath.exe -u 'C:\windows\system32' | tr -d '\r')/Npcap"
cleanup() {
  rm -f "$npcap_dir/wpcap.dll"
  rmdir "$npcap_dir" 2>/dev/null || true
}
trap cleanup EXIT
mkdir -p "$npcap_dir"
cp "$dll" "$npcap_dir/wpcap.dll"

abs() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
export OSTVALD_WINDOWS_EXE OSTVALD_WINDOWS_GAME OSTVALD_OBSERVER OSTVALD_LINUX_OBSERVER OSTVALD_STANDIN OSTVALD_SIMULATE
OSTVALD_WINDOWS_EXE=$(abs "$exe")
OSTVALD_WINDOWS_GAME=$(abs "$game")
OSTVALD_OBSERVER="$here/tests/windows/wine_program.sh"
OSTVALD_LINUX_OBSERVER=$(abs "$linux_build/ostvald-observer")
OSTVALD_STANDIN=$(abs "$linux_build/ostvald-standin")
OSTVALD_SIMULATE=$(abs "$linux_build/ostvald-simulate")
export OSTVALD_WINE_RUN="$wine" SHOT_DIR="$work/screenshots" OSTVALD_NPCAP_DLL="$npcap_dir/wpcap.dll"

start=$SECONDS
rc=0
# The browser tests' own runner (playwright-core installed into the Linux build folder).
# OSTVALD_BROWSER_FILES names fewer files, when trying one of them.
# shellcheck disable=SC2086
bash "$here/tests/browser/run.sh" "$linux_build" ${OSTVALD_BROWSER_FILES:-companion.test.mjs replay.test.mjs windows.test.mjs} \
  >"$work/browser.log" 2>&1 || rc=$?
summary=$(grep -E '^# (pass|fail|skipped) ' "$work/browser.log" | tr '\n' ' ')
if [ "$rc" -eq 0 ] && grep -q '^# fail 0' "$work/browser.log" && grep -q '^# skipped 0' "$work/browser.log"; then
  echo "PASS browser: the page's tests against the Windows program under Wine in $((SECONDS - start)) s ($summary)"
else
  echo "FAIL browser: the page's tests against the Windows program under Wine (exit status $rc; $summary); the failures:"
  grep -E '^not ok|error:|Error|SKIP' "$work/browser.log" | head -40
  [ -n "$summary" ] || tail -5 "$work/browser.log"
  echo "(all of it in $work/browser.log)"
  exit 1
fi
