#!/usr/bin/env bash
# Throughput of the offline capture pipeline (read the file, Parse, Conversations, Client and
# Reassemble of every conversation) on a large synthetic capture, against two references
# timed in the same run: `cat file > /dev/null` (the read limit) and
# `tshark -r file -q -z conv,tcp` (what a user would reach for). Reports MB/s, peak memory
# and both ratios. The generated files are deleted at the end.
#
#   bash bench/pcap_throughput.sh [SIZE_MB]        (default 520)
#   TSHARK_SLICE_MB=100 bash bench/pcap_throughput.sh
#       times tshark, and the driver again, on a smaller capture of the same mix when a
#       full tshark pass takes too long; the tshark ratio is then taken on that slice.
set -euo pipefail
cd "$(dirname "$0")/.."
size_mb=${1:-520}
slice_mb=${TSHARK_SLICE_MB:-}
runs=${RUNS:-5}
tshark_runs=${TSHARK_RUNS:-2}
build=build/bench

for tool in hyperfine tshark /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "pcap_throughput: $tool is not installed (scripts/install-deps.sh)" >&2; exit 1; }
done
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTVALD_BUILD_BENCH=ON -DOSTVALD_BUILD_TESTS=OFF >/dev/null
ninja -C "$build" -j2 gen_capture pcap_driver >/dev/null
gen=$build/bench/gen_capture
driver=$build/bench/pcap_driver

data=$(mktemp -d "${TMPDIR:-/tmp}/pcap-bench.XXXXXX")
trap 'rm -rf "$data"' EXIT
file=$data/capture.pcap
"$gen" "$file" "$size_mb" 7
tshark_file=$file
if [ -n "$slice_mb" ]; then
  tshark_file=$data/slice.pcap
  "$gen" "$tshark_file" "$slice_mb" 7
fi
"$driver" "$file"

# mean wall seconds, and mean CPU seconds (user + system), of the named command in a
# hyperfine CSV export; on a shared machine the CPU times are the steadier comparison
mean() { awk -F, -v n="$2" 'NR > 1 && $1 == n { print $2 }' "$1"; }
cpu() { awk -F, -v n="$2" 'NR > 1 && $1 == n { print $5 + $6 }' "$1"; }
peak_kb() { /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ { print $2 }'; }

hyperfine --style basic --warmup 1 --runs "$runs" --export-csv "$data/fast.csv" \
  -n cat "cat '$file' > /dev/null" \
  -n driver "'$driver' '$file' > /dev/null"
tshark_cmds=(-n tshark "tshark -r '$tshark_file' -q -z conv,tcp > /dev/null 2>&1")
[ -n "$slice_mb" ] && tshark_cmds+=(-n driver-slice "'$driver' '$tshark_file' > /dev/null")
hyperfine --style basic --runs "$tshark_runs" --export-csv "$data/tshark.csv" "${tshark_cmds[@]}"

bytes=$(stat -c %s "$file")
t_cat=$(mean "$data/fast.csv" cat)
t_driver=$(mean "$data/fast.csv" driver)
t_tshark=$(mean "$data/tshark.csv" tshark)
c_driver=$(cpu "$data/fast.csv" driver)
c_tshark=$(cpu "$data/tshark.csv" tshark)
if [ -n "$slice_mb" ]; then
  c_driver=$(cpu "$data/tshark.csv" driver-slice)
  t_driver_same=$(mean "$data/tshark.csv" driver-slice)
  tshark_bytes=$(stat -c %s "$tshark_file")
else
  t_driver_same=$t_driver
  tshark_bytes=$bytes
fi
rss_driver=$(peak_kb "$driver" "$file")
rss_tshark=$(peak_kb tshark -r "$tshark_file" -q -z conv,tcp)

awk -v b="$bytes" -v tb="$tshark_bytes" -v tc="$t_cat" -v td="$t_driver" -v tds="$t_driver_same" \
    -v tt="$t_tshark" -v rd="$rss_driver" -v rt="$rss_tshark" -v cd="$c_driver" -v ct="$c_tshark" 'BEGIN {
  mb = b / 1e6; tmb = tb / 1e6
  printf "\ncapture: %.1f MB%s\n", mb, (tb != b ? sprintf(" (tshark timed on a %.1f MB capture of the same mix)", tmb) : "")
  printf "cat:     %7.3f s  %8.0f MB/s\n", tc, mb / tc
  printf "driver:  %7.3f s  %8.0f MB/s  peak RSS %.0f MB = %.2f x file size\n", td, mb / td, rd * 1024 / 1e6, rd * 1024 / b
  printf "tshark:  %7.3f s  %8.1f MB/s  peak RSS %.0f MB\n", tt, tmb / tt, rt * 1024 / 1e6
  printf "driver / cat time:    %.1f x (read limit)\n", td / tc
  printf "tshark / driver time: %.1f x faster (target >= 20)\n", tt / tds
  printf "tshark / driver CPU:  %.1f x (user + system: %.3f s against %.3f s)\n", ct / cd, ct, cd
  printf "peak memory / file:   %.2f (target <= 1.3)\n", rd * 1024 / b
}'
