#!/usr/bin/env bash
# Import rate of a 100 000-line observation JSONL (formations, realistic repeats) into the
# store, against the sqlite3 shell writing the same rows into the same tables in a single
# transaction (the engine's limit), in one run. Also compares synchronous=NORMAL with FULL
# on the first 20 000 lines.
#
#   bench/storage_import_bench.sh [LINES] [SEED]
#
# Prints one summary line per measurement and the ratios. Wall-clock figures depend on what
# else the machine runs; the CPU seconds beside them are steadier.
set -euo pipefail
cd "$(dirname "$0")/.."
lines=${1:-100000}
seed=${2:-1}
bash bench/build_bench.sh 2 storage_import_bench
bin=build/bench/bench/storage_import_bench

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
$bin generate "$work/obs.jsonl" "$lines" "$seed"
echo "input: $lines lines, $(du -m "$work/obs.jsonl" | cut -f1) MB"

# The store's import (one transaction per observation, derived rows, power peaks).
/usr/bin/time -f "%e %U %S %M" -o "$work/time.store" $bin import "$work/obs.jsonl" "$work/store.db" normal \
  | tee "$work/store.out"
read -r s_wall s_user s_sys s_rss < "$work/time.store"
added=$(sed -n 's/.*added=\([0-9]*\).*/\1/p' "$work/store.out")
echo "store import: wall ${s_wall}s cpu $(awk "BEGIN{print $s_user + $s_sys}")s peak RSS ${s_rss} KiB (whole process)"

# The same file again, as a catch-up pass meets lines already imported: nothing is new.
$bin import "$work/obs.jsonl" "$work/store.db" normal

# The fixed cost every unit of work pays on this database (the opening sequence).
$bin open "$work/store.db"
$bin open "$work/store.db"

# The same rows through the sqlite3 shell in one transaction: the dump of what the import wrote.
sqlite3 "$work/store.db" .dump > "$work/rows.sql"
obs_rows=$(sqlite3 "$work/store.db" "SELECT COUNT(*) FROM observations")
all_rows=$(grep -c '^INSERT INTO' "$work/rows.sql")
/usr/bin/time -f "%e %U %S %M" -o "$work/time.cli" sqlite3 "$work/cli.db" < "$work/rows.sql"
read -r c_wall c_user c_sys c_rss < "$work/time.cli"
echo "sqlite3 shell: $obs_rows observations ($all_rows rows) in ${c_wall}s wall, cpu $(awk "BEGIN{print $c_user + $c_sys}")s, peak RSS ${c_rss} KiB"

awk -v l="$lines" -v a="$added" -v sw="$s_wall" -v o="$obs_rows" -v cw="$c_wall" 'BEGIN {
  store_lines = l / sw; store_added = a / sw; cli = o / cw;
  printf "store: %.0f lines/s, %.0f new observations/s\n", store_lines, store_added;
  printf "sqlite3 shell: %.0f observations/s\n", cli;
  printf "ratio shell/store: %.1f (per new observation), %.1f (per line)\n", cli / store_added, cli / store_lines;
}'

# synchronous=NORMAL against FULL on the same first lines.
head -n 20000 "$work/obs.jsonl" > "$work/first.jsonl"
for sync in normal full; do
  $bin import "$work/first.jsonl" "$work/sync-$sync.db" "$sync"
done
