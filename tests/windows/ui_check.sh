#!/usr/bin/env bash
# The companion (`ui`, the default sub-command) of the Windows program under Wine, reached
# from Linux over 127.0.0.1 as a browser on the same PC reaches it:
#   - it starts, listens on 127.0.0.1 and prints its address (no browser: QUORVAN_NO_BROWSER);
#   - the page answers with its token and the security headers, /api/status answers with the
#     token and refuses without it, a foreign Host is refused;
#   - a second start finds the first through the instance lock and brings it to the user (no
#     desktop for the question, so it opens the running one: here, prints its address) and
#     exits at once, leaving the first serving;
#   - Close App (POST /api/close) ends the first, which clears its lock.
# Usage: ui_check.sh WINDOWS_EXE WORK_DIR
set -uo pipefail
exe=$1 work=$2
here="$(cd "$(dirname "$0")/../.." && pwd)"
wine="$here/scripts/wine-run.sh"
rm -rf "$work" && mkdir -p "$work/data"
status=0
pass() { echo "PASS ui: $*"; }
fail() { echo "FAIL ui: $*"; status=1; }

export QUORVAN_DATA_DIR="$work/data" QUORVAN_NO_BROWSER=1 QUORVAN_API_ORIGIN=http://127.0.0.1:9
OSTVALD_WINE_TIMEOUT=120 "$wine" "$exe" >"$work/first.log" 2>&1 &
first=$!
trap 'kill "$first" 2>/dev/null' EXIT
url=
for _ in $(seq 1 300); do
  url=$(grep -o 'Open http://127\.0\.0\.1:[0-9]*/' "$work/first.log" | head -1 | cut -c6-)
  [ -n "$url" ] || ! kill -0 "$first" 2>/dev/null && break
  sleep 0.2
done
if [ -z "$url" ]; then
  fail "the companion printed no address:"
  cat "$work/first.log"
  exit 1
fi

page=$(curl -s -D "$work/page.headers" "$url")
token=$(grep -o 'name="quorvan-token" content="[0-9a-f]\{48\}"' <<<"$page" | grep -o '[0-9a-f]\{48\}')
if [ -n "$token" ] && grep -q '^HTTP/1.1 200' "$work/page.headers" && grep -qi '^X-Frame-Options: DENY' "$work/page.headers" &&
  grep -q '<title>QUORVAN Companion</title>' <<<"$page"; then
  pass "the page answers at $url with its session token and the security headers"
else
  fail "the page at $url: $(head -1 "$work/page.headers")"
fi
status_json=$(curl -s -H "X-QUORVAN-Token: $token" "${url}api/status")
refused=$(curl -s -o /dev/null -w '%{http_code}' -X POST "${url}api/close")
foreign=$(curl -s -o /dev/null -w '%{http_code}' -H 'Host: example.invalid' "$url")
if grep -q '"platform":"windows"' <<<"$status_json" && grep -q '"captureLibrary":"Npcap"' <<<"$status_json" &&
  grep -q '"loggedIn":false' <<<"$status_json" && [ "$refused" = 403 ] && [ "$foreign" = 403 ]; then
  pass "/api/status answers (platform windows, Npcap), a request without the token and a foreign Host get 403"
else
  fail "/api/status: ${status_json:0:300}; without the token $refused, foreign Host $foreign"
fi

# (Into a file: programs of the prefix that the message box starts keep a pipe open.)
second_rc=0
OSTVALD_WINE_TIMEOUT=60 "$wine" "$exe" ui >"$work/second.log" 2>&1 || second_rc=$?
second=$(tr -d '\r' <"$work/second.log")
if [ "$second_rc" -eq 0 ] && grep -qx "Open $url" <<<"$second" && kill -0 "$first" 2>/dev/null &&
  [ "$(curl -s -o /dev/null -w '%{http_code}' "$url")" = 200 ]; then
  pass "a second start finds the first and opens it (exit status 0); the first still serves"
else
  fail "second start (exit status $second_rc): $second"
fi

closed=$(curl -s -X POST -H "X-QUORVAN-Token: $token" -H "Origin: ${url%/}" "${url}api/close")
for _ in $(seq 1 150); do kill -0 "$first" 2>/dev/null || break; sleep 0.2; done
first_rc=0
if kill -0 "$first" 2>/dev/null; then
  fail "Close App did not end the companion (answer: $closed)"
else
  wait "$first" || first_rc=$?
  if [ "$first_rc" -eq 0 ] && ! grep -q '"pid": *[1-9]' "$work/data/companion-instance.json" 2>/dev/null; then
    pass "Close App ends the companion (exit status 0) and clears its lock"
  else
    fail "after Close App: exit status $first_rc, lock $(cat "$work/data/companion-instance.json" 2>/dev/null)"
    cat "$work/first.log"
  fi
fi
exit $status
