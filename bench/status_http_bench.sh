#!/usr/bin/env bash
# "/api/status" through real HTTP with five clients polling at once, on the season store of
# storage_status_bench (2 000 players, 8 000 current formations, 200 000 observations by
# default, a year of boards).
#
#   bench/status_http_bench.sh [PLAYERS] [OBSERVATIONS] [SECONDS] [IMPORT_PER_SECOND]
#
# The polls run idle, then again while IMPORT_PER_SECOND (default 200) new sightings a second
# are imported into the same store. The light clients send back the account data version of
# their last answer, as the page does.
set -euo pipefail
cd "$(dirname "$0")/.."
players=${1:-2000}
observations=${2:-200000}
seconds=${3:-20}
import_rate=${4:-200}
bash bench/build_bench.sh 1 storage_status_bench status_http_bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build/bench/bench/storage_status_bench build "$work/season.db" "$players" "$observations"
echo "store: $(du -m "$work/season.db" | cut -f1) MB, $observations observations"
build/bench/bench/status_http_bench "$work/season.db" "$seconds" 5 "$import_rate"
