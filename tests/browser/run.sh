#!/usr/bin/env bash
# Runs browser test files of the companion page: installs playwright-core, pinned in
# package.json and package-lock.json, into the build folder (once, under a lock, as two
# ctest entries share it), then runs node's test runner over the files named (all
# *.test.mjs here when none is) with Debian's chromium. Screenshots go to
# BUILD/browser-screenshots (or SHOT_DIR).
# Usage: tests/browser/run.sh BUILD_DIR [FILE.test.mjs...]   (ctest passes the program
# paths in the environment)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:?usage: run.sh BUILD_DIR [FILE.test.mjs...]}" && pwd)"
shift
export CHROMIUM="${CHROMIUM:-/usr/bin/chromium}"
if [ ! -x "$CHROMIUM" ]; then
  echo "SKIP: $CHROMIUM is missing (scripts/install-deps.sh installs chromium)"
  exit 77
fi
if [ -n "${OSTVALD_NEEDS_ROOT:-}" ] && { [ "$(id -u)" != 0 ] || ! command -v ip >/dev/null; }; then
  echo "SKIP: live capture needs root and the ip tool"
  exit 77
fi
node_dir="$build/browser-node"
mkdir -p "$node_dir"
(
  flock 9
  if ! cmp -s "$here/package-lock.json" "$node_dir/package-lock.json" || [ ! -d "$node_dir/node_modules/playwright-core" ]; then
    cp "$here/package.json" "$here/package-lock.json" "$node_dir/"
    (cd "$node_dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
) 9>"$node_dir.lock"
export PLAYWRIGHT_DIR="$node_dir"
export SHOT_DIR="${SHOT_DIR:-$build/browser-screenshots}"
export PAGE_HTML="$here/../../src/web/page.html"
files=()
for f in "$@"; do files+=("$here/$f"); done
[ ${#files[@]} -gt 0 ] || files=("$here"/*.test.mjs)
exec node --test --test-concurrency=1 "${files[@]}"
