#!/usr/bin/env bash
# The scan's benchmark.  Builds a Release korvane and the generator in the
# benchmark's build directory, writes a share of 20,000 directories holding
# 2,000 lock files and 50 network control files, and measures:
#   1. korvane --scan against find over the same tree for the same names
#      plus cat of the files found (target: at most 2x);
#   2. the scan's peak memory (target: within 8 MiB), and its growth per
#      lock file found, from the same tree with 1,000 and with 2,000 lock
#      files (target: a few hundred bytes).
# Whole-process times are hyperfine medians; peak memory is the median
# maximum resident set size of five runs under /usr/bin/time.
#
# Usage: bench/scan.sh
# Environment: KORVANE_BENCH_BUILD  build directory (default: build-bench)
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=${KORVANE_BENCH_BUILD:-$src/build-bench}
for tool in cmake hyperfine /usr/bin/time find; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is needed" >&2; exit 2; }
done
echo "==> building korvane and korvane_benchgen (Release) in $build" >&2
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORVANE_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target korvane korvane_benchgen >/dev/null
korvane=$build/korvane
gen=$build/korvane_benchgen

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The generated lock files name their network control files on drive C:,
# which the scan takes from the drive map only.
export KORVANE_DRIVES=C=/
"$gen" tree "$work/share" 20000 2000 50
"$gen" tree "$work/half" 20000 1000 50

# What the scan does, the standard tools' way: every file of the three
# names in any case, and its bytes read.
cat > "$work/find-cat.sh" <<SCRIPT
find '$work/share' -type f \\( -iname pdoxusrs.lck -o -iname paradox.lck -o -iname pdoxusrs.net \\) -exec cat {} + > /dev/null
SCRIPT
status=0
"$korvane" --scan "$work/share" > "$work/scan.txt" || status=$?
echo "==> korvane --scan: exit status $status; $(head -n 1 "$work/scan.txt")" >&2
hyperfine -N --style basic -w 2 -r 10 -i --export-csv "$work/scan.csv" \
  "'$korvane' --scan '$work/share'" "sh '$work/find-cat.sh'" >&2
{ read -r scan_ms; read -r find_ms; } < <(awk -F, 'NR > 1 { printf "%.2f\n", $(NF-4) * 1000 }' "$work/scan.csv")

peak_rss() {
  # The scan ends with status 3 on this share (its stale locks): only the figure counts.
  for _ in 1 2 3 4 5; do { /usr/bin/time -f %M "$@" 2>&1 >/dev/null || true; } | tail -n 1; done | sort -n | sed -n 3p
}
rss_full=$(peak_rss "$korvane" --scan "$work/share")
rss_half=$(peak_rss "$korvane" --scan "$work/half")
rss_json=$(peak_rss "$korvane" --scan --json "$work/share")
rss_prom=$(peak_rss "$korvane" --scan --prometheus "$work/share")

echo
echo "Korvane scan benchmark, $(date -u +%Y-%m-%d), $(nproc) cores, $(uname -sr)"
printf '%-60s %10s ms\n' "korvane --scan (20,000 dirs, 2,000 lock files, 50 net files)" "$scan_ms"
printf '%-60s %10s ms   ratio %s (target <= 2)\n' "find + cat of the same names" "$find_ms" \
  "$(awk -v a="$scan_ms" -v b="$find_ms" 'BEGIN { printf "%.2f", a / b }')"
printf '%-60s %10s KiB  (target <= 8192)\n' "peak RSS, text" "$rss_full"
printf '%-60s %10s KiB\n' "peak RSS, --json" "$rss_json"
printf '%-60s %10s KiB\n' "peak RSS, --prometheus" "$rss_prom"
printf '%-60s %10s KiB\n' "peak RSS, 1,000 lock files" "$rss_half"
# Every tenth lock directory also holds the stub PARADOX.LCK: 2,200 and 1,100 lock files.
printf '%-60s %10s bytes a lock file\n' "growth from 1,100 to 2,200 lock files" \
  "$(( (rss_full - rss_half) * 1024 / 1100 ))"
