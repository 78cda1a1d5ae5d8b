#!/usr/bin/env bash
# Korvane's benchmark.  Builds a Release korvane and the synthetic lock file
# generator in their own build directory, then measures, in one run:
#   1. the real 4 MB lock file site3/PDOXUSRS.LCK against cat of the same file;
#   2. synthetic lock files of 1x, 4x and 16x size (31,250 to 500,000 lock
#      entries over 250 to 4,000 tables): time and peak memory;
#   3. the JSON report (--json) against the text report on the 16x file:
#      time and peak memory of both, in the same hyperfine run;
#   4. 20,000 group locks over the tables of a directory of 10 and of 2,000
#      .DB files whose names differ in case from the table names.
# Whole-process times are hyperfine medians; peak memory is the median
# maximum resident set size of five runs under /usr/bin/time.
#
# Usage: bench/run.sh [FIGURES]
#   FIGURES  file that receives the figures as NAME=VALUE lines, for
#            bench/check.sh (default: bench-figures.txt in the build directory)
# Environment:
#   KORVANE_BENCH_BUILD  build directory (default: build-bench in the source tree)
#   KORVANE_REALDATA     directory holding site3/PDOXUSRS.LCK
#                        (default: ../shared/realdata beside the source tree)
# Needs cmake, a C++17 compiler, hyperfine and GNU time (Debian: apt-get
# install cmake g++ hyperfine time).
# The figures file is sourced: its names are assigned there.
# shellcheck disable=SC2154
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=${KORVANE_BENCH_BUILD:-$src/build-bench}
realdata=${KORVANE_REALDATA:-$src/../shared/realdata}
figures=${1:-$build/bench-figures.txt}

for tool in cmake hyperfine /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is needed" >&2; exit 2; }
done

echo "==> building korvane and korvane_benchgen (Release) in $build" >&2
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORVANE_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target korvane korvane_benchgen >/dev/null
korvane=$build/korvane
gen=$build/korvane_benchgen

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
: > "$figures.tmp"

# Median of a hyperfine CSV row (the columns after the command are fixed:
# mean, stddev, median, user, system, min, max), in milliseconds.
medians() { awk -F, 'NR > 1 { printf "%.4f\n", $(NF-4) * 1000 }' "$1"; }
figure() { echo "$1=$2" >> "$figures.tmp"; }
# Median peak resident set size in KiB of five runs of a command.
peak_rss() {
  for _ in 1 2 3 4 5; do /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1; done | sort -n | sed -n 3p
}

# 1. The real lock file against cat.  Korvane opens its input for reading
# and writing, so it reads a copy.
site3=$realdata/site3/PDOXUSRS.LCK
if [ -f "$site3" ]; then
  mkdir -p "$work/site3"
  cp "$site3" "$work/site3/PDOXUSRS.LCK"
  chmod u+w "$work/site3/PDOXUSRS.LCK"
  lck=$work/site3/PDOXUSRS.LCK
  echo "==> site3/PDOXUSRS.LCK ($(stat -c %s "$lck") bytes): korvane against cat" >&2
  hyperfine -N --style basic -w 20 -r 300 --export-csv "$work/site3.csv" \
    "'$korvane' '$lck'" "cat '$lck'" >&2
  { read -r k; read -r c; } < <(medians "$work/site3.csv")
  figure site3_korvane_ms "$k"
  figure site3_cat_ms "$c"
else
  echo "==> $site3 not found: the comparison with cat is skipped" >&2
fi

# 2. Synthetic lock files of 1x, 4x and 16x size, 125 entries a table.
per_table=125
for scale in 1 4 16; do
  "$gen" entries "$work/x$scale" $((250 * scale)) $per_table
done
export KORVANE_DRIVES="N=$work/x1/net"
echo "==> synthetic lock files of 1x, 4x and 16x size" >&2
hyperfine -N --style basic -w 3 -m 10 --export-csv "$work/synthetic.csv" \
  "'$korvane' '$work/x1/pdox'" "'$korvane' '$work/x4/pdox'" "'$korvane' '$work/x16/pdox'" >&2
{ read -r t1; read -r t4; read -r t16; } < <(medians "$work/synthetic.csv")
for scale in 1 4 16; do
  figure "x${scale}_entries" $((250 * scale * per_table))
  figure "x${scale}_bytes" "$(stat -c %s "$work/x$scale/pdox/PDOXUSRS.LCK")"
  figure "x${scale}_rss_kb" "$(peak_rss "$korvane" "$work/x$scale/pdox")"
done
figure x1_ms "$t1"
figure x4_ms "$t4"
figure x16_ms "$t16"

