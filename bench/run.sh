#!/usr/bin/env bash
# Korvane's benchmark.  Builds a Release korvane and the synthetic lock file
# generator in their own build directory, then measures, in one run:
#   1. the real 4 MB lock file site3/PDOXUSRS.LCK against cat of the same file;
#   2. synthetic lock files of 1x, 4x and 16x size (31,250 to 500,000 lock
#      entries over 250 to 4,000 tables): time and peak memory;
#   3. the JSON report (--json) against the text report on the 16x file:
#      time and peak memory of both, in the same hyperfine run;
#   4. 20,000 group locks over 10 tables in a directory of 10 and of 2,000
#      .DB files whose names differ in case from the table names;
#   5. site3 with a cold page cache against cat; the 16x file against the
#      build of commit c36df08; 1,000 group locks whose table files are
#      missing against 1,000 whose files are there; the highest peak memory
#      over every synthetic file, the 80 MB one included; under Wine, the
#      report to NUL against to a file.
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

# bench/run.sh --evict FILE: drops FILE from the page cache (hyperfine's
# --prepare step of the cold-cache runs).
if [ "${1:-}" = --evict ]; then exec dd if="$2" iflag=nocache count=0 status=none; fi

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

# 4. 20,000 group locks over the same 10 tables, in a directory of 10 table
# files and in one of 2,000: what a big directory costs a lock.  (Each
# table's header is read once a run, so the number of tables locked is kept
# the same on both sides.)
locks=20000
"$gen" groups "$work/g10" 10 $locks
"$gen" groups "$work/g2000" 10 $locks 2000
echo "==> $locks group locks over 10 tables, among 10 and among 2,000 table files" >&2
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

# ---- Read window, text output and table-header targets ---------------------
# Each function measures one comparison and appends its figures.

# Drops a file from the page cache (GNU dd: count=0 with nocache drops the
# whole file); fails when the cache cannot be dropped.
evict() { dd if="$1" iflag=nocache count=0 status=none; }
evictable() {
  command -v fincore >/dev/null || return 1
  # Pages not yet written back cannot be dropped: a fresh copy is synced first.
  sync "$1"
  cat "$1" >/dev/null
  evict "$1" 2>/dev/null || return 1
  [ "$(fincore -n -o PAGES "$1" | tr -d ' ')" = 0 ]
}

# T1 cold: site3 against cat with the file dropped from the page cache
# before every run of both.
bench_site3_cold() {
  [ -n "${lck:-}" ] || return 0
  if ! evictable "$lck"; then
    echo "==> the page cache cannot be dropped here: the cold-cache comparison is skipped" >&2
    return 0
  fi
  echo "==> site3/PDOXUSRS.LCK, cold cache: korvane against cat" >&2
  hyperfine -N --style basic -w 3 -r 41 --prepare "$0 --evict '$lck'" --export-csv "$work/site3-cold.csv" \
    "'$korvane' '$lck'" "cat '$lck'" >&2
  { read -r k; read -r c; } < <(medians "$work/site3-cold.csv")
  figure site3_cold_korvane_ms "$k"
  figure site3_cold_cat_ms "$c"
}

# T4: the 16x file against the build of c36df08, built beside this one.
bench_before_build() {
  local before=$work/before
  if ! git -C "$src" cat-file -e c36df08^{commit} 2>/dev/null; then
    echo "==> commit c36df08 not found: the comparison with it is skipped" >&2
    return 0
  fi
  echo "==> building c36df08 (Release) in $before" >&2
  mkdir -p "$before/src"
  git -C "$src" archive c36df08 | tar -x -C "$before/src"
  cmake -S "$before/src" -B "$before/build" -DCMAKE_BUILD_TYPE=Release -DKORVANE_TESTS=OFF >/dev/null
  cmake --build "$before/build" -j"$(nproc)" --target korvane >/dev/null
  echo "==> synthetic 16x: this build against c36df08" >&2
  hyperfine -N --style basic -w 3 -r 31 --export-csv "$work/before.csv" \
    "'$korvane' '$work/x16/pdox'" "'$before/build/korvane' '$work/x16/pdox'" >&2
  { read -r now; read -r then; } < <(medians "$work/before.csv")
  figure x16_now_ms "$now"
  figure x16_before_ms "$then"
}

