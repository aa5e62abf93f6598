#!/usr/bin/env bash
# The live demo: builds the program, the session simulator and the stand-in web service;
# simulates a 20-minute officer session (login, marches and rallies of the own alliance and
# of others, every board screen, mails) and replays it into the companion's data folder
# out/demo-data; starts the stand-in service, which approves the demo officer's sign-in by
# itself and knows its game UID; and starts the companion pointed at it (with a private
# Secret Service for the sign-in where there is no session bus). It prints the URL (and
# opens a browser where there is a desktop) and runs until Ctrl+C, then stops everything it
# started.
#
#   bash scripts/run-example.sh                     interactive: open the URL, walk the setup
#   bash scripts/run-example.sh --screenshot FILE   non-interactive: a headless browser walks
#                                                   the setup, saves FILE (the rally view), exits
set -euo pipefail
cd "$(dirname "$0")/.."

screenshot=""
case "${1:-}" in
  --screenshot) screenshot="$(realpath -m "${2:?--screenshot needs a file}")" ;;
  "") ;;
  *) echo "usage: bash scripts/run-example.sh [--screenshot FILE]" >&2; exit 2 ;;
esac

# Only what the demo needs: the test tools (GoogleTest, tshark, clang, the MinGW toolchain,
# Wine, ...) are the test command's; the headless browser only when it takes the picture.
if [ -n "$screenshot" ]; then
  bash scripts/install-deps.sh demo browser
else
  bash scripts/install-deps.sh demo
fi
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTVALD_BUILD_TESTS=OFF >/dev/null
ninja -C build/release ostvald-observer ostvald-simulate ostvald-standin >/dev/null

# The demo officer: the stand-in's account (alliance al-7, server 1234, tag OSV) plays the
# game as "Officer" with UID 7001, which is what the simulated session logs in with.
# (The simulator numbers servers from 1000: its -server 234 is the game's server 1234.)
uid=7001 server=1234 tag=OSV name=Officer alliance=al-7
data="$PWD/out/demo-data"
# The companion keeps an alliance's data under accounts/<first 16 bytes of SHA-256 of the
# upper-cased alliance id, in hex>.
account="$data/accounts/$(printf %s "${alliance^^}" | sha256sum | cut -c1-32)"

# Stops what the demo started, the last started first (the session bus, if the demo made one,
# after everything else).
pids=()
bus_pid=""
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  if [ -n "$bus_pid" ]; then kill -TERM "$bus_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p out
rm -rf "$data"
build/release/ostvald-simulate -out out/example-session.pcap -seed 7 -players 20 -minutes 20 \
  -uid "$uid" -name "$name" -tag "$tag" -server $((server - 1000)) -alliance "$alliance" >/dev/null
echo "simulated session: out/example-session.pcap ($(stat -c %s out/example-session.pcap) bytes)"
build/release/ostvald-observer replay -in out/example-session.pcap -out "$account/sessions/latest.jsonl" -uid "$uid"
echo

# Waits for a line of a background program's output that matches a pattern; prints its first group.
wait_for_line() {
  local file=$1 pattern=$2 pid=$3
  for _ in $(seq 1 300); do
    if line=$(grep -m1 -oE "$pattern" "$file"); then echo "${line##* }"; return 0; fi
    kill -0 "$pid" 2>/dev/null || { cat "$file" >&2; return 1; }
    sleep 0.1
  done
  echo "timed out waiting for: $pattern" >&2
  return 1
}

logs="$PWD/out/demo-logs"
mkdir -p "$logs"

# The companion keeps the signed-in device session in the Secret Service. Without a session
# bus (a server, a container, a root shell over ssh) the demo brings its own: a D-Bus daemon
# and an unlocked gnome-keyring whose files are under out/demo-keyring, never the user's
# keyring; both stop with the demo.
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  keyring="$PWD/out/demo-keyring"
  rm -rf "$keyring"
  mkdir -p "$keyring/data" "$keyring/run"
  chmod 700 "$keyring" "$keyring/run"
  { read -r bus_address; read -r bus_pid; } < <(dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1)
  export DBUS_SESSION_BUS_ADDRESS="$bus_address"
  env HOME="$keyring" XDG_DATA_HOME="$keyring/data" XDG_RUNTIME_DIR="$keyring/run" \
    gnome-keyring-daemon --foreground --unlock --components=secrets < <(printf demo) >"$logs/keyring.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 100); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true" && break
    kill -0 "${pids[-1]}" 2>/dev/null || { cat "$logs/keyring.log" >&2; exit 1; }
    sleep 0.1
  done
fi

build/release/ostvald-standin -approve-after 0 -enrolled-uid "$uid" -server "$server" -tag "$tag" -name "$name" \
  >"$logs/standin.log" 2>&1 &
pids+=($!)
origin=$(wait_for_line "$logs/standin.log" 'listening on [^ ]+' "${pids[-1]}")

no_browser=1
if [ -z "$screenshot" ] && { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; }; then no_browser=0; fi
env QUORVAN_DATA_DIR="$data" QUORVAN_API_ORIGIN="$origin" \
  $([ "$no_browser" = 1 ] && echo QUORVAN_NO_BROWSER=1) \
  build/release/ostvald-observer ui >"$logs/companion.log" 2>&1 &
pids+=($!)
# With a desktop the companion opens the browser itself and prints nothing; the URL is in its lock file.
if [ "$no_browser" = 1 ]; then
  url=$(wait_for_line "$logs/companion.log" 'Open http://[^ ]+' "${pids[-1]}")
else
  for _ in $(seq 1 100); do [ -s "$data/companion-instance.json" ] && break; sleep 0.1; done
  url=$(grep -oE 'http://127\.0\.0\.1:[0-9]+/' "$data/companion-instance.json" | head -1)
fi

echo "stand-in web service: $origin (signs in the demo officer by itself)"
echo "companion data:       $data"
echo
echo "QUORVAN Companion:    $url"
echo

if [ -n "$screenshot" ]; then
  node_dir="$PWD/build/release/browser-node"
  mkdir -p "$node_dir"
  if ! cmp -s tests/browser/package-lock.json "$node_dir/package-lock.json" || [ ! -d "$node_dir/node_modules/playwright-core" ]; then
    cp tests/browser/package.json tests/browser/package-lock.json "$node_dir/"
    (cd "$node_dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
  mkdir -p "$(dirname "$screenshot")"
  PLAYWRIGHT_DIR="$node_dir" SHOT_DIR="$(dirname "$screenshot")" node tests/browser/demo_screenshot.mjs "$url" "$screenshot"
  exit 0
fi

echo "Open the URL, walk the setup (SIGN IN is approved by the stand-in), then look at every view."
echo "Press Ctrl+C to stop the companion and the stand-in service."
wait "${pids[@]}"
