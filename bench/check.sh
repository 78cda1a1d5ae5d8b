#!/usr/bin/env bash
# Checks the benchmark's three targets and exits non-zero when one fails:
#   - the real 4 MB lock file: korvane's median at most 1.2 x cat's (1.3 x
#     with a cold page cache);
#   - synthetic lock files: 16x the entries in at most 18x the time, and peak
#     memory of the largest within 1 MiB of the smallest's;
#   - the JSON report on the 16x synthetic file: at most 1.5 x the text
#     report's time (same build, side by side), peak memory within
#     1 MiB of the text run's;
#   - group locks of 10 tables: among 2,000 table files at most 1.5 x among
#     10; 1,000 whose table files are missing at most 1.5 x 1,000 found;
#   - the 16x file in at most 0.4 x the time of the build of c36df08;
#   - peak memory at most 4 MiB on every synthetic file, the 64 MB one
#     (4,800 tables of 1,000 entries) on its own too, and that one's within
#     512 KiB of the 1x file's (the block walk's memory flat in the size);
#   - with valgrind, the instructions of one site3 report inside main() at
#     most the reference build's (KORVANE_BENCH_REFERENCE, bench/run.sh);
#   - under Wine, the report to NUL at most 1.2 x to a file;
#   - the 16x file's text report in at most 0.8 x the time of the build of
#     the commit before the walk by directory handles (b6064fc);
#   - korvane --scan at most 1.0 x find DIR -iname pdoxusrs.lck -exec cat
#     {} + on 20,000 and on 80,000 directories, its peak memory at 80,000
#     at most 8 MiB, and its time on 20,000 at most 1.0 x that build's;
#   - the list of locks (bench/locks.sh) on the 64 MB file: --locks at
#     most 64 MiB and at most 1.0 x the baseline's time, and a lock kept by
#     the repeated scan and by the watch of the lock file in at most 32 bytes;
#   - no regression: site3, the 1x and 4x files, the 16x file's JSON and
#     both group-lock cases at most 1.0 x that build's time, and the largest
#     file's peak memory within 256 KiB (the noise of RSS) of that build's.
# Every ratio of times is the median of the ratios of interleaved pairs of
# the two commands (A B A B ..., 31 pairs or more; bench/pairs.py), shown
# with the 10th and 90th percentiles of those ratios and each command's
# median time.  Timings are noisy, so this is not part of CI.
#
# Usage: bench/check.sh [FIGURES]
#   with FIGURES (written by bench/run.sh), checks those figures;
#   without, runs bench/run.sh first.
# The figures file is sourced: its names are assigned there.
# shellcheck disable=SC2154
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ $# -ge 1 ]; then
  figures=$1
else
  figures=$(mktemp)
  trap 'rm -f "$figures"' EXIT
  "$here/run.sh" "$figures"
fi
# shellcheck disable=SC1090
. "$figures"

failed=0
check() {  # name, value, limit, how the value was found
  if awk -v v="$2" -v l="$3" 'BEGIN { exit !(v <= l) }'; then
    printf 'ok      %-36s %8s <= %-4s  (%s)\n' "$1" "$2" "$3" "$4"
  else
    printf 'FAILED  %-36s %8s >  %-4s  (%s)\n' "$1" "$2" "$3" "$4"
    failed=1
  fi
}
# The median ratio of the pairs of figures NAME against its limit.
check_pairs() {  # name, figures' name, limit
  local a=${2}_a_ms b=${2}_b_ms r=${2}_ratio p10=${2}_p10 p90=${2}_p90 n=${2}_pairs
  check "$1" "$(printf %.3f "${!r}")" "$3" \
    "p10-p90 $(printf '%.3f-%.3f' "${!p10}" "${!p90}") of ${!n} pairs; medians $(printf '%.2f / %.2f' "${!a}" "${!b}") ms"
}

echo
if [ -n "${site3_ratio:-}" ]; then
  check_pairs "site3 korvane / cat" site3 1.2
else
  echo "skipped site3 korvane / cat: the real lock file was not found"
