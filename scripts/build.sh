#!/usr/bin/env bash
# Builds the program (release, no sanitizers) into build/release.
# Usage: scripts/build.sh [extra cmake -D options]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh build
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTVALD_BUILD_TESTS=OFF "$@" >/dev/null
ninja -C build/release ostvald-observer
