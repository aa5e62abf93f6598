#!/usr/bin/env bash
# Status read on a store holding a season (2 000 players, 8 000 current formations, 200 000
# observations, a year of VS days and donation weeks, every other board filled), and the
# march log at its largest scan cap.
#
#   bench/storage_status_bench.sh [PLAYERS] [OBSERVATIONS]
#
# BM_StatusRead is the read on an open store; BM_StatusUnitOfWork adds the open (with its
# opening sequence) and the close, which is what one status poll costs.
set -euo pipefail
cd "$(dirname "$0")/.."
players=${1:-2000}
observations=${2:-200000}
bash bench/build_bench.sh 2 storage_status_bench
bin=build/bench/bench/storage_status_bench

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/time -f "built in %e s" $bin build "$work/season.db" "$players" "$observations"
echo "store: $(du -m "$work/season.db" | cut -f1) MB"
OSTVALD_STATUS_DB="$work/season.db" $bin --benchmark_min_time=2
