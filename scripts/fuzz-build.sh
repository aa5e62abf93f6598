#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, address + undefined sanitizers) into build/fuzz.
#   scripts/fuzz-build.sh [TARGET...]   (default: every fuzz/*_fuzz.cpp)
set -euo pipefail
cd "$(dirname "$0")/.."
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=($(cd fuzz && ls *_fuzz.cpp | sed 's/\.cpp$//'))
# The module libraries get coverage instrumentation too, or the fuzzer would only see the
# few lines of each target and wander blind through the decoders.
# GCC 12's <expected> is only offered to compilers announcing C++20 concepts in full
# (__cpp_concepts 202002); clang 16 implements them but still announces 201907, so the
# macro is raised by hand. Clang 14, Debian's default, lacks the features and cannot build.
CC=clang-16 CXX=clang++-16 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -D__cpp_concepts=202002L -Wno-builtin-macro-redefined" \
  -DOSTVALD_BUILD_TESTS=OFF -DOSTVALD_BUILD_FUZZ=ON -DOSTVALD_UNITY=ON >/dev/null
ninja -C build/fuzz "${targets[@]}"
