#!/usr/bin/env bash
# The Windows installer under Wine, as an officer (or an administrator of many PCs) uses it:
# a silent install puts the program, its README and notices, the Start-menu entry and the
# entry in the list of installed programs in place for the user; the installed program
# answers `status`; a silent uninstall removes all of that and keeps the officer's data
# folder; an uninstall asked to remove the data (/REMOVEDATA) leaves nothing.
# Runs in the Wine prefix of scripts/wine-run.sh (OSTVALD_WINEPREFIX).
# Usage: [KEEP_INSTALLED=1] installer_check.sh SETUP_EXE | --where | --remove
set -euo pipefail
setup=$1
here="$(cd "$(dirname "$0")/../.." && pwd)"
wine="$here/scripts/wine-run.sh"
uninst_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\QUORVAN Companion'

status=0
pass() { echo "PASS installer: $*"; }
fail() { echo "FAIL installer: $*"; status=1; }

# A Windows folder of the prefix's user, as a Linux path.
user_folder() {  # %NAME%
  local win
  win=$("$wine" cmd.exe /c echo "$1" | tr -d '\r')
  "$wine" winepath.exe -u "$win" | tr -d '\r'
}
dir="$(user_folder '%LOCALAPPDATA%')/Programs/QUORVAN Companion"
shortcut="$(user_folder '%APPDATA%')/Microsoft/Windows/Start Menu/Programs/QUORVAN Companion.lnk"
program_files=(ostvald-observer.exe README.txt THIRD-PARTY-NOTICES.txt uninstall.exe)

registered() { "$wine" reg.exe query "$uninst_key" /v "$1" 2>/dev/null | tr -d '\r' | grep -E "^ +$1 "; }

# The uninstaller copies itself to a temporary folder and runs from there, so that it can
# remove itself; its first process ends at once. Done when uninstall.exe is gone.
uninstall() {  # extra arguments
  [ -f "$dir/uninstall.exe" ] || return 1
  "$wine" "$dir/uninstall.exe" /S "$@"
  for _ in $(seq 1 120); do
    [ -e "$dir/uninstall.exe" ] || return 0
    sleep 0.25
  done
  return 1
}

install() {
  "$wine" "$setup" /S
}

# The browser walk runs the installed program (scripts/test-windows.sh): `--where` names it,
# `--remove` takes it away with its data after the walk.
case "$setup" in
  --where) echo "$dir/ostvald-observer.exe"; exit 0 ;;
  --remove) uninstall /REMOVEDATA && [ ! -e "$dir" ] && exit 0
    echo "FAIL installer: the program installed for the browser walk could not be removed"; exit 1 ;;
esac

rm -rf "$dir"
if ! install; then
  fail "the silent install failed"
  exit 1
fi
missing=()
for f in "${program_files[@]}"; do [ -f "$dir/$f" ] || missing+=("$f"); done
if [ ${#missing[@]} -eq 0 ] && [ -f "$shortcut" ] && registered DisplayVersion >/dev/null &&
  registered UninstallString | grep -qF 'QUORVAN Companion\uninstall.exe'; then
  pass "silent install: the program in the user's programs folder, the Start-menu entry, the entry in the list of installed programs ($(registered DisplayVersion | awk '{print $NF}'))"
else
  fail "silent install: missing ${missing[*]:-} $([ -f "$shortcut" ] || echo "the Start-menu entry") $(registered DisplayVersion >/dev/null || echo "the uninstall entry")"
fi

# The installed program, started from its folder (as the Start-menu entry does): a full
# readiness report, with or without a capture driver in the prefix.
out=$(cd "$dir" && "$wine" ./ostvald-observer.exe status 2>&1) && rc=0 || rc=$?
if { [ "$rc" -eq 0 ] || [ "$rc" -eq 1 ]; } && grep -q '"captureMode": "passive receive-only"' <<<"$out"; then
  pass "the installed program answers status (exit status $rc)"
else
  fail "the installed program's status (exit status $rc): $out"
fi

# The officer's data, as the companion keeps it beside the program.
mkdir -p "$dir/data/accounts/0123456789abcdef0123456789abcdef"
printf 'officer data' >"$dir/data/accounts/0123456789abcdef0123456789abcdef/observer.db"
if ! uninstall; then
  fail "the silent uninstall did not finish"
else
  left=()
  for f in "${program_files[@]}"; do [ ! -e "$dir/$f" ] || left+=("$f"); done
  [ ! -e "$shortcut" ] || left+=("the Start-menu entry")
  ! registered DisplayName >/dev/null || left+=("the uninstall entry")
  if [ ${#left[@]} -gt 0 ]; then
    fail "the silent uninstall left ${left[*]}"
  elif [ "$(cat "$dir/data/accounts/0123456789abcdef0123456789abcdef/observer.db" 2>/dev/null)" != "officer data" ]; then
    fail "the silent uninstall did not keep the data folder"
  else
    pass "silent uninstall: the program, the Start-menu entry and the uninstall entry removed, the data kept"
  fi
fi

# Installed again over the kept data, then removed with the data on request.
if install && [ -f "$dir/data/accounts/0123456789abcdef0123456789abcdef/observer.db" ] && uninstall /REMOVEDATA &&
  [ ! -e "$dir" ]; then
  pass "install over kept data keeps it; uninstall /REMOVEDATA removes the program folder with the data"
else
  fail "reinstall and uninstall /REMOVEDATA: $(ls -A "$dir" 2>&1 | tr '\n' ' ')"
fi
# KEEP_INSTALLED=1: installed once more for the browser walk that follows.
if [ -n "${KEEP_INSTALLED:-}" ] && ! install; then
  fail "the silent install for the browser walk failed"
fi
exit $status
