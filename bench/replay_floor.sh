#!/usr/bin/env bash
# The replay against the floor of its own schema, on record-dense simulated sessions.
#
# For each capture size: `ostvald-observer replay` into a fresh data folder (RUNS times, the
# median reported, peak memory from /usr/bin/time -v), then the floor: the rows that replay
# stored, dumped with the sqlite3 shell, loaded into a fresh file that has the same tables
# and indexes but none of the project's triggers, in one transaction, with the pragmas the
# store uses (WAL, synchronous=NORMAL), timed the same way. Prints replay time, floor time,
# their ratio, and the replay's peak memory against the capture size.
#
#   bash bench/replay_floor.sh                 (sizes 20 and 120 MB, 5 runs each)
#   RUNS=3 SEED=77 bash bench/replay_floor.sh 20 120
#   BUILD=build/release KEEP=1 bash bench/replay_floor.sh 20
#   OBSERVER=/tmp/observer-before bash bench/replay_floor.sh 20   (another build of the program)
#   NO_BUILD=1 flock /tmp/ostvald-build.lock bash bench/replay_floor.sh   (built already; the
#                                        whole run under the lock, which the build step would wait for)
#
# The program is built in a Release folder of its own (BUILD, default build/release) under
# the shared build lock when /tmp/ostvald-build.lock exists. Goals: replay <= 1.5 x floor;
# peak memory <= 1.5 x the capture from 100 MB up, <= 100 MB below.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${RUNS:-5}
seed=${SEED:-4242}
build=${BUILD:-build/release}
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(20 120)

for tool in sqlite3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "replay_floor: $tool is not installed (scripts/install-deps.sh)" >&2; exit 1; }
done

lock() { if [ -e /tmp/ostvald-build.lock ]; then flock /tmp/ostvald-build.lock "$@"; else "$@"; fi; }
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTVALD_BUILD_BENCH=ON -DOSTVALD_BUILD_TESTS=OFF >/dev/null
fi
[ -n "${NO_BUILD:-}" ] || lock nice ninja -C "$build" -j2 ostvald-observer ostvald-simulate >/dev/null
observer=${OBSERVER:-$build/ostvald-observer}
simulate=$build/ostvald-simulate

work=$(mktemp -d "${TMPDIR:-/var/tmp}/replay-floor.XXXXXX")
[ -n "${KEEP:-}" ] || trap 'rm -rf "$work"' EXIT

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# Runs a command under /usr/bin/time -v; appends "seconds peak_kb" to the file $1.
timed() {
  local into=$1; shift
  /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null 2>&1
  awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i] }
              /Maximum resident set size/ { kb = $2 } END { print s, kb }' "$work/time.txt" >>"$into"
}

echo "medians of $runs runs each (replay: ostvald-observer replay into a fresh folder; floor: sqlite3 loading its rows)"
printf '%-8s %8s %10s %10s %8s %10s %8s\n' size_MB records replay_s floor_s ratio peak_MB mem/cap
for size in "${sizes[@]}"; do
  capture=$work/session-$size.pcap
  "$simulate" -out "$capture" -seed "$seed" -size-mb "$size" >/dev/null
  bytes=$(stat -c %s "$capture")
  : >"$work/replay-$size.txt"
  : >"$work/floor-$size.txt"
  for run in $(seq "$runs"); do
    rm -rf "$work/data"
    timed "$work/replay-$size.txt" "$observer" replay -in "$capture" -out "$work/data/sessions/latest.jsonl"
  done
  db=$work/data/observer.db
  records=$(sqlite3 "$db" 'SELECT count(*) FROM observations')
  # The schema without triggers (tables first, then indexes), and the stored rows.
  sqlite3 "$db" "SELECT sql || ';' FROM sqlite_master WHERE sql IS NOT NULL AND name NOT LIKE 'sqlite_%'
                 AND type IN ('table', 'index') ORDER BY type = 'index', rowid" >"$work/schema.sql"
  sqlite3 "$db" '.dump --data-only' >"$work/rows.sql"
  { echo 'PRAGMA synchronous=NORMAL;'; echo 'BEGIN;'; grep -v -e '^BEGIN TRANSACTION;$' -e '^COMMIT;$' "$work/rows.sql"
    echo 'COMMIT;'; } >"$work/load.sql"
  for run in $(seq "$runs"); do
    rm -f "$work/floor.db" "$work/floor.db-wal" "$work/floor.db-shm"
    { echo 'PRAGMA journal_mode=WAL;'; cat "$work/schema.sql"; } | sqlite3 "$work/floor.db" >/dev/null
    timed "$work/floor-$size.txt" sh -c "sqlite3 '$work/floor.db' < '$work/load.sql'"
  done
  floor_rows=$(sqlite3 "$work/floor.db" 'SELECT count(*) FROM observations')
  [ "$floor_rows" = "$records" ] || { echo "replay_floor: the floor file holds $floor_rows observations, not $records" >&2; exit 1; }
  replay_s=$(cut -d' ' -f1 "$work/replay-$size.txt" | median)
  floor_s=$(cut -d' ' -f1 "$work/floor-$size.txt" | median)
  peak_kb=$(cut -d' ' -f2 "$work/replay-$size.txt" | median)
  awk -v size="$size" -v b="$bytes" -v rec="$records" -v r="$replay_s" -v f="$floor_s" -v kb="$peak_kb" -v runs="$runs" \
    'BEGIN { printf "%-8s %8d %10.2f %10.2f %8.2f %10.0f %8.2f\n", size, rec, r, f, r / f, kb * 1024 / 1e6,
             kb * 1024 / b }'
  echo "  replay runs (s, KB): $(tr '\n' ';' <"$work/replay-$size.txt")"
  echo "  floor runs  (s, KB): $(tr '\n' ';' <"$work/floor-$size.txt")"
  rm -f "$capture"
done
