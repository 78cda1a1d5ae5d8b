#!/usr/bin/env bash
# The shipped alert rules, dashboard and examples (monitoring/): the rules
# checked and unit-tested by promtool, every alert with a test in which it
# fires; the fleet's and the federation's Prometheus configurations checked
# by promtool, the Alertmanager routes by amtool; the dashboard parsed as
# JSON; every metric name that the rules and the dashboard's queries use
# found in the exposition of a test scan (single and repeated), or in the
# list of the families that come with the SMB server's evidence.  Then the
# real thing (ctest's label monitoring, tests/monitoring/fleet_test.py): a
# Prometheus, an Alertmanager and a federating Prometheus configured by the
# examples, scraping two korvane --serve exporters; here it may not skip.
set -euo pipefail
cd "$(dirname "$0")/../.."
step_start=$EPOCHREALTIME

build=build
cmake --build "$build" -j"$(nproc)" --target korvane korvane_benchgen korvane_serve_fixture >/dev/null
# Debian's prometheus (promtool, and the server the fleet test runs) and
# prometheus-alertmanager (amtool) packages, unpacked once into the build
# tree and kept there for the next run.  The fleet test's Alertmanager is
# the installed one (.ci/run installs it): Debian's reads its default
# template from /usr/share/prometheus/alertmanager/ and nowhere else.
cache="$build/ci-cache"
for package in prometheus prometheus-alertmanager; do
  if [ ! -e "$cache/$package/DEBIAN-UNPACKED" ]; then
    rm -rf "${cache:?}/$package" && mkdir -p "$cache"
    (cd "$cache" && apt-get download "$package" >/dev/null && dpkg-deb -x "${package}"_*.deb "$package" \
      && rm -f "${package}"_*.deb && touch "$package/DEBIAN-UNPACKED")
  fi
done
promtool="$cache/prometheus/usr/bin/promtool"
amtool="$cache/prometheus-alertmanager/usr/bin/amtool"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$promtool" check rules monitoring/korvane.rules.yml
(cd monitoring && "$OLDPWD/$promtool" test rules korvane.rules.test.yml)
# The examples: the fleet's configuration names korvane.rules.yml beside
# it, which promtool checks with it.
"$promtool" check config monitoring/prometheus-fleet.yml monitoring/prometheus-federation.yml
"$amtool" check-config monitoring/alertmanager.yml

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

fleet_start=$EPOCHREALTIME
ctest --test-dir "$build" -L '^monitoring$' --output-on-failure | tee "$work/ctest.out"
if grep -q 'Skipped\|No tests were found' "$work/ctest.out"; then
  echo "46-monitoring: the fleet test did not run (see above)" >&2
  exit 1
fi
end=$EPOCHREALTIME
echo "46-monitoring: promtool accepts and tests the rules and the examples, amtool the routes; the dashboard's metric names are the exposition's"
awk -v a="$step_start" -v b="$fleet_start" -v c="$end" \
  'BEGIN { printf "46-monitoring: the fleet test %.1f s, the step %.1f s\n", c - b, c - a }'
