#!/usr/bin/env bash
# The watch and the repeated scan woken by change notifications, against the
# build before them (KORVANE_BEFORE_REV, default main), side by side: both
# Release builds, a generated share of 20,000 directories (2,000 lock files,
# 50 network control files) and one lock directory; then bench/notify.py
# (what it measures is said there).  About five minutes with the default
# 60 seconds a measure.
#
# Usage: bench/notify.sh [SECONDS]
# Environment: KORVANE_BENCH_BUILD   build directory (default: build-bench)
#              KORVANE_BEFORE_REV    the revision before (default: main)
#              KORVANE_BEFORE_BIN    a korvane binary to use as the build before instead
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=${KORVANE_BENCH_BUILD:-$src/build-bench}
for tool in cmake git python3; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is needed" >&2; exit 2; }
done
jobs=${KORVANE_BENCH_JOBS:-2}
echo "==> building korvane and korvane_benchgen (Release) in $build" >&2
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORVANE_TESTS=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target korvane korvane_benchgen >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
old=${KORVANE_BEFORE_BIN:-}
if [ -z "$old" ]; then
  rev=${KORVANE_BEFORE_REV:-main}
  echo "==> building korvane at $rev (Release) in $work/before" >&2
  mkdir -p "$work/before"
  git -C "$src" archive "$rev" | tar -x -C "$work/before"
  cmake -S "$work/before" -B "$work/before/build" -DCMAKE_BUILD_TYPE=Release -DKORVANE_TESTS=OFF >/dev/null
  cmake --build "$work/before/build" -j"$jobs" --target korvane >/dev/null
  old=$work/before/build/korvane
fi

gen=$build/korvane_benchgen
"$gen" tree "$work/share" 20000 2000 50
# One lock directory for the watch, and a second lock file for it to take turns with.
"$gen" entries "$work/watch" 2 3
"$gen" entries "$work/watch2" 2 4
cp "$work/watch2/pdox/PDOXUSRS.LCK" "$work/watch/other.lck"

echo
echo "Korvane notification benchmark, $(date -u +%Y-%m-%d), $(nproc) cores, $(uname -sr)"
python3 "$src/bench/notify.py" "$build/korvane" "$old" "$work/share" "$work/watch" "${1:-60}"
