#!/usr/bin/env bash
# Korvane's benchmark.  Builds a Release korvane and the synthetic lock file
# generator in their own build directory, then measures, in one run:
#   1. the real 4 MB lock file site3/PDOXUSRS.LCK against cat of the same file;
#   2. synthetic lock files of 1x, 4x and 16x size (31,250 to 500,000 lock
#      entries over 250 to 4,000 tables): the 4x and 16x against the 1x, and
#      the peak memory of each;
#   3. the JSON report (--json) against the text report on the 16x file:
#      time and peak memory of both;
#   4. 20,000 group locks over 10 tables in a directory of 10 and of 2,000
#      .DB files whose names differ in case from the table names;
#   5. site3 with a cold page cache against cat; the 16x file against the
#      build of commit c36df08; 1,000 group locks whose table files are
#      missing against 1,000 whose files are there; the highest peak memory
#      over every synthetic file, the 80 MB one included; under Wine, the
#      report to NUL against to a file;
#   6. the 16x file's text report against the build of the commit before
#      the walk by directory handles (KORVANE_BENCH_BASE, default b6064fc);
#   7. the scan (bench/scan.sh): --scan against find -exec cat on 20,000
#      and 80,000 directories, its peak memory, and the scan against the
#      build of 6;
#   8. every other input of 1 to 5 against the build of 6: site3, the 1x
#      and 4x files, the 16x file's JSON, both group-lock cases, and the
#      peak memory of the largest file;
#   9. the peak memory of the 64 MB file (4,800 tables of 1,000 entries)
#      against the 1x file's, and the instructions of one site3 report
#      inside main() and whole (bench/instructions.sh, with valgrind),
#      beside KORVANE_BENCH_REFERENCE's;
#  10. the list of locks (bench/locks.sh): --locks of the 64 MB file, its
#      peak memory and time against the release build beside the source
#      tree (KORVANE_BENCH_BASELINE of bench/locks.sh), and the repeated
#      modes' memory.
# Every comparison of times runs its two commands in interleaved pairs,
# A B A B ... (bench/pairs.py: 31 pairs or more, after a few not counted, on
# one processor), and gives the median of the per-pair ratios A / B with
# their 10th and 90th percentiles, beside each command's median wall time;
# so the machine's load, which moves between pairs, moves both sides of a
# ratio alike.  Peak memory is the median maximum resident set size of five
# runs under /usr/bin/time.
#
# Usage: bench/run.sh [FIGURES]
#   FIGURES  file that receives the figures as NAME=VALUE lines, for
#            bench/check.sh (default: bench-figures.txt in the build directory)
# Environment:
#   KORVANE_BENCH_BUILD  build directory (default: build-bench in the source tree)
#   KORVANE_REALDATA     directory holding site3/PDOXUSRS.LCK
#                        (default: ../shared/realdata beside the source tree)
#   KORVANE_BENCH_CPU    the processor the pairs run on (default: the one
#                        most idle just before them; none: not pinned)
#   KORVANE_BENCH_JOBS   parallel build jobs (default: 2)
#   KORVANE_BENCH_BASE   the commit the text report and the scan are
#                        compared with (default: b6064fc)
#   KORVANE_BENCH_REFERENCE  another build's korvane whose instructions are
#                        counted beside this one's (e.g. a Release build of
#                        1.1.0; default: none)
# Needs cmake, a C++17 compiler, Python 3 and GNU time (Debian: apt-get
# install cmake g++ python3 time).
# The figures file is sourced: its names are assigned there.
# shellcheck disable=SC2154
set -euo pipefail

# bench/run.sh --evict FILE: drops FILE from the page cache (the
# --prepare step of the cold-cache runs).
if [ "${1:-}" = --evict ]; then exec dd if="$2" iflag=nocache count=0 status=none; fi

src=$(cd "$(dirname "$0")/.." && pwd)
build=${KORVANE_BENCH_BUILD:-$src/build-bench}
realdata=${KORVANE_REALDATA:-$src/../shared/realdata}
figures=${1:-$build/bench-figures.txt}

