#!/usr/bin/env bash
# The main job on a bundled example: builds the programs, makes a small synthetic capture
# of game-like traffic and prints its TCP conversations with their rebuilt streams.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTVALD_BUILD_TESTS=OFF \
  -DOSTVALD_BUILD_BENCH=ON >/dev/null
ninja -C build/release ostvald-observer ostvald-conversations gen_capture >/dev/null
mkdir -p out
build/release/bench/gen_capture out/example.pcap 1 7 >/dev/null
echo "example capture: out/example.pcap"
build/release/ostvald-conversations out/example.pcap | head -n 25
