#!/usr/bin/env bash
# The shipped alert rules and dashboard (monitoring/): the rules checked
# and unit-tested by promtool, every alert with a test in which it fires;
# the dashboard parsed as JSON; every metric name that the rules and the
# dashboard's queries use found in the exposition of a test scan (single
# and repeated), or in the list of the families that come with the SMB
# server's evidence.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=build
cmake --build "$build" -j"$(nproc)" --target korvane korvane_benchgen >/dev/null
# promtool from Debian's prometheus package, unpacked once into the build
# tree and kept there for the next run.
cache="$build/ci-cache"
promtool="$cache/prometheus/usr/bin/promtool"
if [ ! -x "$promtool" ]; then
  rm -rf "$cache/prometheus" && mkdir -p "$cache"
  (cd "$cache" && apt-get download prometheus >/dev/null && dpkg-deb -x prometheus_*.deb prometheus && rm -f prometheus_*.deb)
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$promtool" check rules monitoring/korvane.rules.yml
(cd monitoring && "$OLDPWD/$promtool" test rules korvane.rules.test.yml)

# Families not in this version's exposition (none now).
later=""

"$build/korvane_benchgen" tree "$work/share" 40 20 2
export KORVANE_DRIVES=C=/
# A lock file cut short, so that every family has series.
mkdir "$work/share/torn"
head -c 1500 "$(find "$work/share" -name PDOXUSRS.LCK | sort | head -n 1)" > "$work/share/torn/PDOXUSRS.LCK"
"$build/korvane" --scan --prometheus="$work/scan.prom" "$work/share" > /dev/null || true
# The SMB server's families: a scan with a saved smbstatus document of an
# idle server, made fresh.
/usr/bin/python3 - tests/smb/fixtures/idle.json "$work/smb.json" <<'PY'
import datetime, json, sys
doc = json.load(open(sys.argv[1]))
doc["timestamp"] = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.000000+0000")
json.dump(doc, open(sys.argv[2], "w"))
PY
"$build/korvane" --scan --smb="$work/smb.json" --prometheus="$work/smb.prom" "$work/share" > /dev/null || true
"$promtool" check metrics < "$work/smb.prom"
"$build/korvane" --scan --watch=0.2 --prometheus="$work/watch.prom" "$work/share" > /dev/null &
watch_pid=$!
for _ in $(seq 600); do
  [ -e "$work/watch.prom" ] && break
  sleep 0.05
done
kill -TERM "$watch_pid"
wait "$watch_pid"

/usr/bin/python3 - monitoring "$work/scan.prom" "$work/watch.prom" "$work/smb.prom" "$later" <<'PY'
import json, re, sys
folder, scan, watch, smb, later = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], set(sys.argv[5].split())
fail = []
exposed = set()
for prom in (scan, watch, smb):
    for line in open(prom, encoding="utf-8"):
        if line.startswith("# TYPE "):
            exposed.add(line.split()[2])
name = re.compile(r"\bkorvane_[a-zA-Z0-9_]+")

# The dashboard: JSON, and the names in its queries.
dash = json.load(open(folder + "/korvane-dashboard.json", encoding="utf-8"))
queries = []
def walk(v):
    if isinstance(v, dict):
        for k, x in v.items():
            if k in ("expr", "definition", "query") and isinstance(x, str):
                queries.append(x)
            walk(x)
    elif isinstance(v, list):
        for x in v:
            walk(x)
walk(dash)
if not queries:
    fail.append("the dashboard has no queries")
used = {n for q in queries for n in name.findall(q)}

# The rules: the names in their expressions; every alert tested firing.
rules = open(folder + "/korvane.rules.yml", encoding="utf-8").read()
used |= set(name.findall("\n".join(re.findall(r"^\s*expr: (.*)$", rules, re.M))))
tests = open(folder + "/korvane.rules.test.yml", encoding="utf-8").read()
for alert in re.findall(r"^\s*- alert: (\S+)$", rules, re.M):
    if not re.search(r"alertname: %s\n\s*exp_alerts:\n\s*- exp_labels:" % re.escape(alert), tests):
        fail.append("no test in which %s fires" % alert)

for n in sorted(used - exposed - later):
    fail.append("%s is used but is neither in the exposition nor a later family" % n)
for n in sorted(later & exposed):
    fail.append("%s is in the exposition now: take it off the list of later families" % n)
if fail:
    sys.exit("46-monitoring: " + "; ".join(fail))
print("46-monitoring: %d metric names used, %d of them later families" % (len(used), len(used & later)))
PY

echo "46-monitoring: promtool accepts and tests the rules; the dashboard's metric names are the exposition's"
