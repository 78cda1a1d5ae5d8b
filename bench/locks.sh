#!/usr/bin/env bash
# The list of locks' benchmark.  Builds a Release korvane and the generator
# in the benchmark's build directory, writes the 64 MB synthetic lock file
# (korvane_benchgen entries DIR 4800 1000: 4,200,000 locks over 4,800
# tables), and measures, each against a baseline build:
#   1. the peak memory of --locks (text, standard output to /dev/null;
#      target: at most 64 MiB), of --locks --json, and what a lock costs
#      over the scan of the same file (--scan);
#   2. --locks against the baseline's, in interleaved pairs (target: at
#      most 1.0 x); the text and the JSON must be the baseline's bytes;
#   3. the repeated modes: the peak memory of --scan --watch and of
#      --locks --watch over three scans of a file that does not change
#      (what a lock kept from one scan to the next costs, over the scan's
#      own peak; target for --scan --watch: at most 32 bytes), and over
#      scans of a file rewritten (touched) every 3 seconds, which holds the
#      kept locks and those of the new read at once;
#   4. the watch of the lock file itself (--watch): the peak memory of its
#      first read alone (one snapshot: what a lock kept, spacers counted,
#      costs over the scan; target: at most 32 bytes) and of reads every 2
#      seconds (the snapshot kept and the one being read, side by side).
# Peak memory is the median maximum resident set size of three runs under
# /usr/bin/time.  The pairs are bench/pairs.py's (31 pairs).
#
# Usage: bench/locks.sh [FIGURES]
#   FIGURES  file the figures are added to as NAME=VALUE lines (bench/run.sh
#            passes its own); without it they are summed up and the targets
#            checked (exit status 1 when one fails).
# Environment:
#   KORVANE_BENCH_BUILD     build directory (default: build-bench)
#   KORVANE_BENCH_JOBS      parallel build jobs (default: 2)
#   KORVANE_BENCH_BASELINE  the build compared with (default: the Release
#                           build of 1.2.0 in ../rel-1.2.0/korvane beside the
#                           source tree); without one, only this build is measured
# The figures file is sourced: its names are assigned there.
# shellcheck disable=SC2154
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=${KORVANE_BENCH_BUILD:-$src/build-bench}
base=${KORVANE_BENCH_BASELINE:-$src/../rel-1.2.0/korvane}
. "$src/bench/common.sh"
bench_build python3 /usr/bin/time timeout cmp
[ -x "$base" ] || { echo "==> no baseline at $base: only this build is measured" >&2; base=; }

work=$(mktemp -d)
toucher=
trap '[ -z "$toucher" ] || kill "$toucher" 2>/dev/null || true; rm -rf "$work"' EXIT
figures=${1:-$work/figures.txt}
: >> "$figures"
figure() { echo "$1=$2" >> "$figures"; }
pairs() { python3 "$src/bench/pairs.py" "$@" >> "$figures"; }
# Median peak RSS in KiB of three runs; standard output to /dev/null.
peak_rss() {
  for _ in 1 2 3; do { /usr/bin/time -f %M "$@" 2>&1 >/dev/null || true; } | tail -n 1; done | sort -n | sed -n 2p
}
# Peak RSS in KiB of a repeated mode run for SECONDS, stopped by SIGINT.
repeated_rss() {
  local seconds=$1
  shift
  { /usr/bin/time -f %M timeout -s INT "$seconds" "$@" 2>&1 >/dev/null || true; } | tail -n 1
}

"$gen" entries "$work/big" 4800 1000
lck=$work/big/pdox/PDOXUSRS.LCK
export KORVANE_DRIVES="N=$work/big/net"
locks=$("$korvane" --locks --raw --no-headings --columns=session "$work/big/pdox" | wc -l)
figure locks_count "$locks"
figure locks_file_bytes "$(stat -c %s "$lck")"

# 1. Peak memory.
echo "==> --locks of $locks locks: peak memory" >&2
figure locks_rss_kb "$(peak_rss "$korvane" --locks "$work/big/pdox")"
figure locks_json_rss_kb "$(peak_rss "$korvane" --locks --json "$work/big/pdox")"
figure locks_scan_rss_kb "$(peak_rss "$korvane" --scan "$work/big/pdox")"
if [ -n "$base" ]; then
  figure locks_base_rss_kb "$(peak_rss "$base" --locks "$work/big/pdox")"
fi

# 2. The same bytes, and the time.
if [ -n "$base" ]; then
  for form in "" --json --raw "--columns=file,slot,user,kind,what,stale"; do
    # shellcheck disable=SC2086
    if ! cmp -s <("$korvane" --locks $form "$work/big/pdox") <("$base" --locks $form "$work/big/pdox"); then
      echo "bench: --locks ${form:-(text)} differs from the baseline's" >&2
      exit 1
    fi
  done
  echo "==> --locks: this build against $base" >&2
  pairs locks "'$korvane' --locks '$work/big/pdox'" "'$base' --locks '$work/big/pdox'"
fi

