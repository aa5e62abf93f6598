#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs the tests
# (unit, e2e and browser labels; the browser tests install playwright-core from npm into the
# build folder and drive Debian's chromium), then runs each fuzz
# target for a short, fixed time on its seed corpus. With OSTVALD_TEST_WINDOWS=1 the Windows
# build's checks run too (scripts/test-windows.sh); they are left out by default because the
# cross build from scratch costs more than the rest of this script.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOSTVALD_SANITIZE=ON >/dev/null
ninja -C build/test -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build/test && ctest --output-on-failure -j "$jobs")
if [ "${OSTVALD_TEST_WINDOWS:-0}" = 1 ]; then
  bash scripts/test-windows.sh build/test
fi
bash scripts/fuzz.sh
