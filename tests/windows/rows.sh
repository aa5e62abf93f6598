# Database rows as text, for comparing the stores two programs filled (sourced by the checks
# under tests/windows). The wall-clock time of a run differs between any two runs: the
# columns that hold only that are left out, and times of the run's days written inside
# values (the decoder's timestamps, the boards' updatedAt) are replaced by one mark.
# The caller sets `work` (where the dumps go) and `status` (set to 1 on a difference), and
# `run_day` (the day the run started, UTC).

# Every row of every table, as text, in a fixed order; wall-clock columns left out.
dump() {
  local db=$1
  local tables
  tables=$(sqlite3 "$db" "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'
                         AND name NOT IN ($EXCLUDED_TABLES) ORDER BY name")
  for t in $tables; do
    local cols
    # Column names quoted as identifiers ("name"): quote() would make them string literals,
    # and every row would read as the list of names.
    cols=$(sqlite3 "$db" "SELECT group_concat('\"' || replace(name, '\"', '\"\"') || '\"', ', ')
                          FROM (SELECT name FROM pragma_table_info('$t') WHERE name NOT IN ($EXCLUDED_COLUMNS) ORDER BY cid)")
    [ -n "$cols" ] || continue
    echo "== $t"
    sqlite3 "$db" "SELECT $cols FROM \"$t\" ORDER BY $cols"
  done | without_run_times | without_export_place
}

# The mark that the export file and the store agree names the file where this run put it (in
# the system's own spelling) and its size, which holds the run's times; the number of
# observations it agreed on is compared.
without_export_place() {
  sed -E 's/^export_in_sync\|.*\|-?[0-9]+\|([0-9]+)$/export_in_sync|<export file>|\1/'
}

# RFC 3339 UTC times of the days the run took place, with any number of fraction digits
# (Windows keeps 100-nanosecond steps, Linux nanoseconds).
without_run_times() {
  local days="$run_day|$(date -u +%F)"
  sed -E "s/($days)T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]+)?Z/<run time>/g"
}
# status_changes counts writes, not data: an import commits whenever its decoding thread
# has nothing ready, and each commit notes the export file, so the count follows how the
# two threads met (197 to 202 in six runs of one sanitizer build).
EXCLUDED_TABLES="${EXCLUDED_TABLES:-'status_changes'}"
EXCLUDED_COLUMNS="${EXCLUDED_COLUMNS:-'imported_at', 'created_at', 'updated_at', 'saved_at', 'recorded_at', 'started_at', 'last_seen_at', 'first_seen_at'}"

compare() {  # name linux-db windows-db
  dump "$2" >"$work/$1.linux.txt"
  dump "$3" >"$work/$1.windows.txt"
  local rows
  rows=$(grep -vc '^== ' "$work/$1.linux.txt" || true)
  if [ "$rows" -lt 10 ]; then
    echo "FAIL $1: the Linux database holds only $rows rows"
    status=1
  elif diff -u "$work/$1.linux.txt" "$work/$1.windows.txt" >"$work/$1.diff"; then
    echo "PASS $1: the same $rows rows"
  else
    echo "FAIL $1: the databases differ (first lines of $work/$1.diff):"
    head -20 "$work/$1.diff"
    status=1
  fi
}
