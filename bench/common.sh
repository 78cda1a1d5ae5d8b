# Sourced by the benchmark scripts: bench_build TOOL... checks that each
# tool is there, then builds korvane and korvane_benchgen (Release, without
# the tests) in $build and sets korvane and gen to them.  $src and $build
# must be set; KORVANE_BENCH_JOBS is the build's parallel jobs (default 2).
# shellcheck shell=bash disable=SC2034
bench_build() {
  local tool
  for tool in cmake "$@"; do
    command -v "$tool" >/dev/null || { echo "bench: $tool is needed" >&2; exit 2; }
  done
  echo "==> building korvane and korvane_benchgen (Release) in $build" >&2
  cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORVANE_TESTS=OFF >/dev/null
  cmake --build "$build" -j"${KORVANE_BENCH_JOBS:-2}" --target korvane korvane_benchgen >/dev/null
  korvane=$build/korvane
  gen=$build/korvane_benchgen
}
