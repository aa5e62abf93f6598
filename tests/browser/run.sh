#!/usr/bin/env bash
# Runs the companion page's browser tests: installs playwright-core, pinned in package.json
# and package-lock.json, into the build folder, then runs node's test runner over the
# *.test.mjs files here with Debian's chromium. Screenshots go to BUILD/browser-screenshots.
# Usage: tests/browser/run.sh BUILD_DIR   (ctest passes the program paths in the environment)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)"
export CHROMIUM="${CHROMIUM:-/usr/bin/chromium}"
if [ ! -x "$CHROMIUM" ]; then
  echo "SKIP: $CHROMIUM is missing (scripts/install-deps.sh installs chromium)"
  exit 77
fi
node_dir="$build/browser-node"
mkdir -p "$node_dir"
if ! cmp -s "$here/package-lock.json" "$node_dir/package-lock.json" || [ ! -d "$node_dir/node_modules/playwright-core" ]; then
  cp "$here/package.json" "$here/package-lock.json" "$node_dir/"
  (cd "$node_dir" && npm ci --no-audit --no-fund --loglevel=error)
fi
export PLAYWRIGHT_DIR="$node_dir"
export SHOT_DIR="$build/browser-screenshots"
export PAGE_HTML="$here/../../src/web/page.html"
exec node --test --test-concurrency=1 "$here"/companion.test.mjs "$here"/views.test.mjs