. "$src/bench/common.sh"
bench_build python3 /usr/bin/time

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
: > "$figures.tmp"

figure() { echo "$1=$2" >> "$figures.tmp"; }
# pairs NAME [OPTIONS] 'COMMAND A' 'COMMAND B': the interleaved pairs of the
# two commands; their figures NAME_a_ms, NAME_b_ms, NAME_ratio, NAME_p10,
# NAME_p90 and NAME_pairs.
pairs() { python3 "$src/bench/pairs.py" "$@" >> "$figures.tmp"; }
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
  pairs site3 -w 20 -n 301 "'$korvane' '$lck'" "cat '$lck'"
else
  echo "==> $site3 not found: the comparison with cat is skipped" >&2
fi

# 2. Synthetic lock files of 1x, 4x and 16x size, 125 entries a table.
per_table=125
for scale in 1 4 16; do
  "$gen" entries "$work/x$scale" $((250 * scale)) $per_table
done
export KORVANE_DRIVES="N=$work/x1/net"
echo "==> synthetic lock files of 1x, 4x and 16x size: the 4x and the 16x against the 1x" >&2
pairs scale4 "'$korvane' '$work/x4/pdox'" "'$korvane' '$work/x1/pdox'"
pairs scale16 "'$korvane' '$work/x16/pdox'" "'$korvane' '$work/x1/pdox'"
for scale in 1 4 16; do
  figure "x${scale}_entries" $((250 * scale * per_table))
  figure "x${scale}_bytes" "$(stat -c %s "$work/x$scale/pdox/PDOXUSRS.LCK")"
  figure "x${scale}_rss_kb" "$(peak_rss "$korvane" "$work/x$scale/pdox")"
done

# 3. The JSON report against the text report of the same build, on the 16x file.
echo "==> the 16x synthetic lock file: --json against the text report" >&2
pairs json "'$korvane' --json '$work/x16/pdox'" "'$korvane' '$work/x16/pdox'"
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
pairs groups "'$korvane' '$work/g2000/pdox'" "'$korvane' '$work/g10/pdox'"
figure group_locks $locks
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
  pairs site3_cold -n 61 --prepare "'$0' --evict '$lck'" "'$korvane' '$lck'" "cat '$lck'"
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
  cmake --build "$before/build" -j"${KORVANE_BENCH_JOBS:-2}" --target korvane >/dev/null
  echo "==> synthetic 16x: this build against c36df08" >&2
  pairs before "'$korvane' '$work/x16/pdox'" "'$before/build/korvane' '$work/x16/pdox'"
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
  pairs missing "'$korvane' '$work/gmiss/pdox'" "'$korvane' '$work/gfound/pdox'"
  figure missing_locks $n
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
  # The 64 MB file (4,800 tables of 1,000 entries) alone, against the 1x
  # file's: the block walk's memory stays flat in the file's size.
  figure x154_bytes "$(stat -c %s "$work/x154/pdox/PDOXUSRS.LCK")"
  figure x154_rss_kb "$(peak_rss "$korvane" "$work/x154/pdox")"
}

# T9: the instructions of one site3 report inside main() and whole
# (bench/instructions.sh), beside KORVANE_BENCH_REFERENCE's when it is set.
bench_instructions() {
  KORVANE_BENCH_BUILD=$build KORVANE_REALDATA=$realdata "$src/bench/instructions.sh" "$figures.tmp" >/dev/null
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
  # The pairs' commands are split as a shell would split them: each
  # backslash of the Windows paths is written twice.
  local w="Z:${work//\//\\\\}" e="Z:${exe//\//\\\\}"
  WINEPREFIX=$src/build-win/wineprefix WINEDEBUG=-all DISPLAY= WINEDLLOVERRIDES="winedbg.exe,winemenubuilder.exe=d" \
    pairs wine -w 2 "wine cmd /c $e -q $w\\\\x4\\\\pdox > NUL" "wine cmd /c $e -q $w\\\\x4\\\\pdox > $w\\\\wine-out.txt"
}

