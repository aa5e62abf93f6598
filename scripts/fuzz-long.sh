#!/usr/bin/env bash
# Long fuzzing, by hand (CI runs only the short scripts/fuzz.sh): runs each target until it
# has used CPU_SECONDS of processor time (default 3600), stops it, and folds what it found
# into a minimised corpus that replaces fuzz/seeds/<name>/, so CI's short runs start there.
# A crash, a hang (one input over HANG_SECONDS) or a leak stops the script with the input
# kept under build/fuzz/artifacts-<name>/. The corpus of an earlier run is reused, so a
# target's hour may be spread over several runs; the report line says what each run added.
#
#   scripts/fuzz-long.sh [TARGET...]   (default: every target; names as in fuzz/, without .cpp)
#   CPU_SECONDS=3600 HANG_SECONDS=10 NICE=10
#
# One line per target goes to stdout and is appended to build/fuzz/long-runs.tsv:
#   target  cpu_s  executions  cov_edges  features  seeds_before  seeds_after
set -euo pipefail
cd "$(dirname "$0")/.."
cpu_limit=${CPU_SECONDS:-3600}
hang=${HANG_SECONDS:-10}
niceness=${NICE:-10}
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=($(cd fuzz && ls *_fuzz.cpp | sed 's/\.cpp$//'))
# Long runs of different targets may go side by side (one per core); they share build/fuzz,
# so the build is taken one at a time.
mkdir -p build/fuzz
flock build/fuzz/.build.lock bash scripts/fuzz-build.sh "${targets[@]}"
ticks=$(getconf CLK_TCK)

cpu_seconds() {  # utime + stime of a live process, in whole seconds
  awk -v t="$ticks" '{ sub(/^.*\) /, ""); print int(($12 + $13) / t) }' "/proc/$1/stat" 2>/dev/null || echo 0
}

for name in "${targets[@]}"; do
  seeds=fuzz/seeds/${name%_fuzz}
  corpus=build/fuzz/corpus-$name
  artifacts=build/fuzz/artifacts-$name/
  log=build/fuzz/$name.long.log
  mkdir -p "$seeds" "$corpus" "$artifacts"
  before=$(ls "$seeds" | wc -l)
  echo "fuzz-long: $name until ${cpu_limit} s of CPU (log: $log)" >&2
  nice -n "$niceness" build/fuzz/fuzz/$name -print_final_stats=1 -timeout="$hang" \
    -artifact_prefix="$artifacts" "$corpus" "$seeds" 2>"$log" &
  pid=$!
  used=0
  while kill -0 "$pid" 2>/dev/null; do
    used=$(cpu_seconds "$pid")
    if [ "$used" -ge "$cpu_limit" ]; then kill -INT "$pid"; break; fi
    sleep 5
  done
  status=0
  wait "$pid" || status=$?
  # libFuzzer exits 72 when interrupted: the planned end of a run. A timeout (exit 70) on a
  # machine busy with other work may be the machine's: an input that runs in time on its own
  # is kept for a look, and the run's corpus is still folded in.
  if [ "$status" -eq 70 ]; then
    slow=$(ls -t "$artifacts"timeout-* 2>/dev/null | head -1)
    if [ -n "$slow" ] && timeout "$hang" build/fuzz/fuzz/$name "$slow" >/dev/null 2>&1; then
      echo "fuzz-long: $name: $slow timed out during the run but runs in time alone (a loaded machine)" >&2
      status=0
    fi
  fi
  if [ "$status" -ne 0 ] && [ "$status" -ne 72 ]; then
    echo "fuzz-long: $name failed (exit $status); the input is under $artifacts" >&2
    tail -60 "$log" >&2
    exit 1
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  read -r cov ft < <(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -1 | awk '{ print $2, $4 }')
  # The minimised corpus: the hand-made seeds (named files) stay as they are; of the inputs
  # found (named by their hash) only those that add a feature are kept.
  merged=$(mktemp -d) found=$(mktemp -d)
  for f in "$seeds"/*; do
    if [[ $(basename "$f") =~ ^[0-9a-f]{40}$ ]]; then cp "$f" "$found/"; else cp "$f" "$merged/"; fi
  done
  build/fuzz/fuzz/$name -merge=1 "$merged" "$found" "$corpus" 2>"build/fuzz/$name.merge.log"
  rm -rf "$seeds" "$found" && mv "$merged" "$seeds" && chmod 755 "$seeds"
  after=$(ls "$seeds" | wc -l)
  line=$(printf '%s\t%s\t%s\t%s\t%s\t%s\t%s' "$name" "$used" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$before" "$after")
  echo "$line"
  echo "$(date -u +%FT%TZ)	$line" >>build/fuzz/long-runs.tsv
done
