#!/usr/bin/env bash
# The cost of --smb's join.  Builds a Release korvane and the generator in
# the benchmark's build directory, writes the scan benchmark's share
# (20,000 directories, 2,000 lock files, 50 network control files) and a
# saved smbstatus document of 10,000 opens by 200 clients over its files
# (bench/smbdoc.py), and measures in interleaved pairs (bench/pairs.py)
#   korvane --scan --smb=DOC SHARE   against   korvane --scan SHARE
# (goal: a ratio of at most 1.2), and the peak memory of each (median of
# five runs under /usr/bin/time).  --smb=FILE also looks at every process's
# /proc/PID/fd: that is part of the cost.
#
# Usage: bench/smb.sh
# Environment: KORVANE_BENCH_BUILD  build directory (default: build-bench)
#              KORVANE_BENCH_PAIRS  pairs measured (default 31)
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=${KORVANE_BENCH_BUILD:-$src/build-bench}
. "$src/bench/common.sh"
bench_build /usr/bin/time /usr/bin/python3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export KORVANE_DRIVES=C=/
"$gen" tree "$work/share" 20000 2000 50
/usr/bin/python3 "$src/bench/smbdoc.py" "$work/share" 10000 200 > "$work/smbstatus.json"
opens=$(/usr/bin/python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(sum(len(f["opens"]) for f in d["open_files"].values()))' "$work/smbstatus.json")
echo "==> the document: $(wc -c < "$work/smbstatus.json") bytes, $opens opens" >&2
# The document stays evidence for the whole run.
with_smb="$korvane --scan --smb=$work/smbstatus.json --smb-max-age=86400 $work/share"
without="$korvane --scan $work/share"
status=0
$with_smb > "$work/smb.txt" || status=$?
echo "==> with --smb: exit status $status; $(grep -c 'smbd pid' "$work/smb.txt") client lines shown" >&2

/usr/bin/python3 "$src/bench/pairs.py" -n "${KORVANE_BENCH_PAIRS:-31}" --status 3 smb_join "$with_smb" "$without"

peak_rss() {
  for _ in 1 2 3 4 5; do { /usr/bin/time -f %M "$@" 2>&1 >/dev/null || true; } | tail -n 1; done | sort -n | sed -n 3p
}
# shellcheck disable=SC2086
rss_with=$(peak_rss $with_smb)
# shellcheck disable=SC2086
rss_json=$(peak_rss $with_smb --json)
# shellcheck disable=SC2086
rss_without=$(peak_rss $without)
echo "smb_join_rss_kib $rss_with"
echo "smb_join_json_rss_kib $rss_json"
echo "smb_join_without_rss_kib $rss_without"
