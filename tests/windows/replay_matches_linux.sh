#!/usr/bin/env bash
# The Windows program under Wine against the Linux program on the same simulated session:
# `replay` must fill a database with the same rows, and `import-jsonl` of the session's
# JSONL too (rows compared as rows.sh does). The simulated session's own times lie months
# back, so they are compared as they are.
# Usage: replay_matches_linux.sh WINDOWS_EXE LINUX_PROGRAM SIMULATOR WORK_DIR
set -euo pipefail
exe=$1 linux=$2 simulate=$3 work=$4
here="$(cd "$(dirname "$0")/../.." && pwd)"
wine="$here/scripts/wine-run.sh"
rm -rf "$work" && mkdir -p "$work"
run_day=$(date -u +%F)

"$simulate" -out "$work/session.pcap" -seed 11 -players 12 -minutes 6 >/dev/null
"$linux" replay -in "$work/session.pcap" -out "$work/linux/sessions/latest.jsonl" -uid 7001 >"$work/linux.out"
# The Windows program reads and writes through Wine's Z: drive (the whole Linux tree).
"$wine" "$exe" replay -in "$work/session.pcap" -out "$work/windows/sessions/latest.jsonl" -uid 7001 \
  >"$work/windows.out"
"$linux" import-jsonl -in "$work/linux/sessions/latest.jsonl" -data-dir "$work/linux-import" -uid 7001 >/dev/null
"$wine" "$exe" import-jsonl -in "$work/linux/sessions/latest.jsonl" -data-dir "$work/windows-import" -uid 7001 >/dev/null

# shellcheck source=rows.sh
source "$(dirname "$0")/rows.sh"

status=0
compare replay "$work/linux/observer.db" "$work/windows/observer.db"
compare import-jsonl "$work/linux-import/observer.db" "$work/windows-import/observer.db"
without_run_times <"$work/linux/sessions/latest.jsonl" >"$work/session.linux.jsonl"
without_run_times <"$work/windows/sessions/latest.jsonl" >"$work/session.windows.jsonl"
if ! diff -q "$work/session.linux.jsonl" "$work/session.windows.jsonl" >/dev/null; then
  echo "FAIL replay: the session JSONL files differ"
  status=1
else
  echo "PASS replay: the same session JSONL"
fi
exit $status
