#!/usr/bin/env bash
# Checks the benchmark's three targets and exits non-zero when one fails:
#   - the real 4 MB lock file: korvane's median at most 1.2 x cat's (1.3 x
#     with a cold page cache);
#   - synthetic lock files: 16x the entries in at most 18x the time, and peak
#     memory of the largest within 1 MiB of the smallest's;
#   - the JSON report on the 16x synthetic file: at most 1.5 x the text
#     report's time (same build, same hyperfine run), peak memory within
#     1 MiB of the text run's;
#   - group locks of 10 tables: among 2,000 table files at most 1.5 x among
#     10; 1,000 whose table files are missing at most 1.5 x 1,000 found;
#   - the 16x file in at most 0.4 x the time of the build of c36df08;
#   - peak memory at most 4 MiB on every synthetic file;
#   - under Wine, the report to NUL at most 1.2 x to a file.
# Timings are noisy, so this is not part of CI.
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
    printf 'ok      %-34s %8s <= %s   (%s)\n' "$1" "$2" "$3" "$4"
  else
    printf 'FAILED  %-34s %8s >  %s   (%s)\n' "$1" "$2" "$3" "$4"
    failed=1
  fi
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

echo
if [ -n "${site3_korvane_ms:-}" ]; then
  check "site3 korvane / cat" "$(ratio "$site3_korvane_ms" "$site3_cat_ms")" 1.2 \
    "$site3_korvane_ms ms / $site3_cat_ms ms"
else
  echo "skipped site3 korvane / cat: the real lock file was not found"
fi
check "synthetic time 16x / 1x" "$(ratio "$x16_ms" "$x1_ms")" 18 \
  "$x16_entries entries in $x16_ms ms / $x1_entries in $x1_ms ms"
rss_growth=$((x16_rss_kb - x1_rss_kb))
check "synthetic peak RSS 16x - 1x (KiB)" "${rss_growth#-}" 1024 "$x16_rss_kb KiB - $x1_rss_kb KiB"
check "16x --json / text time" "$(ratio "$x16_json_ms" "$x16_text_ms")" 1.5 \
  "$x16_json_ms ms / $x16_text_ms ms"
json_rss=$((x16_json_rss_kb - x16_text_rss_kb))
check "16x --json - text peak RSS (KiB)" "${json_rss#-}" 1024 "$x16_json_rss_kb KiB - $x16_text_rss_kb KiB"
check "group locks 2,000 / 10 files" "$(ratio "$g2000_ms" "$g10_ms")" 1.5 \
  "$g2000_ms ms / $g10_ms ms for $group_locks locks each"
# ---- Read window, text output and table-header targets ---------------------
check_window_targets() {
  if [ -n "${site3_cold_korvane_ms:-}" ]; then
    check "site3 cold cache korvane / cat" "$(ratio "$site3_cold_korvane_ms" "$site3_cold_cat_ms")" 1.3 \
      "$site3_cold_korvane_ms ms / $site3_cold_cat_ms ms"
  else
    echo "skipped site3 cold cache: no real lock file, or the page cache cannot be dropped here"
  fi
  if [ -n "${x16_before_ms:-}" ]; then
    check "synthetic 16x now / c36df08" "$(ratio "$x16_now_ms" "$x16_before_ms")" 0.4 \
      "$x16_now_ms ms / $x16_before_ms ms"
  else
    echo "skipped synthetic 16x against c36df08: the commit was not found"
  fi
  check "group locks missing / there" "$(ratio "$gmiss_ms" "$gfound_ms")" 1.5 \
    "$gmiss_ms ms / $gfound_ms ms for $missing_locks locks among 2,000 table files"
  check "peak RSS, every synthetic file (KiB)" "$peak_max_kb" 4096 "highest: $peak_max_file"
  if [ -n "${wine_nul_ms:-}" ]; then
    check "Wine report to NUL / to a file" "$(ratio "$wine_nul_ms" "$wine_file_ms")" 1.2 \
      "$wine_nul_ms ms / $wine_file_ms ms"
  else
    echo "skipped Wine NUL / file: no build-win/korvane.exe or no Wine"
  fi
}
check_window_targets
exit $failed
