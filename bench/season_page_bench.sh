#!/usr/bin/env bash
# The companion page in Chromium on a season store (2 000 players, 8 000 current formations,
# 200 000 observations and a year of boards by default, as bench/status_http_bench.sh builds
# it): navigation to a drawn dashboard, for a freshly started companion and a warm one, each
# view drawn, the status document's size and the page's JavaScript heap.
#
#   bench/season_page_bench.sh [PLAYERS] [OBSERVATIONS]
#
# OSTVALD_SEASON_DB=FILE reuses a season store built before (it is built into the temp folder
# and kept there otherwise, as building it takes a few minutes).
set -euo pipefail
cd "$(dirname "$0")/.."
players=${1:-2000}
observations=${2:-200000}
bash bench/build_bench.sh "${OSTVALD_JOBS:-1}" storage_status_bench serve_season_store
db=${OSTVALD_SEASON_DB:-${TMPDIR:-/tmp}/ostvald-season-$players-$observations.db}
if [ ! -f "$db" ]; then
  build/bench/bench/storage_status_bench build "$db" "$players" "$observations"
fi
echo "store: $db, $(du -m "$db" | cut -f1) MB, $players players, $observations observations"
# playwright-core as the browser tests pin it, installed into the build folder.
node_dir=build/bench/browser-node
mkdir -p "$node_dir"
if ! cmp -s tests/browser/package-lock.json "$node_dir/package-lock.json" || [ ! -d "$node_dir/node_modules/playwright-core" ]; then
  cp tests/browser/package.json tests/browser/package-lock.json "$node_dir/"
  (cd "$node_dir" && npm ci --no-audit --no-fund --loglevel=error)
fi
PLAYWRIGHT_DIR="$PWD/$node_dir" node bench/season_page_bench.mjs build/bench/bench/serve_season_store "$db"
