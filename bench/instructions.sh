#!/usr/bin/env bash
# The instructions one report costs, counted by callgrind: inside main()
# (--toggle-collect=main: the report's own work, without the loading and
# set-up of the libraries) and the whole process, for this build's korvane
# and, beside it, another build's (KORVANE_BENCH_REFERENCE).  Counts of
# instructions do not move with the machine's load, so one run of each is
# the figure.
#
# Usage: bench/instructions.sh [FIGURES]
#   FIGURES  file the figures are added to as NAME=VALUE lines (bench/run.sh
#            passes its own); without it they are only printed.
#   Figures: instr_main, instr_whole (this build), instr_ref_main,
#   instr_ref_whole (the reference), instr_file (the lock file's name).
# Environment:
#   KORVANE_BENCH_BUILD      build directory (default: build-bench; built
#                            when its korvane is missing)
#   KORVANE_BENCH_JOBS       parallel build jobs (default: 2)
#   KORVANE_REALDATA         directory holding site3/PDOXUSRS.LCK
#                            (default: ../shared/realdata beside the source tree)
#   KORVANE_BENCH_LOCK       the lock file to report on (default: site3's)
#   KORVANE_BENCH_REFERENCE  another build's korvane to count beside this one
#                            (none: only this build)
# Needs valgrind (Debian: apt-get install valgrind); without it, or without
# the lock file, says so and ends with status 0 having counted nothing.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=${KORVANE_BENCH_BUILD:-$src/build-bench}
realdata=${KORVANE_REALDATA:-$src/../shared/realdata}
lock=${KORVANE_BENCH_LOCK:-$realdata/site3/PDOXUSRS.LCK}
reference=${KORVANE_BENCH_REFERENCE:-}
figures=${1:-}

if ! command -v valgrind >/dev/null; then
  echo "==> no valgrind: instructions not counted (Debian: apt-get install valgrind)" >&2
  exit 0
fi
if [ ! -f "$lock" ]; then
  echo "==> $lock not found: instructions not counted" >&2
  exit 0
fi
if [ ! -x "$build/korvane" ]; then
  echo "==> building korvane (Release) in $build" >&2
  cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORVANE_TESTS=OFF >/dev/null
  cmake --build "$build" -j"${KORVANE_BENCH_JOBS:-2}" --target korvane >/dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Korvane reads a copy: the real files are never handed to a run.
cp "$lock" "$work/PDOXUSRS.LCK"
chmod u+w "$work/PDOXUSRS.LCK"

# The instructions of one run of KORVANE on the copy, with callgrind's
# further arguments.
count() {
  local korvane=$1
  shift
  valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" "$@" "$korvane" "$work/PDOXUSRS.LCK" \
    2>"$work/callgrind.err" >/dev/null || true
  sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$work/callgrind.err" | tail -n 1
}

out() {
  if [ -n "$figures" ]; then echo "$1=$2" >> "$figures"; fi
  echo "$1=$2"
}

echo "==> instructions of one report on $lock: callgrind inside main() and whole" >&2
out instr_file "$(basename "$(dirname "$lock")")/$(basename "$lock")"
out instr_main "$(count "$build/korvane" --toggle-collect=main)"
out instr_whole "$(count "$build/korvane")"
if [ -n "$reference" ]; then
  if [ -x "$reference" ]; then
    out instr_ref_main "$(count "$reference" --toggle-collect=main)"
    out instr_ref_whole "$(count "$reference")"
  else
    echo "==> $reference is not a program: no reference counted" >&2
  fi
fi