fi
check_pairs "synthetic time 16x / 1x" scale16 18
rss_growth=$((x16_rss_kb - x1_rss_kb))
check "synthetic peak RSS 16x - 1x (KiB)" "${rss_growth#-}" 1024 "$x16_rss_kb KiB - $x1_rss_kb KiB"
check_pairs "16x --json / text time" json 1.5
json_rss=$((x16_json_rss_kb - x16_text_rss_kb))
echo "info    16x --json / text, a byte of output:  $(awk -v r="$json_ratio" -v j="$x16_json_bytes" -v t="$x16_text_bytes" 'BEGIN { printf "%.3f", r * t / j }') ($x16_json_bytes / $x16_text_bytes bytes)"
check "16x --json - text peak RSS (KiB)" "${json_rss#-}" 1024 "$x16_json_rss_kb KiB - $x16_text_rss_kb KiB"
check_pairs "group locks 2,000 / 10 files" groups 1.5
# ---- Read window, text output and table-header targets ---------------------
check_window_targets() {
  if [ -n "${site3_cold_ratio:-}" ]; then
    check_pairs "site3 cold cache korvane / cat" site3_cold 1.3
  else
    echo "skipped site3 cold cache: no real lock file, or the page cache cannot be dropped here"
  fi
  if [ -n "${before_ratio:-}" ]; then
    check_pairs "synthetic 16x now / c36df08" before 0.4
  else
    echo "skipped synthetic 16x against c36df08: the commit was not found"
  fi
  check_pairs "group locks missing / there" missing 1.5
  check "peak RSS, every synthetic file (KiB)" "$peak_max_kb" 4096 "highest: $peak_max_file"
  check "peak RSS, 64 MB synthetic file (KiB)" "$x154_rss_kb" 4096 "$x154_bytes bytes"
  local flat=$((x154_rss_kb - x1_rss_kb))
  check "peak RSS 64 MB - 1x (KiB)" "${flat#-}" 512 "$x154_rss_kb KiB - $x1_rss_kb KiB"
  if [ -n "${instr_main:-}" ] && [ -n "${instr_ref_main:-}" ]; then
    check "site3 instructions in main() / reference" \
      "$(awk -v a="$instr_main" -v b="$instr_ref_main" 'BEGIN { printf "%.3f", a / b }')" 1.0 \
      "$instr_main / $instr_ref_main; whole process $instr_whole / ${instr_ref_whole:-?}"
  else
    echo "skipped site3 instructions: no valgrind, no site3, or no KORVANE_BENCH_REFERENCE"
  fi
  if [ -n "${wine_ratio:-}" ]; then
    check_pairs "Wine report to NUL / to a file" wine 1.2
  else
    echo "skipped Wine NUL / file: no build-win/korvane.exe or no Wine"
  fi
}
check_window_targets
# ---- The walk by directory handles and the cheaper writers ------------------
if [ -n "${base16_ratio:-}" ]; then
  check_pairs "synthetic 16x text now / $base_commit" base16 0.8
else
  echo "skipped synthetic 16x against the branch point: the commit was not found"
fi
check_pairs "scan 20,000 dirs / find -exec cat" scan20 1.0
check_pairs "scan 80,000 dirs / find -exec cat" scan80 1.0
check "scan 80,000 dirs peak RSS (KiB)" "$scan80_rss_kb" 8192 "${scan80_base_rss_kb:-?} KiB before"
if [ -n "${scan_base_ratio:-}" ]; then
  check_pairs "scan 20,000 dirs now / $base_commit" scan_base 1.0
fi
# No regression: every other input against the same build.
if [ -n "${reg_x1_ratio:-}" ]; then
  [ -z "${reg_site3_ratio:-}" ] || check_pairs "site3 now / $base_commit" reg_site3 1.0
  check_pairs "synthetic 1x now / $base_commit" reg_x1 1.0
  check_pairs "synthetic 4x now / $base_commit" reg_x4 1.0
  check_pairs "16x --json now / $base_commit" reg_json 1.0
  check_pairs "group locks 2,000 now / $base_commit" reg_groups 1.0
  check_pairs "group locks missing now / $base_commit" reg_missing 1.0
  check "peak RSS largest file, now - $base_commit (KiB)" "$((peak_max_kb - base_peak_x192_kb))" 256 \
    "$peak_max_kb KiB / $base_peak_x192_kb KiB"
fi
# The list of locks and the repeated modes' kept locks.
if [ -n "${locks_rss_kb:-}" ]; then
  check "--locks 64 MB file peak RSS (KiB)" "$locks_rss_kb" 65536 "${locks_base_rss_kb:-?} KiB in the baseline"
  check "--scan --watch bytes a lock kept" "$(( (locks_scan_watch_rss_kb - locks_scan_rss_kb) * 1024 / locks_count ))" 32 \
    "$locks_scan_watch_rss_kb KiB - $locks_scan_rss_kb KiB over $locks_count locks"
  [ -z "${locks_watch_first_rss_kb:-}" ] ||
    check "--watch bytes a lock kept" "$(( (locks_watch_first_rss_kb - locks_scan_rss_kb) * 1024 / locks_watch_kept ))" 32 \
      "$locks_watch_first_rss_kb KiB - $locks_scan_rss_kb KiB over $locks_watch_kept locks kept"
  [ -z "${locks_ratio:-}" ] || check_pairs "--locks 64 MB file now / baseline" locks 1.0
fi
exit $failed