# 6: the 16x file's text report against the build of KORVANE_BENCH_BASE,
# built beside this one; 7: the scan, against the same build.
bench_branch_point() {
  local commit=${KORVANE_BENCH_BASE:-b6064fc} base=$work/base
  if ! git -C "$src" cat-file -e "$commit^{commit}" 2>/dev/null; then
    echo "==> commit $commit not found: the comparison with it is skipped" >&2
    return 0
  fi
  echo "==> building $commit (Release) in $base" >&2
  mkdir -p "$base/src"
  git -C "$src" archive "$commit" | tar -x -C "$base/src"
  cmake -S "$base/src" -B "$base/build" -DCMAKE_BUILD_TYPE=Release -DKORVANE_TESTS=OFF >/dev/null
  cmake --build "$base/build" -j"${KORVANE_BENCH_JOBS:-2}" --target korvane >/dev/null
  echo "==> synthetic 16x, text report: this build against $commit" >&2
  pairs base16 "'$korvane' '$work/x16/pdox'" "'$base/build/korvane' '$work/x16/pdox'"
  figure base_commit "$commit"
  baseline=$base/build/korvane
}
bench_scan() {
  KORVANE_BENCH_BUILD=$build KORVANE_BENCH_BASELINE=${baseline:-} "$src/bench/scan.sh" "$figures.tmp"
}
bench_locks() {
  KORVANE_BENCH_BUILD=$build "$src/bench/locks.sh" "$figures.tmp"
}

# 8: no regression: the figures above that are not against the build of
# KORVANE_BENCH_BASE, each now against that build on the same input.
bench_regressions() {
  [ -n "${baseline:-}" ] || return 0
  local old=$baseline
  echo "==> every other input: this build against ${base_commit:-the base}" >&2
  if [ -n "${lck:-}" ]; then pairs reg_site3 -n 101 "'$korvane' '$lck'" "'$old' '$lck'"; fi
  pairs reg_x1 "'$korvane' '$work/x1/pdox'" "'$old' '$work/x1/pdox'"
  pairs reg_x4 "'$korvane' '$work/x4/pdox'" "'$old' '$work/x4/pdox'"
  pairs reg_json "'$korvane' --json '$work/x16/pdox'" "'$old' --json '$work/x16/pdox'"
  pairs reg_groups "'$korvane' '$work/g2000/pdox'" "'$old' '$work/g2000/pdox'"
  pairs reg_missing "'$korvane' '$work/gmiss/pdox'" "'$old' '$work/gmiss/pdox'"
  local kb
  kb=$(for _ in 1 2 3 4 5; do { /usr/bin/time -f %M "$old" "$work/x192/pdox" 2>&1 >/dev/null || true; } |
    tail -n 1; done | sort -n | tail -n 1)
  figure base_peak_x192_kb "$kb"
}

bench_site3_cold
bench_before_build
bench_branch_point
bench_scan
bench_missing_tables
bench_peak_memory
bench_regressions
bench_instructions
bench_locks
bench_wine

mv "$figures.tmp" "$figures"