# 3. The JSON report against the text report of the same build, on the 16x file.
echo "==> the 16x synthetic lock file: --json against the text report" >&2
hyperfine -N --style basic -w 3 -m 10 --export-csv "$work/json.csv" \
  "'$korvane' '$work/x16/pdox'" "'$korvane' --json '$work/x16/pdox'" >&2
{ read -r jt; read -r jj; } < <(medians "$work/json.csv")
figure x16_text_ms "$jt"
figure x16_json_ms "$jj"
figure x16_text_rss_kb "$(peak_rss "$korvane" "$work/x16/pdox")"
figure x16_json_rss_kb "$(peak_rss "$korvane" --json "$work/x16/pdox")"
# The document must be whole: one JSON object that ends the run complete.
tail -c 100 < <("$korvane" --json "$work/x16/pdox") | grep -q '"complete":true,"status":0,"error":null}$' || {
  echo "bench: the JSON document of the 16x file is not complete" >&2
  exit 1
}
figure x16_json_bytes "$("$korvane" --json "$work/x16/pdox" | wc -c)"
figure x16_text_bytes "$("$korvane" "$work/x16/pdox" | wc -c)"

# 4. 20,000 group locks over 10 and over 2,000 table files.
locks=20000
"$gen" groups "$work/g10" 10 $locks
"$gen" groups "$work/g2000" 2000 $locks
echo "==> $locks group locks over 10 and over 2,000 table files" >&2
hyperfine -N --style basic -w 3 -m 10 --export-csv "$work/groups.csv" \
  "'$korvane' '$work/g10/pdox'" "'$korvane' '$work/g2000/pdox'" >&2
{ read -r g10; read -r g2000; } < <(medians "$work/groups.csv")
figure group_locks $locks
figure g10_ms "$g10"
figure g2000_ms "$g2000"
# Every group lock must have found its table file, whatever the case.
missed=$("$korvane" "$work/g2000/pdox" | grep -c 'not available' || true)
if [ "$missed" != 0 ]; then
  echo "bench: $missed group locks did not find their table file" >&2
  exit 1
fi

mv "$figures.tmp" "$figures"

# The summary.
# shellcheck disable=SC1090
. "$figures"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo
echo "Korvane benchmark, $(date -u +%Y-%m-%d), $(nproc) cores, $(uname -sr)"
if [ -n "${site3_korvane_ms:-}" ]; then
  printf '%-52s %10s ms\n' "site3 PDOXUSRS.LCK (4 MB), korvane" "$site3_korvane_ms"
  printf '%-52s %10s ms   korvane/cat %s (target <= 1.5)\n' "site3 PDOXUSRS.LCK (4 MB), cat" "$site3_cat_ms" \
    "$(ratio "$site3_korvane_ms" "$site3_cat_ms")"
fi
for scale in 1 4 16; do
  t=x${scale}_ms n=x${scale}_entries bytes=x${scale}_bytes rss=x${scale}_rss_kb
  printf '%-52s %10s ms   peak RSS %s KiB\n' "synthetic ${scale}x (${!n} entries, ${!bytes} bytes)" "${!t}" "${!rss}"
done
printf '%-52s %10s      (target <= 18 for 16x the entries)\n' "time 16x / 1x" "$(ratio "$x16_ms" "$x1_ms")"
printf '%-52s %10s KiB  (target within 1024)\n' "peak RSS 16x - 1x" "$((x16_rss_kb - x1_rss_kb))"
printf '%-52s %10s ms   peak RSS %s KiB, %s bytes out\n' "16x, text report" "$x16_text_ms" "$x16_text_rss_kb" \
  "$x16_text_bytes"
printf '%-52s %10s ms   peak RSS %s KiB, %s bytes out\n' "16x, --json" "$x16_json_ms" "$x16_json_rss_kb" \
  "$x16_json_bytes"
printf '%-52s %10s      (target <= 1.5)\n' "time --json / text, 16x" "$(ratio "$x16_json_ms" "$x16_text_ms")"
printf '%-52s %10s KiB  (target within 1024)\n' "peak RSS --json - text, 16x" "$((x16_json_rss_kb - x16_text_rss_kb))"
per10=$(awk -v t="$g10_ms" -v n="$group_locks" 'BEGIN { printf "%.2f", t * 1000 / n }')
per2000=$(awk -v t="$g2000_ms" -v n="$group_locks" 'BEGIN { printf "%.2f", t * 1000 / n }')
printf '%-52s %10s us a lock (%s ms)\n' "$group_locks group locks, 10 table files" "$per10" "$g10_ms"
printf '%-52s %10s us a lock (%s ms)   ratio %s (target <= 1.5)\n' "$group_locks group locks, 2,000 table files" \
  "$per2000" "$g2000_ms" "$(ratio "$g2000_ms" "$g10_ms")"
echo "figures: $figures"
