#!/usr/bin/env bash
# The page's server's benchmark.  Builds a Release korvane, the generator
# and the load client (bench/http_load.cpp) in the benchmark's build
# directory, writes the scan benchmark's share (20,000 directories, 2,000
# lock files, 50 network control files), serves it with a scan every 2 s,
# and measures with 64 clients on keep-alive connections over loopback:
#   1. /metrics and /api/scan: requests per second and p50/p99 latency
#      over 100,000 requests each (while the scans go on and swap the
#      answers);
#   2. the server's peak memory (VmHWM) after both;
#   3. with --web-config (TLS and basic authentication, a bcrypt cost of
#      10), a second server on the same share: /metrics over TLS with the
#      password beside plain HTTP, requests per second and p50/p99 of each
#      over REQUESTS/10 requests, then 31 interleaved pairs (bench/pairs.py,
#      not pinned) of REQUESTS/100 requests each, the ratio of their wall
#      times TLS / plain;
#   4. the failure time of a wrong password for a user in the file against
#      a user not in it (31 pairs of 10 requests, one client, each password
#      new so that none is answered from the cache): the ratio known /
#      unknown.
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
tls_pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; [ -n "$tls_pid" ] && kill "$tls_pid" 2>/dev/null; rm -rf "$work"' EXIT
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

# 3. Over TLS with basic authentication, beside the plain server.
command -v openssl >/dev/null || { echo "bench: openssl is needed for the TLS figures" >&2; exit 2; }
(cd "$work" && umask 077 &&
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
    -keyout key.pem -out cert.pem 2>/dev/null &&
  hash=$(python3 -W ignore -c 'import crypt; print(crypt.crypt("scrape-pass", crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1024)))') &&
  printf 'tls_server_config:\n  cert_file: cert.pem\n  key_file: key.pem\nbasic_auth_users:\n  prometheus: "%s"\n' \
    "$hash" > web.yml)
"${KORVANE_BENCH_KORVANE:-$build/korvane}" --serve=127.0.0.1:0 --watch=2 --web-config="$work/web.yml" "$work/share" \
  2>"$work/tls-err" &
tls_pid=$!
tls_port=
for _ in $(seq 300); do
  tls_port=$(sed -n 's/.*serving https:\/\/127\.0\.0\.1:\([0-9]*\)\/.*/\1/p' "$work/tls-err")
  [ -n "$tls_port" ] && curl -sf --cacert "$work/cert.pem" -u prometheus:scrape-pass \
    "https://127.0.0.1:$tls_port/healthz" >/dev/null 2>&1 && break
  sleep 0.1
done
[ -n "$tls_port" ] || { echo "bench: the TLS server did not start: $(cat "$work/tls-err")" >&2; exit 1; }
tls="--tls=$work/cert.pem --auth=prometheus:scrape-pass"
tls_requests=$((requests / 10))
printf '%-10s %d clients, plain HTTP:       ' /metrics "$clients"
"$build/korvane_http_load" "$port" /metrics "$clients" "$tls_requests"
printf '%-10s %d clients, TLS and password: ' /metrics "$clients"
# shellcheck disable=SC2086 # the options, split
"$build/korvane_http_load" "$tls_port" /metrics "$clients" "$tls_requests" $tls
pair_requests=$((requests / 100))
KORVANE_BENCH_CPU=none python3 "$src/bench/pairs.py" serve_tls \
  "$build/korvane_http_load $tls_port /metrics $clients $pair_requests $tls" \
  "$build/korvane_http_load $port /metrics $clients $pair_requests"

# 4. A wrong password: a user in the file against one not in it.
python3 "$src/bench/pairs.py" serve_unknown_user \
  "$build/korvane_http_load $tls_port /healthz 1 10 --tls=$work/cert.pem --auth=prometheus:wrong%n --expect=401" \
  "$build/korvane_http_load $tls_port /healthz 1 10 --tls=$work/cert.pem --auth=nobody:wrong%n --expect=401"
echo "TLS server peak memory: $(sed -n 's/^VmHWM:[[:space:]]*//p' "/proc/$tls_pid/status")"
for p in "$pid" "$tls_pid"; do
  kill -TERM "$p"
  wait "$p"
done
pid=
tls_pid=
