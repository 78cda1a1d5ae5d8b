#!/usr/bin/env bash
# The scan's benchmark.  Builds a Release korvane and the generator in the
# benchmark's build directory, writes shares of 20,000 and 80,000
# directories holding 2,000 lock files and 50 network control files (and
# one of 20,000 with 1,000 lock files), and measures:
#   1. korvane --scan against find over the same tree for the lock files'
#      name plus cat of the files found,
#      find DIR -iname pdoxusrs.lck -exec cat {} +
#      on 20,000 and 80,000 directories (target: at most 1.0 x);
#   2. the scan's peak memory at 80,000 directories (target: at most 8 MiB),
#      at 20,000 with each output, and its growth per lock file, from the
#      tree with 1,000 and with 2,000 lock files;
#   3. with KORVANE_BENCH_BASELINE naming another build's korvane, this
#      build's scan of 20,000 directories against that one's.
# Every comparison of times runs its two commands in interleaved pairs,
# A B A B ... (bench/pairs.py, 31 pairs), and gives the median of the
# per-pair ratios A / B with their 10th and 90th percentiles.  Peak memory
# is the median maximum resident set size of five runs under /usr/bin/time.
#
# Usage: bench/scan.sh [FIGURES]
#   FIGURES  file the figures are added to as NAME=VALUE lines (bench/run.sh
#            passes its own); without it they are only summed up.
# Environment:
#   KORVANE_BENCH_BUILD     build directory (default: build-bench)
#   KORVANE_BENCH_JOBS      parallel build jobs (default: 2)
#   KORVANE_BENCH_BASELINE  another build's korvane to compare the scan with
# The figures file is sourced: its names are assigned there.
# shellcheck disable=SC2154
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=${KORVANE_BENCH_BUILD:-$src/build-bench}
. "$src/bench/common.sh"
bench_build python3 /usr/bin/time find

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
figures=${1:-$work/figures.txt}
: >> "$figures"
figure() { echo "$1=$2" >> "$figures"; }
# The scan ends with status 3 on these shares (their stale locks).
pairs() { python3 "$src/bench/pairs.py" --status 3 "$@" >> "$figures"; }
peak_rss() {
  for _ in 1 2 3 4 5; do { /usr/bin/time -f %M "$@" 2>&1 >/dev/null || true; } | tail -n 1; done | sort -n | sed -n 3p
}

# The generated lock files name their network control files on drive C:,
# which the scan takes from the drive map only.
export KORVANE_DRIVES=C=/
"$gen" tree "$work/share20" 20000 2000 50
"$gen" tree "$work/share80" 80000 2000 50
"$gen" tree "$work/half" 20000 1000 50

status=0
"$korvane" --scan "$work/share20" > "$work/scan.txt" || status=$?
echo "==> korvane --scan: exit status $status; $(head -n 1 "$work/scan.txt")" >&2
for n in 20 80; do
  echo "==> ${n},000 directories: korvane --scan against find -iname pdoxusrs.lck -exec cat" >&2
  pairs "scan$n" "'$korvane' --scan '$work/share$n'" "find '$work/share$n' -iname pdoxusrs.lck -exec cat {} +"
done
if [ -n "${KORVANE_BENCH_BASELINE:-}" ] && [ -x "$KORVANE_BENCH_BASELINE" ]; then
  echo "==> 20,000 directories: this build's scan against $KORVANE_BENCH_BASELINE" >&2
  pairs scan_base "'$korvane' --scan '$work/share20'" "'$KORVANE_BENCH_BASELINE' --scan '$work/share20'"
fi

figure scan80_rss_kb "$(peak_rss "$korvane" --scan "$work/share80")"
figure scan20_rss_kb "$(peak_rss "$korvane" --scan "$work/share20")"
figure scan_half_rss_kb "$(peak_rss "$korvane" --scan "$work/half")"
figure scan_json_rss_kb "$(peak_rss "$korvane" --scan --json "$work/share20")"
figure scan_prom_rss_kb "$(peak_rss "$korvane" --scan --prometheus "$work/share20")"
if [ -n "${KORVANE_BENCH_BASELINE:-}" ] && [ -x "$KORVANE_BENCH_BASELINE" ]; then
  figure scan80_base_rss_kb "$(peak_rss "$KORVANE_BENCH_BASELINE" --scan "$work/share80")"
fi

[ $# -ge 1 ] && exit 0
# shellcheck disable=SC1090
. "$figures"
echo
echo "Korvane scan benchmark, $(date -u +%Y-%m-%d), $(nproc) cores, $(uname -sr)"
for n in 20 80; do
  a=scan${n}_a_ms b=scan${n}_b_ms r=scan${n}_ratio p10=scan${n}_p10 p90=scan${n}_p90
  printf '%-56s %9.2f / %-9.2f ms  %6.3f (p10-p90 %.3f-%.3f)  target <= 1.0\n' \
    "${n},000 dirs: korvane --scan / find -exec cat" "${!a}" "${!b}" "${!r}" "${!p10}" "${!p90}"
done
if [ -n "${scan_base_ratio:-}" ]; then
  printf '%-56s %9.2f / %-9.2f ms  %6.3f (p10-p90 %.3f-%.3f)\n' "20,000 dirs: this build / baseline" \
    "$scan_base_a_ms" "$scan_base_b_ms" "$scan_base_ratio" "$scan_base_p10" "$scan_base_p90"
fi
printf '%-56s %9s KiB  (target <= 8192)\n' "peak RSS, 80,000 directories" "$scan80_rss_kb"
printf '%-56s %9s KiB\n' "peak RSS, 20,000 directories, text" "$scan20_rss_kb"
printf '%-56s %9s KiB\n' "peak RSS, 20,000 directories, --json" "$scan_json_rss_kb"
printf '%-56s %9s KiB\n' "peak RSS, 20,000 directories, --prometheus" "$scan_prom_rss_kb"
# Every tenth lock directory also holds the stub PARADOX.LCK: 2,200 and 1,100 lock files.
printf '%-56s %9s bytes a lock file\n' "growth from 1,100 to 2,200 lock files" \
  "$(( (scan20_rss_kb - scan_half_rss_kb) * 1024 / 1100 ))"
