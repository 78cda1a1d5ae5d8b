#!/usr/bin/env bash
# The libFuzzer target: built with clang under ASan and UBSan, the committed
# corpus checked against its generator, every kept regression replayed, then
# two minutes of fuzzing; any crash, leak, timeout or sanitizer report fails.
set -euo pipefail
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DKORVANE_FUZZ=ON -DKORVANE_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-fuzz -j"$(nproc)" --target korvane_fuzz korvane_fuzz_corpus
fuzz=build-fuzz/tests/fuzz/korvane_fuzz

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The corpus is what the generator writes.
mkdir "$work/seeds"
build-fuzz/tests/fuzz/korvane_fuzz_corpus "$work/seeds" ../shared/realdata
diff -r "$work/seeds" tests/fuzz/corpus

# Each regression input runs clean.
shopt -s nullglob
regressions=(tests/fuzz/regressions/*)
if [ ${#regressions[@]} -gt 0 ]; then
  "$fuzz" -timeout=10 -rss_limit_mb=2048 "${regressions[@]}"
fi

# Two minutes of fuzzing from the corpus; the first finding stops it with a
# non-zero status and leaves its input in $work (printed below).
mkdir "$work/corpus"
if ! "$fuzz" -max_total_time=120 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
     -artifact_prefix="$work/" "$work/corpus" tests/fuzz/corpus; then
  for f in "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*; do
    [ -e "$f" ] || continue
    echo "finding: $f"; od -A d -t x1 "$f" | head -40
  done
  exit 1
fi
