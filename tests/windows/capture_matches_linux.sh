#!/usr/bin/env bash
# Live capture by the Windows program under Wine, through the stand-in capture driver, against
# the Linux program's replay of the same simulated session:
#   - the stand-in wpcap.dll goes where the real driver puts its library, the prefix's
#     System32\Npcap, so the program's own loading path finds it (and `status` then reports
#     the driver ready and the default-route adapter found among its devices);
#   - the console `capture` opens the default adapter and waits for the game; the stand-in
#     game (Ostvald.exe) starts; the driver serves the session's packets at their recorded
#     pace (sped up by OSTVALD_STANDIN_PACE, default 30 here); once all are served the game
#     exits, and the capture finalises: the raw capture is decoded into the store and
#     deleted;
#   - the store holds the same rows as the Linux program's `replay` of the session file
#     (compared as rows.sh does), and no raw capture is left behind.
# The stand-in driver is removed from the prefix at the end, so later checks see none.
# Usage: capture_matches_linux.sh WINDOWS_EXE GAME_STANDIN_EXE WPCAP_DLL LINUX_PROGRAM SIMULATOR WORK_DIR
set -euo pipefail
exe=$1 game=$2 dll=$3 linux=$4 simulate=$5 work=$6
here="$(cd "$(dirname "$0")/../.." && pwd)"
wine="$here/scripts/wine-run.sh"
rm -rf "$work" && mkdir -p "$work"
run_day=$(date -u +%F)
export OSTVALD_STANDIN_PACE="${OSTVALD_STANDIN_PACE:-30}"
# Wine has a wpcap.dll of its own (over the host's libpcap, whose reads ignore the time-out)
# and loads it in place of any file of that name unless told to load the file's own code.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=};wpcap=n"

# shellcheck source=rows.sh
source "$(dirname "$0")/rows.sh"
status=0

npcap_dir="$("$wine" winepath.exe -u 'C:\windows\system32' | tr -d '\r')/Npcap"
capture_pid="" game_pid=""
cleanup() {
  exec 7>&- 2>/dev/null || true
  for pid in $game_pid $capture_pid; do kill "$pid" 2>/dev/null || true; done
  rm -f "$npcap_dir/wpcap.dll"
  rmdir "$npcap_dir" 2>/dev/null || true
}
trap cleanup EXIT
mkdir -p "$npcap_dir"
cp "$dll" "$npcap_dir/wpcap.dll"

# Waits for a line in a file while a process lives; fails after `limit` seconds.
wait_for() {  # file pattern pid limit
  local end=$((SECONDS + $4))
  while [ $SECONDS -lt "$end" ]; do
    grep -q "$2" "$1" 2>/dev/null && return 0
    kill -0 "$3" 2>/dev/null || { grep -q "$2" "$1" 2>/dev/null; return; }
    sleep 0.2
  done
  return 1
}

"$simulate" -out "$work/session.pcap" -seed 11 -players 12 -minutes 6 >/dev/null
"$linux" replay -in "$work/session.pcap" -out "$work/linux/sessions/latest.jsonl" -uid 7001 >"$work/linux.out"

out=$("$wine" "$exe" status 2>&1) || true
if grep -q '"npcap": "ready"' <<<"$out" && grep -q '"adapterReady": true' <<<"$out"; then
  echo "PASS capture: status finds the driver in System32\\Npcap and the default-route adapter among its devices ($(grep -o '"adapter": "[^"]*"' <<<"$out"))"
else
  echo "FAIL capture: status with the stand-in driver: $out"
  exit 1
fi

export OSTVALD_STANDIN_PCAP
OSTVALD_STANDIN_PCAP=$("$wine" winepath.exe -w "$work/session.pcap" | tr -d '\r')
mkdir -p "$work/windows"
"$wine" "$exe" capture -uid 7001 -out "$work/windows/sessions/latest.jsonl" -raw-dir "$work/windows/raw" \
  >"$work/capture.log" 2>&1 &
capture_pid=$!
if ! wait_for "$work/capture.log" 'Ready — Open Ostvald now' "$capture_pid" 90; then
  echo "FAIL capture: the capture did not become ready:"
  cat "$work/capture.log"
  exit 1
fi

# The game runs until its standard input closes: this script holds the only writer (fd 7).
mkfifo "$work/game.in"
exec 7<>"$work/game.in"
"$wine" "$game" <"$work/game.in" >/dev/null 2>&1 7>&- &
game_pid=$!
if ! wait_for "$work/capture.log" 'Ostvald detected' "$capture_pid" 60; then
  echo "FAIL capture: the game was not detected:"
  cat "$work/capture.log"
  exit 1
fi
# The session's six simulated minutes at the driver's pace, and a minute to spare.
end=$((SECONDS + 360 / ${OSTVALD_STANDIN_PACE%.*} + 60))
while [ ! -f "$work/session.pcap.served" ] && [ $SECONDS -lt $end ] && kill -0 "$capture_pid" 2>/dev/null; do sleep 0.5; done
if [ ! -f "$work/session.pcap.served" ]; then
  echo "FAIL capture: the driver did not serve the whole session:"
  cat "$work/capture.log"
  exit 1
fi
exec 7>&-  # the game exits
capture_rc=0
for _ in $(seq 1 600); do kill -0 "$capture_pid" 2>/dev/null || break; sleep 0.2; done
wait "$capture_pid" || capture_rc=$?
capture_pid=""
wait "$game_pid" 2>/dev/null || true
game_pid=""

raw_left=$(find "$work/windows/raw" -type f 2>/dev/null | wc -l)
if [ "$capture_rc" -eq 0 ] && grep -q 'Ostvald exited — finalizing local capture' "$work/capture.log" &&
  grep -q 'Sensitive raw capture deleted after local decoding' "$work/capture.log" && [ "$raw_left" -eq 0 ]; then
  echo "PASS capture: the game's exit ended the capture, which was decoded and its raw file deleted ($(cat "$work/session.pcap.served"))"
else
  echo "FAIL capture: exit status $capture_rc, $raw_left raw files left; its output:"
  cat "$work/capture.log"
  status=1
fi
compare capture "$work/linux/observer.db" "$work/windows/observer.db"
exit $status