# 3. The repeated modes.  Idle: nothing read again after the first scan.
echo "==> --scan --watch and --locks --watch: peak memory, idle and with the file rewritten" >&2
repeated() {  # prefix, korvane
  figure "$1_scan_watch_rss_kb" \
    "$(repeated_rss 12 "$2" --scan --watch=2 --prometheus="$work/$1.prom" "$work/big/pdox")"
  figure "$1_locks_watch_rss_kb" "$(repeated_rss 12 "$2" --locks --watch=2 "$work/big/pdox")"
  ( for _ in 1 2 3 4 5 6; do sleep 3; touch "$lck"; done ) &
  toucher=$!
  figure "$1_scan_watch_busy_rss_kb" \
    "$(repeated_rss 20 "$2" --scan --watch=2 --prometheus="$work/$1.prom" "$work/big/pdox")"
  wait "$toucher" || true
  toucher=
}
repeated locks "$korvane"
[ -z "$base" ] || repeated locks_base "$base"

# 4. The watch of the lock file.  Stopped before its second read (the first
# read takes under 2 s here), then run over several reads.
echo "==> --watch: peak memory, the first read alone and over reads every 2 s" >&2
# The watch keeps the spacers too: the locks it keeps are those its log's
# first line counts.
figure locks_watch_kept "$( { timeout -s INT 8 "$korvane" --watch=30 --log "$work/big/pdox" 2>&1 >/dev/null || true; } |
  sed -n 's/^<6>watch started: \([0-9]*\) locks.*/\1/p')"
watched() {  # prefix, korvane
  figure "$1_watch_first_rss_kb" "$(repeated_rss 8 "$2" --watch=30 "$work/big/pdox")"
  figure "$1_watch_rss_kb" "$(repeated_rss 12 "$2" --watch=2 "$work/big/pdox")"
}
watched locks "$korvane"
[ -z "$base" ] || watched locks_base "$base"

[ $# -ge 1 ] && exit 0
# shellcheck disable=SC1090
. "$figures"
per_lock() { echo $(( ($1 - locks_scan_rss_kb) * 1024 / locks_count )); }
echo
echo "Korvane list-of-locks benchmark, $(date -u +%Y-%m-%d), $(nproc) cores, $(uname -sr)"
echo "$locks_count locks, a lock file of $locks_file_bytes bytes; --scan of it peaks at $locks_scan_rss_kb KiB"
printf '%-48s %9s KiB  %5s bytes a lock over --scan  (baseline %s KiB; target <= 65536 KiB)\n' \
  "peak RSS, --locks" "$locks_rss_kb" "$(per_lock "$locks_rss_kb")" "${locks_base_rss_kb:-?}"
printf '%-48s %9s KiB  %5s bytes a lock over --scan\n' "peak RSS, --locks --json" "$locks_json_rss_kb" \
  "$(per_lock "$locks_json_rss_kb")"
printf '%-48s %9s KiB  %5s bytes a lock kept  (baseline %s KiB; target <= 32 bytes)\n' \
  "peak RSS, --scan --watch, idle" "$locks_scan_watch_rss_kb" "$(per_lock "$locks_scan_watch_rss_kb")" \
  "${locks_base_scan_watch_rss_kb:-?}"
printf '%-48s %9s KiB  %5s bytes a lock  (baseline %s KiB)\n' "peak RSS, --scan --watch, file rewritten" \
  "$locks_scan_watch_busy_rss_kb" "$(per_lock "$locks_scan_watch_busy_rss_kb")" \
  "${locks_base_scan_watch_busy_rss_kb:-?}"
printf '%-48s %9s KiB  %5s bytes a lock  (baseline %s KiB)\n' "peak RSS, --locks --watch, idle" \
  "$locks_locks_watch_rss_kb" "$(per_lock "$locks_locks_watch_rss_kb")" "${locks_base_locks_watch_rss_kb:-?}"
per_kept() { echo $(( ($1 - locks_scan_rss_kb) * 1024 / locks_watch_kept )); }
printf '%-48s %9s KiB  %5s bytes a lock kept, of %s  (baseline %s KiB; target <= 32 bytes)\n' \
  "peak RSS, --watch, first read" "$locks_watch_first_rss_kb" "$(per_kept "$locks_watch_first_rss_kb")" "$locks_watch_kept" \
  "${locks_base_watch_first_rss_kb:-?}"
printf '%-48s %9s KiB  %5s bytes a lock, two snapshots  (baseline %s KiB)\n' "peak RSS, --watch, reads every 2 s" \
  "$locks_watch_rss_kb" "$(per_kept "$locks_watch_rss_kb")" "${locks_base_watch_rss_kb:-?}"
failed=0
[ "$locks_rss_kb" -le 65536 ] || { echo "FAILED: --locks peaks above 64 MiB"; failed=1; }
[ "$(per_lock "$locks_scan_watch_rss_kb")" -le 32 ] || { echo "FAILED: --scan --watch keeps more than 32 bytes a lock"; failed=1; }
[ "$(per_kept "$locks_watch_first_rss_kb")" -le 32 ] || { echo "FAILED: --watch keeps more than 32 bytes a lock"; failed=1; }
if [ -n "${locks_ratio:-}" ]; then
  printf '%-48s %9.2f / %-9.2f ms  %6.3f (p10-p90 %.3f-%.3f, %s pairs)  target <= 1.0\n' \
    "--locks: this build / baseline" "$locks_a_ms" "$locks_b_ms" "$locks_ratio" "$locks_p10" "$locks_p90" \
    "$locks_pairs"
  awk -v r="$locks_ratio" 'BEGIN { exit !(r <= 1.0) }' || { echo "FAILED: --locks slower than the baseline"; failed=1; }
fi
exit $failed
