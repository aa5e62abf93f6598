#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs the tests
# (unit and e2e labels; browser tests join when the page exists), then runs each fuzz
# target for a short, fixed time on its seed corpus. The Windows build's tests run under Wine
# in between (scripts/test-windows.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOSTVALD_SANITIZE=ON >/dev/null
ninja -C build/test -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build/test && ctest --output-on-failure -j "$jobs")
# The Windows program and its unit tests, cross-built and run under Wine.
bash scripts/test-windows.sh build/test
bash scripts/fuzz.sh