# The summary.
# shellcheck disable=SC1090
. "$figures"
# One comparison: its label, its figures' name, its target.
summary() {
  local a=${2}_a_ms b=${2}_b_ms r=${2}_ratio p10=${2}_p10 p90=${2}_p90 n=${2}_pairs
  [ -n "${!r:-}" ] || return 0
  printf '%-56s %9.2f / %-9.2f ms  %6.3f (p10-p90 %.3f-%.3f, %s pairs)%s\n' "$1" "${!a}" "${!b}" "${!r}" \
    "${!p10}" "${!p90}" "${!n}" "${3:+  target <= $3}"
}
echo
echo "Korvane benchmark, $(date -u +%Y-%m-%d), $(nproc) cores, $(uname -sr)"
echo "Medians of A and B, and of the ratio A / B over interleaved pairs:"
summary "site3 PDOXUSRS.LCK (4 MB): korvane / cat" site3 1.2
summary "site3, cold page cache: korvane / cat" site3_cold 1.3
summary "synthetic 4x / 1x (${x4_entries} / ${x1_entries} entries)" scale4
summary "synthetic 16x / 1x (${x16_entries} / ${x1_entries} entries)" scale16 18
summary "16x: --json / text" json 1.5
summary "16x: this build / c36df08" before 0.4
summary "16x text: this build / ${base_commit:-base}" base16 0.8
summary "20,000 dirs: korvane --scan / find -exec cat" scan20 1.0
summary "80,000 dirs: korvane --scan / find -exec cat" scan80 1.0
summary "20,000 dirs: --scan, this build / ${base_commit:-base}" scan_base 1.0
summary "$group_locks group locks: among 2,000 / among 10 table files" groups 1.5
summary "${missing_locks} group locks: table files missing / there" missing 1.5
summary "Wine, 4x: report to NUL / to a file" wine 1.2
summary "site3: this build / ${base_commit:-base}" reg_site3 1.0
summary "synthetic 1x: this build / ${base_commit:-base}" reg_x1 1.0
summary "synthetic 4x: this build / ${base_commit:-base}" reg_x4 1.0
summary "16x --json: this build / ${base_commit:-base}" reg_json 1.0
summary "group locks among 2,000: this build / ${base_commit:-base}" reg_groups 1.0
summary "group locks missing: this build / ${base_commit:-base}" reg_missing 1.0
for scale in 1 4 16; do
  rss=x${scale}_rss_kb bytes=x${scale}_bytes
  printf '%-56s %9s KiB (%s bytes)\n' "peak RSS, synthetic ${scale}x" "${!rss}" "${!bytes}"
done
printf '%-56s %9s KiB  (target within 1024)\n' "peak RSS 16x - 1x" "$((x16_rss_kb - x1_rss_kb))"
printf '%-56s %9s KiB  (target within 1024)\n' "peak RSS --json - text, 16x" "$((x16_json_rss_kb - x16_text_rss_kb))"
printf '%-56s %9s KiB  (%s; %s KiB in the base build; target <= 4096)\n' "peak RSS, every synthetic file" \
  "$peak_max_kb" "$peak_max_file" "${base_peak_x192_kb:-?}"
printf '%-56s %9s KiB  (%s before; target <= 8192)\n' "peak RSS, --scan of 80,000 directories" "$scan80_rss_kb" \
  "${scan80_base_rss_kb:-?}"
printf '%-56s %9s KiB  (%s bytes; target <= 4096, within 512 of 1x)\n' "peak RSS, 64 MB synthetic file" \
  "$x154_rss_kb" "$x154_bytes"
if [ -n "${instr_main:-}" ]; then
  printf '%-56s %9s      (whole process %s; reference %s / %s)\n' "instructions, one $instr_file report, in main()" \
    "$instr_main" "$instr_whole" "${instr_ref_main:-?}" "${instr_ref_whole:-?}"
fi
if [ -n "${locks_rss_kb:-}" ]; then
  printf '%-56s %9s KiB  (%s locks; %s KiB in the baseline; target <= 65536)\n' "peak RSS, --locks of the 64 MB file" \
    "$locks_rss_kb" "$locks_count" "${locks_base_rss_kb:-?}"
  printf '%-56s %9s      bytes a lock over --scan (target <= 32)\n' "--scan --watch, a lock kept" \
    "$(( (locks_scan_watch_rss_kb - locks_scan_rss_kb) * 1024 / locks_count ))"
  summary "--locks of the 64 MB file: this build / baseline" locks 1.0
fi
# What a byte of output costs --json against the text report.
printf '%-56s %9s      (%s / %s bytes)\n' "16x: --json / text, a byte of output" \
  "$(awk -v r="$json_ratio" -v j="$x16_json_bytes" -v t="$x16_text_bytes" 'BEGIN { printf "%.3f", r * t / j }')" \
  "$x16_json_bytes" "$x16_text_bytes"
echo "figures: $figures"
