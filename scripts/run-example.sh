#!/usr/bin/env bash
# The main job on a bundled example: builds the program and the session simulator,
# simulates a 20-minute officer session (login, marches and rallies of the own alliance and
# of others, the officer's board screens, mails, TLS side traffic), replays the capture into
# the data folder out/example-data and shows what landed in its database: observations,
# formations and the alliance boards.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTVALD_BUILD_TESTS=OFF >/dev/null
ninja -C build/release ostvald-observer ostvald-simulate >/dev/null

mkdir -p out
rm -rf out/example-data
build/release/ostvald-simulate -out out/example-session.pcap -seed 7 -players 20 -minutes 20
echo "simulated session capture: out/example-session.pcap ($(stat -c %s out/example-session.pcap) bytes)"
echo "replay result:"
build/release/ostvald-observer replay -in out/example-session.pcap \
  -out out/example-data/sessions/latest.jsonl -uid 7001
echo
echo "database: out/example-data/observer.db"
if command -v sqlite3 >/dev/null; then
  sqlite3 -header -column out/example-data/observer.db \
    "SELECT (SELECT count(*) FROM observations) AS observations,
            (SELECT count(*) FROM formations) AS formations,
            (SELECT count(*) FROM current_formations) AS current_formations,
            (SELECT count(*) FROM players) AS players;"
  echo
  echo "alliance boards the officer's screens filled:"
  sqlite3 -header -column out/example-data/observer.db \
    "SELECT (SELECT count(*) FROM member_list_rows) AS members,
            (SELECT count(DISTINCT day) FROM vs_day_rows) AS vs_days,
            (SELECT count(*) FROM desert_participants) AS desert,
            (SELECT count(*) FROM canyon_participants) AS canyon,
            (SELECT count(*) FROM initiator_virus) AS initiator_virus,
            (SELECT group_concat(kind, ' ') FROM bookkeeping_blobs) AS other_boards;"
  echo
  echo "strongest current formations:"
  sqlite3 -header -column out/example-data/observer.db \
    "SELECT p.name AS player, c.squad_slot AS squad, c.power
       FROM current_formations c JOIN players p ON p.uid = c.owner_uid
      ORDER BY c.power DESC LIMIT 5;"
fi
