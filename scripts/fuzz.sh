#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address + undefined sanitizers) and runs each for
# FUZZ_SECONDS (default 20) on its seed corpus. Any crash fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-20}
[ -d fuzz ] && ls fuzz/*_fuzz.cpp >/dev/null 2>&1 || { echo "fuzz: no targets"; exit 0; }
# The module libraries get coverage instrumentation too, or the fuzzer would only see the
# few lines of each target and wander blind through the decoders.
# GCC 12's <expected> is only offered to compilers announcing C++20 concepts in full
# (__cpp_concepts 202002); clang 16 implements them but still announces 201907, so the
# macro is raised by hand. Clang 14, Debian's default, lacks the features and cannot build.
CC=clang-16 CXX=clang++-16 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -D__cpp_concepts=202002L -Wno-builtin-macro-redefined" \
  -DOSTVALD_BUILD_TESTS=OFF -DOSTVALD_BUILD_FUZZ=ON >/dev/null
ninja -C build/fuzz $(cd fuzz && ls *_fuzz.cpp | sed 's/\.cpp$//')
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
