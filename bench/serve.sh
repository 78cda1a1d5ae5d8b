#!/usr/bin/env bash
# The page's server's benchmark.  Builds a Release korvane, the generator
# and the load client (bench/http_load.cpp) in the benchmark's build
# directory, writes the scan benchmark's share (20,000 directories, 2,000
# lock files, 50 network control files), serves it with a scan every 2 s,
# and measures with 64 clients on keep-alive connections over loopback:
#   1. /metrics and /api/scan: requests per second and p50/p99 latency
#      over 100,000 requests each (while the scans go on and swap the
#      answers);
#   2. the server's peak memory (VmHWM) after both.
#
# Usage: bench/serve.sh [REQUESTS]
# Environment: KORVANE_BENCH_BUILD  build directory (default: build-bench)
#              KORVANE_BENCH_KORVANE  the korvane that serves (default: the
#                                     build directory's; e.g. a release's, to
#                                     compare with it)
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=${KORVANE_BENCH_BUILD:-$src/build-bench}
requests=${1:-100000}
clients=64
command -v cmake >/dev/null || { echo "bench: cmake is needed" >&2; exit 2; }
echo "==> building korvane, korvane_benchgen and korvane_http_load (Release) in $build" >&2
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORVANE_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target korvane korvane_benchgen korvane_http_load >/dev/null

work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
export KORVANE_DRIVES=C=/
"$build/korvane_benchgen" tree "$work/share" 20000 2000 50
"${KORVANE_BENCH_KORVANE:-$build/korvane}" --serve=127.0.0.1:0 --watch=2 "$work/share" 2>"$work/err" &
pid=$!
port=
for _ in $(seq 300); do
  port=$(sed -n 's/.*serving http:\/\/127\.0\.0\.1:\([0-9]*\)\/.*/\1/p' "$work/err")
  [ -n "$port" ] && curl -sf "http://127.0.0.1:$port/healthz" >/dev/null 2>&1 && break
  sleep 0.1
done
[ -n "$port" ] || { echo "bench: the server did not start: $(cat "$work/err")" >&2; exit 1; }
locks=$(curl -s "http://127.0.0.1:$port/api/scan" | python3 -c 'import json, sys; c = json.load(sys.stdin)["counts"]; print(c["lock_files"], "lock files,", c["locks"], "locks")')
echo "share: $locks"
echo "server: pid $pid, port $port; /api/scan $(curl -s "http://127.0.0.1:$port/api/scan" | wc -c) bytes," \
  "/metrics $(curl -s "http://127.0.0.1:$port/metrics" | wc -c) bytes, / $(curl -s "http://127.0.0.1:$port/" | wc -c) bytes"
for path in /metrics /api/scan; do
  printf '%-10s %d clients: ' "$path" "$clients"
  "$build/korvane_http_load" "$port" "$path" "$clients" "$requests"
done
echo "server peak memory: $(sed -n 's/^VmHWM:[[:space:]]*//p' "/proc/$pid/status")"
kill -TERM "$pid"
wait "$pid"
pid=