# T5: 1,000 group locks whose table files are missing, among 2,000 table
# files, against 1,000 whose files are there.
bench_missing_tables() {
  local n=1000
  "$gen" groups "$work/gfound" 2000 $n
  "$gen" groups "$work/gmiss" 2000 $n
  # The locks name T00000 to T00999: their files get other names.
  for f in "$work"/gmiss/pdox/t00[0-9][0-9][0-9].db; do mv "$f" "${f%/t*}/u${f##*/t}"; done
  local missed
  missed=$("$korvane" "$work/gmiss/pdox" | grep -c 'not available' || true)
  [ "$missed" = $n ] || { echo "bench: $missed of $n group locks missed their table file" >&2; exit 1; }
  echo "==> $n group locks among 2,000 table files: files missing against files there" >&2
  hyperfine -N --style basic -w 3 -r 31 --export-csv "$work/missing.csv" \
    "'$korvane' '$work/gmiss/pdox'" "'$korvane' '$work/gfound/pdox'" >&2
  { read -r miss; read -r found; } < <(medians "$work/missing.csv")
  figure missing_locks $n
  figure gmiss_ms "$miss"
  figure gfound_ms "$found"
}

# T6: the highest peak resident set size over every file benchgen made
# here, its two largest included.
bench_peak_memory() {
  "$gen" entries "$work/x192" 6000 1000
  "$gen" entries "$work/x154" 4800 1000
  local worst=0 worst_file= d kb
  for d in x1 x4 x16 x154 x192 g10 g2000 gfound gmiss; do
    [ -d "$work/$d/pdox" ] || continue
    # The 80 MB file is damaged on purpose: its run ends with status 2.
    kb=$(for _ in 1 2 3 4 5; do { /usr/bin/time -f %M "$korvane" "$work/$d/pdox" 2>&1 >/dev/null || true; } |
      tail -n 1; done | sort -n | tail -n 1)
    echo "    peak RSS $d ($(stat -c %s "$work/$d/pdox/PDOXUSRS.LCK") bytes): $kb KiB" >&2
    if [ "$kb" -gt "$worst" ]; then worst=$kb worst_file=$d; fi
  done
  figure peak_max_kb "$worst"
  figure peak_max_file "$worst_file"
}

# Under Wine: korvane.exe's report to NUL against to a file, both through
# cmd's redirection; needs the Windows build of .ci/steps/30-windows.sh.
bench_wine() {
  local exe=$src/build-win/korvane.exe
  if [ ! -f "$exe" ] || ! command -v wine >/dev/null; then
    echo "==> no build-win/korvane.exe or no Wine: the Wine comparison is skipped" >&2
    return 0
  fi
  echo "==> under Wine, synthetic 4x: report to NUL against to a file" >&2
  # hyperfine -N splits its commands as a shell would: each backslash of
  # the Windows paths is written twice.
  local w="Z:${work//\//\\\\}" e="Z:${exe//\//\\\\}"
  WINEPREFIX=$src/build-win/wineprefix WINEDEBUG=-all DISPLAY= WINEDLLOVERRIDES="winedbg.exe,winemenubuilder.exe=d" \
    hyperfine -N --style basic -w 2 -r 31 --export-csv "$work/wine.csv" \
    "wine cmd /c $e -q $w\\\\x4\\\\pdox > NUL" "wine cmd /c $e -q $w\\\\x4\\\\pdox > $w\\\\wine-out.txt" >&2
  { read -r nul; read -r file; } < <(medians "$work/wine.csv")
  figure wine_nul_ms "$nul"
  figure wine_file_ms "$file"
}

bench_site3_cold
bench_before_build
bench_missing_tables
bench_peak_memory
bench_wine

mv "$figures.tmp" "$figures"

# The summary.
# shellcheck disable=SC1090
. "$figures"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo
echo "Korvane benchmark, $(date -u +%Y-%m-%d), $(nproc) cores, $(uname -sr)"
if [ -n "${site3_korvane_ms:-}" ]; then
  printf '%-52s %10s ms\n' "site3 PDOXUSRS.LCK (4 MB), korvane" "$site3_korvane_ms"
  printf '%-52s %10s ms   korvane/cat %s (target <= 1.2)\n' "site3 PDOXUSRS.LCK (4 MB), cat" "$site3_cat_ms" \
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
