#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address + undefined sanitizers) and runs each for
# FUZZ_SECONDS (default 20) on its seed corpus, FUZZ_JOBS targets at a time (default: one
# per core; each run is single-threaded). Any crash fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-20}
jobs=${FUZZ_JOBS:-$(nproc)}
[ -d fuzz ] && ls fuzz/*_fuzz.cpp >/dev/null 2>&1 || { echo "fuzz: no targets"; exit 0; }
bash scripts/fuzz-build.sh

run_one() {  # name: one short run; its log is shown when it fails
  local name=$1 corpus=build/fuzz/corpus-$1 seeds=fuzz/seeds/${1%_fuzz}
  mkdir -p "$corpus"
  [ -d "$seeds" ] || seeds=
  echo "fuzz: $name for ${seconds}s"
  if ! build/fuzz/fuzz/$name -max_total_time="$seconds" -print_final_stats=0 "$corpus" $seeds 2>build/fuzz/$name.log; then
    tail -40 build/fuzz/$name.log
    echo "fuzz: $name failed (log: build/fuzz/$name.log)"
    return 1
  fi
}
export -f run_one
export seconds
ls fuzz/*_fuzz.cpp | xargs -n1 basename | sed 's/\.cpp$//' | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} \
  || { echo "fuzz: a target failed"; exit 1; }
echo "fuzz: all targets ran without a crash"
