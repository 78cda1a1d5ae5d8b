#!/usr/bin/env bash
# The libFuzzer targets, built with clang under ASan and UBSan: the whole
# program's (korvane_fuzz) and the server document's (korvane_smb_fuzz).
# Each committed corpus checked against its generator (the whole program's
# with the real data and without), every kept regression replayed, then two
# minutes of fuzzing each; any crash, leak, timeout, failed check or
# sanitizer report fails.
set -euo pipefail
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DKORVANE_FUZZ=ON -DKORVANE_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-fuzz -j"$(nproc)" --target korvane_fuzz korvane_fuzz_corpus korvane_smb_fuzz
fuzz=build-fuzz/tests/fuzz/korvane_fuzz
smb_fuzz=build-fuzz/tests/fuzz/korvane_smb_fuzz

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The corpus is what the generator writes, both ways: with the real data,
# where it is there, every seed; without it, as in a contributor's clone,
# the generated seeds alone (the real-file seeds left out, one line saying
# so).  A real file missing from the real data fails the generator.
corpus_generator=build-fuzz/tests/fuzz/korvane_fuzz_corpus
realdata=../shared/realdata
if [ -d "$realdata" ]; then
  mkdir "$work/seeds"
  "$corpus_generator" "$work/seeds" "$realdata"
  diff -r "$work/seeds" tests/fuzz/corpus
  mkdir -p "$work/partial/site1" "$work/seeds-partial"
  if "$corpus_generator" "$work/seeds-partial" "$work/partial" 2>/dev/null; then
    echo "20-fuzz: the corpus generator took real data with its files missing" >&2
    exit 1
  fi
else
  echo "20-fuzz: no real data at $realdata: the corpus is checked without its real-file seeds"
fi
mkdir "$work/seeds-generated"
"$corpus_generator" "$work/seeds-generated" "$work/no-realdata" 2> "$work/generator.err"
[ "$(cat "$work/generator.err")" = "no real data at $work/no-realdata: the real-file seeds are left out" ] ||
  { cat "$work/generator.err" >&2; echo "20-fuzz: the generator without real data said the above" >&2; exit 1; }
diff <(ls "$work/seeds-generated") <(ls tests/fuzz/corpus | grep -v '^real-')
diff -r -x 'real-*' "$work/seeds-generated" tests/fuzz/corpus

# The server document's corpus is what its generator writes from the
# captured documents.
tests/fuzz/make_smb_corpus.sh "$work/smb-seeds"
diff -r "$work/smb-seeds" tests/fuzz/smb-corpus

# Each regression input runs clean.
shopt -s nullglob
regressions=(tests/fuzz/regressions/*)
if [ ${#regressions[@]} -gt 0 ]; then
  "$fuzz" -timeout=10 -rss_limit_mb=2048 "${regressions[@]}"
fi
smb_regressions=(tests/fuzz/smb-regressions/[!.]*)
if [ ${#smb_regressions[@]} -gt 0 ]; then
  "$smb_fuzz" -timeout=10 -rss_limit_mb=2048 "${smb_regressions[@]}"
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

# The same for the server document's target.
mkdir "$work/smb-corpus"
if ! "$smb_fuzz" -max_total_time=120 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
     -artifact_prefix="$work/smb-" "$work/smb-corpus" tests/fuzz/smb-corpus; then
  for f in "$work"/smb-crash-* "$work"/smb-leak-* "$work"/smb-timeout-* "$work"/smb-oom-*; do
    [ -e "$f" ] || continue
    echo "finding: $f"; od -A d -c "$f" | head -40
  done
  exit 1
fi
