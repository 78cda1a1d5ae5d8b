#!/usr/bin/env bash
# Every warning an error, with g++ and with clang (the Windows build, step
# 30, fails on a warning too): -Wswitch then names every switch that a new
# value of an enum misses.
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs="${CI_JOBS:-$(nproc)}"
for compiler in g++ clang++; do
  build="build-werror-${compiler%++}"
  cmake -S . -B "$build" -DCMAKE_CXX_COMPILER="$compiler" -DKORVANE_WERROR=ON
  cmake --build "$build" -j"$jobs"
done
