#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs the tests
# (unit, e2e and browser labels; the browser tests install playwright-core from npm into the
# build folder and drive Debian's chromium), runs each fuzz target for a short, fixed time on
# its seed corpus, and then the Windows build's checks (scripts/test-windows.sh: the cross
# build, its unit tests under Wine, and the Windows program against the Linux one).
# OSTVALD_TEST_WINDOWS=0 leaves the Windows checks out, for a quick local run; CI runs them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOSTVALD_SANITIZE=ON -DOSTVALD_UNITY=ON >/dev/null
ninja -C build/test -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build/test && ctest --output-on-failure -j "$jobs")
bash scripts/fuzz.sh
if [ "${OSTVALD_TEST_WINDOWS:-1}" != 0 ]; then
  bash scripts/test-windows.sh build/test
else
  echo "test: the Windows checks are left out (OSTVALD_TEST_WINDOWS=0)"
fi
