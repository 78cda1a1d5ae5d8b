#!/usr/bin/env bash
# What every run pays before its work: the libraries loaded at start.  Builds
# a Release korvane and the generator in the benchmark's build directory and
# measures, against a release build (KORVANE_BENCH_OLD, e.g. 1.1.0's):
#   1. the shared libraries the binary links (ldd) and the system calls of
#      `korvane --version` (strace -c -f), of both;
#   2. in interleaved pairs (bench/pairs.py): `--version` against the old
#      build's; one report of the real site3/PDOXUSRS.LCK against cat of the
#      file, and the old build's against cat; the 16x synthetic lock file's
#      text report (bench/run.sh's) against the old build's;
#   3. the whole process's instructions for the site3 report under
#      valgrind --tool=callgrind, of both, and those inside main()
#      (--toggle-collect=main).
# The page's server's throughput beside another build is bench/serve.sh
# with KORVANE_BENCH_KORVANE naming each in turn, alternated, e.g.
#   for i in 1 2 3 4 5 6; do for k in build-bench/korvane /work/rel-1.2.0/korvane; do
#     KORVANE_BENCH_KORVANE=$k bench/serve.sh 30000; done; done
#
# Usage: bench/startup.sh [PAIRS]          (default 51; at least 31)
# Environment:
#   KORVANE_BENCH_BUILD  build directory (default: build-bench in the source tree)
#   KORVANE_BENCH_NEW    the korvane measured (default: the build directory's)
#   KORVANE_BENCH_OLD    the korvane it is compared with (default: /work/rel-1.1.0/korvane)
#   KORVANE_REALDATA     directory holding site3/PDOXUSRS.LCK
#                        (default: ../shared/realdata beside the source tree)
# Needs cmake, a C++17 compiler, Python 3; strace and valgrind for 1 and 3
# (skipped, and said, without them).
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=${KORVANE_BENCH_BUILD:-$src/build-bench}
realdata=${KORVANE_REALDATA:-$src/../shared/realdata}
old=${KORVANE_BENCH_OLD:-/work/rel-1.1.0/korvane}
n=${1:-51}
[ -x "$old" ] || { echo "bench: $old is not an executable (set KORVANE_BENCH_OLD)" >&2; exit 2; }
echo "==> building korvane and korvane_benchgen (Release) in $build" >&2
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORVANE_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target korvane korvane_benchgen >/dev/null
new=${KORVANE_BENCH_NEW:-$build/korvane}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pairs() { python3 "$src/bench/pairs.py" -n "$n" "$@"; }

# 1. Libraries and system calls.
for k in new old; do
  bin=${!k}
  echo "$k: $bin: $(ldd "$bin" | wc -l) entries in ldd"
  if command -v strace >/dev/null; then
    # (1.1.0 has no --version: it shows its help screen and ends with 1.)
    calls=$(strace -c -f -o "$work/strace" "$bin" --version >/dev/null 2>&1; awk '$NF == "total" {print $4}' "$work/strace")
    echo "$k: --version makes $calls system calls"
  fi
done
command -v strace >/dev/null || echo "bench: no strace: the system calls are not counted" >&2

# 2. Times in pairs.
pairs --status 1 version "'$new' --version" "'$old' --version"
site3=$realdata/site3/PDOXUSRS.LCK
if [ -f "$site3" ]; then
  mkdir "$work/site3"
  cp "$site3" "$work/site3/"
  lck=$work/site3/PDOXUSRS.LCK
  pairs site3_cat "'$new' '$lck'" "cat '$lck'"
  pairs site3_old_cat "'$old' '$lck'" "cat '$lck'"
else
  echo "bench: $site3 not found: the site3 comparisons are skipped" >&2
fi
"$build/korvane_benchgen" entries "$work/x16" 4000 125
KORVANE_DRIVES="N=$work/x16/net" pairs x16 "'$new' '$work/x16/pdox'" "'$old' '$work/x16/pdox'"

# 3. Instructions.
if command -v valgrind >/dev/null && [ -f "$site3" ]; then
  for k in new old; do
    bin=${!k}
    for scope in process main; do
      opt=()
      [ "$scope" = main ] && opt=(--toggle-collect=main)
      valgrind --tool=callgrind "${opt[@]}" --callgrind-out-file="$work/cg" "$bin" "$lck" >/dev/null 2>"$work/vg"
      echo "$k: site3 instructions ($scope): $(sed -n 's/.*Collected : //p' "$work/vg")"
    done
  done
else
  echo "bench: no valgrind or no site3: the instructions are not counted" >&2
fi
