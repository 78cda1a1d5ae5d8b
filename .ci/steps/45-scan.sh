#!/usr/bin/env bash
# The scan's outputs checked by the tools that read them: the exposition
# format of a generated share by promtool (Debian's prometheus package,
# unpacked, not installed: its install script would start the server), and
# the JSON document of the same share against docs/scan.schema.json; the
# exposition of the repeated scan (--scan --watch), stopped by SIGTERM; the
# README's alert rules by promtool check rules; the scan with the Samba
# settings audit (--check-samba) where testparm is installed.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=build
cmake --build "$build" -j"$(nproc)" --target korvane korvane_benchgen >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Unpacked once into the build tree, kept for the next run and the next step.
cache="$build/ci-cache"
promtool="$cache/prometheus/usr/bin/promtool"
if [ ! -x "$promtool" ]; then
  rm -rf "$cache/prometheus" && mkdir -p "$cache"
  (cd "$cache" && apt-get download prometheus >/dev/null && dpkg-deb -x prometheus_*.deb prometheus && rm -f prometheus_*.deb)
fi
"$promtool" --version | head -n 1

"$build/korvane_benchgen" tree "$work/share" 2000 200 5
# Its lock files name their network control files on drive C:, which the
# scan takes from the drive map only.
export KORVANE_DRIVES=C=/
# A damaged lock file and a directory without a network control file, so
# that every family has series.
head -c 1500 "$work/share/a1/b0/PDOXUSRS.LCK" > "$work/share/a2/PDOXUSRS.LCK"
status=0
"$build/korvane" --scan --prometheus="$work/korvane.prom" "$work/share" > /dev/null || status=$?
[ "$status" = 2 ] || { echo "45-scan: the scan ended with status $status, not 2" >&2; exit 1; }
"$promtool" check metrics < "$work/korvane.prom"
lint=$("$promtool" check metrics < "$work/korvane.prom" 2>&1)
[ -z "$lint" ] || { echo "$lint" >&2; exit 1; }
grep -q '^korvane_stale_locks{directory="[^"]*"} [1-9]' "$work/korvane.prom" ||
  { echo "45-scan: no stale lock counted: the lock files' network control files were not read" >&2; exit 1; }
# Standard output carries the same families.
"$build/korvane" --scan --prometheus "$work/share" > "$work/stdout.prom" || true
"$promtool" check metrics < "$work/stdout.prom"
diff <(grep -v -e duration -e last_success "$work/korvane.prom") <(grep -v -e duration -e last_success "$work/stdout.prom")

# The repeated scan: the file one of its scans writes, with the age
# gauges, taken once it is there; SIGTERM ends the scan with status 0.
"$build/korvane" --scan --watch=0.5 --alert-age=1s --prometheus="$work/watch.prom" "$work/share" > "$work/watch.out" &
watch_pid=$!
for _ in $(seq 600); do
  [ -e "$work/watch.prom" ] && break
  sleep 0.05
done
cp "$work/watch.prom" "$work/watch-first.prom"
kill -TERM "$watch_pid"
watch_status=0
wait "$watch_pid" || watch_status=$?
[ "$watch_status" = 0 ] || { echo "45-scan: the repeated scan ended with status $watch_status, not 0" >&2; exit 1; }
[ ! -s "$work/watch.out" ] || { echo "45-scan: the repeated scan wrote to standard output" >&2; exit 1; }
for prom in "$work/watch-first.prom" "$work/watch.prom"; do
  lint=$("$promtool" check metrics < "$prom" 2>&1)
  [ -z "$lint" ] || { echo "$lint" >&2; exit 1; }
  grep -q '^korvane_oldest_lock_age_seconds{directory="' "$prom"
  grep -q '^korvane_locks_over_alert_age{directory="' "$prom"
done
# Its families are the single scan's and the two of the ages.
diff <(grep '^# TYPE' "$work/korvane.prom") \
     <(grep '^# TYPE' "$work/watch.prom" | grep -v -e korvane_oldest_lock_age_seconds -e korvane_locks_over_alert_age)

"$build/korvane" --scan --json "$work/share" > "$work/scan.json" || true
/usr/bin/jsonschema -i "$work/scan.json" docs/scan.schema.json
# With the Samba settings audit (testparm from samba-common-bin): a share
# over the generated tree with oplocks on by default, its findings among the
# scan's in the exposition and the JSON document.
if command -v testparm > /dev/null; then
  printf '[global]\n  workgroup = CI\n[share]\n  path = %s\n  read only = no\n' "$work/share" > "$work/smb.conf"
  "$build/korvane" --scan --check-samba="$work/smb.conf" --prometheus="$work/samba.prom" "$work/share" > /dev/null || true
  lint=$("$promtool" check metrics < "$work/samba.prom" 2>&1)
  [ -z "$lint" ] || { echo "$lint" >&2; exit 1; }
  grep -q '^korvane_samba_findings{share="share",severity="warning"} 2$' "$work/samba.prom" ||
    { echo "45-scan: korvane_samba_findings does not count the share's two warnings" >&2; exit 1; }
  "$build/korvane" --scan --json --check-samba="$work/smb.conf" "$work/share" > "$work/samba.json" || true
  /usr/bin/jsonschema -i "$work/samba.json" docs/scan.schema.json
fi
# The README's alert rules, as an administrator pastes them: each snippet
# (a block indented by four spaces that begins with "groups:") on its own,
# and all of them in one rules file under a single "groups:".
/usr/bin/python3 - README.md "$work" <<'PY'
import sys
lines = open(sys.argv[1], encoding="utf-8").read().split("\n")
snippets, i = [], 0
while i < len(lines):
    if lines[i] != "    groups:":
        i += 1
        continue
    block = []
    while i < len(lines) and lines[i].startswith("    "):
        block.append(lines[i][4:])
        i += 1
    snippets.append(block)
if len(snippets) < 2:
    sys.exit("45-scan: the README's alert rules not found")
for n, block in enumerate(snippets):
    with open("%s/rules-%d.yml" % (sys.argv[2], n), "w", encoding="utf-8") as f:
        f.write("\n".join(block) + "\n")
with open("%s/rules-together.yml" % sys.argv[2], "w", encoding="utf-8") as f:
    f.write("\n".join(snippets[0] + [l for block in snippets[1:] for l in block[1:]]) + "\n")
PY
for rules in "$work"/rules-*.yml; do
  "$promtool" check rules "$rules"
done

echo "45-scan: promtool and the schema accept the scan's outputs and the README's alert rules"
