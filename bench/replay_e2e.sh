#!/usr/bin/env bash
# Replay end to end on a large simulated session (default about 1.1 GB of capture, hours of
# play): `ostvald-observer replay` into a fresh data folder, import included, against two
# references timed in the same run on the same file: `cat file > /dev/null` (the read
# limit) and `tshark -r file -q -z conv,tcp`. Reports wall and CPU time, peak memory against
# the file size, observation lines per second, and a breakdown of where the time goes
# (bench/replay_stages_bench.cpp). The generated files are deleted at the end.
#
#   bash bench/replay_e2e.sh [SIZE_MB]       (default 1100)
#   RUNS=3 TSHARK_RUNS=2 bash bench/replay_e2e.sh 1100
#   OUT_PARENT=/dev/shm bash bench/replay_e2e.sh      (the replay's data folder on tmpfs)
#
# OUT_PARENT on tmpfs shows what the store's disk writes (its log, checkpoints and the export
# file) cost against a data folder on disk.
set -euo pipefail
cd "$(dirname "$0")/.."
size_mb=${1:-1100}
runs=${RUNS:-1}
tshark_runs=${TSHARK_RUNS:-1}
build=build/bench

for tool in hyperfine tshark /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "replay_e2e: $tool is not installed (scripts/install-deps.sh)" >&2; exit 1; }
done
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTVALD_BUILD_BENCH=ON -DOSTVALD_BUILD_TESTS=OFF >/dev/null
ninja -C "$build" -j2 ostvald-observer ostvald-simulate replay_stages_bench >/dev/null
observer=$build/ostvald-observer
simulate=$build/ostvald-simulate
stages=$build/bench/replay_stages_bench

data=$(mktemp -d "${TMPDIR:-/var/tmp}/replay-bench.XXXXXX")
trap 'rm -rf "$data"' EXIT
file=$data/session.pcap
out_parent=${OUT_PARENT:-$data}
out=$(mktemp -d "$out_parent/replay-out.XXXXXX")
trap 'rm -rf "$data" "$out"' EXIT
echo "simulating a ${size_mb} MB session..."
/usr/bin/time -f "simulator: %e s, peak RSS %M KB" \
  "$simulate" -out "$file" -expect "$data/expect.json" -seed 42 -players 400 -own-share 20 -size-mb "$size_mb" -tls 20
# Peak memory is taken in the timed runs themselves (the last run's figure is reported).
replay_cmd="/usr/bin/time -f %M -o '$data/replay.rss' '$observer' replay -in '$file' -out '$out/data/sessions/latest.jsonl' -uid 7001 > /dev/null"
tshark_cmd="/usr/bin/time -f %M -o '$data/tshark.rss' tshark -r '$file' -q -z conv,tcp > /dev/null 2>&1"

mean() { awk -F, -v n="$2" 'NR > 1 && $1 == n { print $2 }' "$1"; }
cpu() { awk -F, -v n="$2" 'NR > 1 && $1 == n { print $5 + $6 }' "$1"; }

hyperfine --style basic --warmup 1 --runs 3 --export-csv "$data/cat.csv" -n cat "cat '$file' > /dev/null"
hyperfine --style basic --runs "$runs" --export-csv "$data/replay.csv" --prepare "rm -rf '$out/data'" -n replay "$replay_cmd"
lines=$(wc -l < "$out/data/sessions/latest.jsonl")
# What the replay leaves under the data root, against the capture's size.
footprint=$(du -sb "$out/data" | cut -f1)
echo "data root after the replay:"; du -sh "$out/data"/* | sed 's/^/  /'
rm -rf "$out/data"
hyperfine --style basic --runs "$tshark_runs" --export-csv "$data/tshark.csv" -n tshark "$tshark_cmd"
rss_replay=$(tail -n 1 "$data/replay.rss")
rss_tshark=$(tail -n 1 "$data/tshark.rss")

echo
echo "where the time goes (one pass of each stage):"
"$stages" "$file" "$data/stages"
rm -rf "$data/stages"

bytes=$(stat -c %s "$file")
awk -v b="$bytes" -v tc="$(mean "$data/cat.csv" cat)" -v tr="$(mean "$data/replay.csv" replay)" \
    -v tt="$(mean "$data/tshark.csv" tshark)" -v cr="$(cpu "$data/replay.csv" replay)" \
    -v ct="$(cpu "$data/tshark.csv" tshark)" -v fp="$footprint" -v rr="$rss_replay" -v rt="$rss_tshark" -v lines="$lines" 'BEGIN {
  mb = b / 1e6
  printf "\ncapture: %.1f MB, %d observation lines\n", mb, lines
  printf "cat:     %8.3f s  %8.0f MB/s\n", tc, mb / tc
  printf "replay:  %8.3f s  %8.0f MB/s  CPU %.3f s  peak RSS %.0f MB = %.2f x file size  %.0f lines/s\n",
         tr, mb / tr, cr, rr * 1024 / 1e6, rr * 1024 / b, lines / tr
  printf "tshark:  %8.3f s  %8.1f MB/s  CPU %.3f s  peak RSS %.0f MB\n", tt, mb / tt, ct, rt * 1024 / 1e6
  printf "replay / cat time:     %.1f x\n", tr / tc
  printf "tshark / replay time:  %.2f x (target > 1)\n", tt / tr
  printf "tshark / replay CPU:   %.2f x\n", ct / cr
  printf "peak memory / file:    %.2f (target <= 1.5)\n", rr * 1024 / b
  printf "data root / file:      %.2f (%.0f MB)\n", fp / b, fp / 1e6
}'
