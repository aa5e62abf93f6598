#!/usr/bin/env bash
# Builds benchmark programs into build/bench (a Release build without the tests), after the
# Debian packages they need: what every bench/*.sh on build/bench does first.
#
#   bench/build_bench.sh JOBS TARGET...
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${1:?usage: build_bench.sh JOBS TARGET...}
shift
bash scripts/install-deps.sh
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTVALD_BUILD_TESTS=OFF \
  -DOSTVALD_BUILD_BENCH=ON >/dev/null
ninja -C build/bench -j"$jobs" "$@" >/dev/null
