#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address + undefined sanitizers) and runs each for
# FUZZ_SECONDS (default 20) on its seed corpus. Any crash fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-20}
[ -d fuzz ] && ls fuzz/*_fuzz.cpp >/dev/null 2>&1 || { echo "fuzz: no targets"; exit 0; }
bash scripts/fuzz-build.sh
for src in fuzz/*_fuzz.cpp; do
  name=$(basename "$src" .cpp)
  corpus=build/fuzz/corpus-$name
  mkdir -p "$corpus"
  seeds=fuzz/seeds/${name%_fuzz}
  echo "fuzz: $name for ${seconds}s"
  build/fuzz/fuzz/$name -max_total_time="$seconds" -print_final_stats=0 "$corpus" ${seeds:+$( [ -d "$seeds" ] && echo "$seeds")} 2>build/fuzz/$name.log \
    || { tail -40 build/fuzz/$name.log; exit 1; }
done
echo "fuzz: all targets ran without a crash"
