#!/usr/bin/env python3
"""A fleet's monitoring with the real servers, configured by the shipped
examples (monitoring/prometheus-fleet.yml, prometheus-federation.yml,
alertmanager.yml) with only their addresses, files and intervals made the
test's own: two `korvane --serve` exporters (site "lyon" with the file
server's saved document, over TLS with basic authentication by
--web-config; site "nantes" plain), a Prometheus that scrapes them
every second and evaluates the shipped rules (their `for:` shortened in a
copy), an Alertmanager whose receivers are webhooks of this test, and a
second Prometheus that federates the first.  Everything listens on
127.0.0.1 at ports of its own; every wait has a deadline; every process is
stopped by its pid.

Checked: every target's health (a scrape with a wrong password refused
with 401, no answer in clear text on the TLS port); exactly the alerts
the shares call for firing (KorvaneStaleLocks on both,
KorvaneLockFileOrphaned on lyon's), with their labels and summaries,
delivered by the example's routes to the receivers they name; the dashboard's variables answered (site and host)
and every one of its queries evaluating with them substituted as Grafana
does, with data, every series of a directory naming its host; the
federating Prometheus holding both exporters' series with their labels.

    fleet_test.py KORVANE FIXTURE SOURCE_DIR TOOLS_DIR

TOOLS_DIR holds Debian's prometheus and prometheus-alertmanager packages
unpacked (TOOLS_DIR/prometheus/usr/bin/prometheus, ...), used when they
are not installed in /usr/bin.  Skips (77) without them.
"""
import datetime
import http.client
import http.server
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import warnings

try:
    import yaml
except ImportError:
    yaml = None

SKIP = 77
DEADLINE = 60.0
korvane, fixture, source, tools = (os.path.abspath(a) for a in sys.argv[1:5])
failures = []


def skip(why):
    print("SKIP: " + why)
    sys.exit(SKIP)


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL: " + what)
    return ok


def tool(package, name):
    for path in ("/usr/bin/" + name, os.path.join(tools, package, "usr", "bin", name)):
        if os.access(path, os.X_OK):
            return path
    skip("no %s (looked in /usr/bin and %s): Debian's %s package, installed or unpacked "
         "(.ci/steps/46-monitoring.sh unpacks it)" % (name, os.path.join(tools, package, "usr", "bin"), package))


prometheus = tool("prometheus", "prometheus")
alertmanager = tool("prometheus-alertmanager", "prometheus-alertmanager")
TEMPLATE = "/usr/share/prometheus/alertmanager/default.tmpl"
if not os.path.exists(TEMPLATE):
    skip("no %s, which Debian's Alertmanager reads at start: install the prometheus-alertmanager package "
         "(.ci/run does)" % TEMPLATE)
if yaml is None:
    skip("no PyYAML (python3-yaml) to read the shipped examples")
if not shutil.which("openssl"):
    skip("no openssl to make the TLS exporter's certificate")

work = tempfile.mkdtemp(prefix="korvane-fleet-")
began = time.monotonic()
milestones = []


started = []  # (name, Popen, log path), stopped in reverse order


def wait_for(what, test, deadline=DEADLINE, step=0.2):
    end = time.monotonic() + deadline
    while True:
        for name, proc, log in started:
            if proc.poll() is not None:
                raise AssertionError("%s ended with status %d while waiting for %s: %s"
                                     % (name, proc.returncode, what, tail(log)))
        value = test()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("waited %.0f s for %s" % (deadline, what))
        time.sleep(step)


def reached(what):
    milestones.append("%s %.1f s" % (what, time.monotonic() - began))


def tail(log, n=3000):
    with open(log, "rb") as f:
        return f.read().decode("utf-8", "replace")[-n:]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(name, argv, env=None):
    log = os.path.join(work, name + ".log")
    with open(log, "wb") as out:
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                env=dict(os.environ, **(env or {})), cwd=work)
    started.append((name, proc, log))
    return proc, log


def get(port, path, params=None, timeout=10):
    """GET http://127.0.0.1:PORT/PATH: (status, body)."""
    if params:
        path += "?" + urllib.parse.urlencode(params, doseq=True)
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        c.request("GET", path)
        r = c.getresponse()
        return r.status, r.read()
    except (OSError, http.client.HTTPException):
        return None, b""
    finally:
        c.close()


def api(port, path, params=None):
    """A Prometheus or Alertmanager API answer's data, or None."""
    status, body = get(port, path, params)
    if status != 200:
        return None
    doc = json.loads(body)
    return doc.get("data") if doc.get("status") == "success" else None


def write_json(path, doc, mode=0o644):
    # Prometheus's and Alertmanager's configurations are YAML, of which JSON
    # is a part.
    with open(path, "w", encoding="utf-8") as f:
        json.dump(doc, f, indent=1)
    os.chmod(path, mode)
    return path


# The shares.  Both hold a stale lock (session 9 is not in the network
# control file); lyon's lock file is orphaned by its saved document of an
# idle server, made fresh.
shares = {}
for site, tables in (("lyon", ["INVOICES"]), ("nantes", ["CUSTOMER", "ORDERS"])):
    root = os.path.join(work, site)
    subprocess.run([fixture, root] + tables, check=True, timeout=30)
    shares[site] = root
with open(os.path.join(source, "tests", "smb", "fixtures", "idle.json"), encoding="utf-8") as f:
    doc = json.load(f)
doc["timestamp"] = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.000000+0000")
saved = write_json(os.path.join(work, "smbstatus.json"), doc)
directory = {site: os.path.join(root, "data") for site, root in shares.items()}


def example(name):
    with open(os.path.join(source, "monitoring", name), encoding="utf-8") as f:
        return yaml.safe_load(f)


fleet, federation, routes = example("prometheus-fleet.yml"), example("prometheus-federation.yml"), \
    example("alertmanager.yml")
template = {j["job_name"]: j for j in fleet["scrape_configs"]}["korvane-lyon"]
server_name = template["tls_config"]["server_name"]

# Lyon's exporter over TLS with basic authentication (--web-config): a
# certificate for the name the example expects, the password's bcrypt hash,
# the file readable by its owner alone.
try:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        import crypt
except ImportError:
    skip("no crypt module in this Python to make the password's bcrypt hash")
PASSWORD = "fleet-test-password"
subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=" + server_name,
                "-addext", "subjectAltName=DNS:%s,IP:127.0.0.1" % server_name,
                "-keyout", os.path.join(work, "lyon.key"), "-out", os.path.join(work, "lyon.crt")],
               check=True, capture_output=True, timeout=60)
os.chmod(os.path.join(work, "lyon.key"), 0o600)
web = {"tls_server_config": {"cert_file": "lyon.crt", "key_file": "lyon.key"},
       "basic_auth_users": {template["basic_auth"]["username"]:
                            crypt.crypt(PASSWORD, crypt.mksalt(crypt.METHOD_BLOWFISH))}}
lyon_extra = ["--smb=" + saved, "--smb-max-age=600",
              "--web-config=" + write_json(os.path.join(work, "web-config.yml"), web, 0o600)]
for name, secret in (("right", PASSWORD), ("wrong", PASSWORD + "-not")):
    with open(os.path.join(work, name + ".password"), "w", encoding="utf-8") as f:
        f.write(secret)

# The exporters, at ports the system chooses (said on standard error).
exporter = {}
try:
    for site, extra in (("lyon", lyon_extra), ("nantes", [])):
        proc, log = start("korvane-" + site,
                          [korvane, "--serve=127.0.0.1:0", "--watch=0.5"] + extra + [directory[site]],
                          env={"KORVANE_DRIVES": "N=" + os.path.join(shares[site], "net")})

        def port(log=log):
            m = re.search(r"serving https?://127\.0\.0\.1:(\d+)/", tail(log))
            return int(m.group(1)) if m else None

        exporter[site] = "127.0.0.1:%d" % wait_for("the %s exporter's port" % site, port)
    instance = dict(exporter)
    print("exporters: lyon %s (TLS), nantes %s" % (exporter["lyon"], exporter["nantes"]))

    # The webhooks: every POST's JSON kept with the receiver in its path.
    delivered = []

    class Webhook(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            delivered.append((self.path.lstrip("/"), json.loads(body)))
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, *args):
            pass

    hook = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Webhook)
    threading.Thread(target=hook.serve_forever, daemon=True).start()

    # The example's routes and inhibitions; each receiver a webhook, every
    # route's waits 1 s.
    def quick(route):
        for k in ("group_wait", "group_interval"):
            if k in route or route is routes["route"]:
                route[k] = "1s"
        for r in route.get("routes", []):
            quick(r)

    routes.pop("global", None)
    quick(routes["route"])
    routes["receivers"] = [{"name": r["name"], "webhook_configs": [
        {"url": "http://127.0.0.1:%d/%s" % (hook.server_address[1], r["name"]), "send_resolved": False}]}
        for r in routes["receivers"]]
    am_port, am_cluster = free_port(), free_port()
    am_config = write_json(os.path.join(work, "alertmanager.yml"), routes)
    os.mkdir(os.path.join(work, "am-data"))
    start("alertmanager", [alertmanager, "--config.file=" + am_config,
                           "--storage.path=" + os.path.join(work, "am-data"),
                           "--web.listen-address=127.0.0.1:%d" % am_port,
                           "--cluster.listen-address=127.0.0.1:%d" % am_cluster])

    # The shipped rules with every for: shortened to 2 s (still pending once
    # before firing, at an evaluation every second).
    with open(os.path.join(source, "monitoring", "korvane.rules.yml"), encoding="utf-8") as f:
        rules = f.read()
    rules_copy = os.path.join(work, "korvane.rules.yml")
    with open(rules_copy, "w", encoding="utf-8") as f:
        f.write(re.sub(r"^(\s+)for: \S+$", r"\1for: 2s", rules, flags=re.M))

    # The fleet's example: its lyon job (TLS, basic authentication, its
    # server_name) for lyon's exporter, its nantes job without TLS for the
    # plain one; their labels as they are.
    def job(name, site, password=None):
        j = json.loads(json.dumps({x["job_name"]: x for x in fleet["scrape_configs"]}["korvane-" + site]))
        j["job_name"] = name
        j["static_configs"] = [{"targets": [exporter[site]], "labels": j["static_configs"][0]["labels"]}]
        if site == "lyon":
            j["tls_config"]["ca_file"] = os.path.join(work, "lyon.crt")
            j["basic_auth"]["password_file"] = os.path.join(work, password + ".password")
        else:
            for k in ("scheme", "tls_config", "basic_auth"):
                j.pop(k, None)
        return j

    jobs = [job("korvane-lyon", "lyon", "right"), job("korvane-nantes", "nantes"),
            job("korvane-lyon-wrong-password", "lyon", "wrong")]
    job_labels = {j["job_name"]: j["static_configs"][0]["labels"] for j in jobs}
    prom_port = free_port()
    fleet.update({"rule_files": [rules_copy], "scrape_configs": jobs,
                  "alerting": {"alertmanagers": [{"static_configs": [{"targets": ["127.0.0.1:%d" % am_port]}]}]}})
    fleet["global"].update({"scrape_interval": "1s", "scrape_timeout": "1s", "evaluation_interval": "1s"})
    prom_config = write_json(os.path.join(work, "prometheus.yml"), fleet)
    # The federation's example, from the first Prometheus (plain here).
    central_port = free_port()
    federation["global"].update({"scrape_interval": "1s", "scrape_timeout": "1s", "evaluation_interval": "1s"})
    for j in federation["scrape_configs"]:
        for k in ("scheme", "tls_config", "basic_auth"):
            j.pop(k, None)
        j["static_configs"] = [{"targets": ["127.0.0.1:%d" % prom_port]}]
    central_config = write_json(os.path.join(work, "central.yml"), federation)
    for name, config, port in (("prometheus", prom_config, prom_port), ("central", central_config, central_port)):
        start(name, [prometheus, "--config.file=" + config, "--storage.tsdb.path=" + os.path.join(work, name + "-data"),
                     "--web.listen-address=127.0.0.1:%d" % port])

    # Every target scraped: the exporters up, the wrong password down with 401.
    def targets():
        data = api(prom_port, "/api/v1/targets")
        active = {t["labels"]["job"]: t for t in (data or {}).get("activeTargets", [])}
        if len(active) == len(jobs) and all(t["health"] != "unknown" for t in active.values()):
            return active
        return None

    active = wait_for("every target of the first Prometheus scraped", targets)
    reached("scraped")
    for name in ("korvane-lyon", "korvane-nantes"):
        t = active[name]
        check(t["health"] == "up", "%s: health %s: %s" % (name, t["health"], t.get("lastError")))
        check(t["scrapeUrl"].startswith("https://" if name == "korvane-lyon" else "http://"),
              "%s: scraped at %s" % (name, t["scrapeUrl"]))
    t = active["korvane-lyon-wrong-password"]
    check(t["health"] == "down" and "401" in t.get("lastError", ""),
          "a scrape with a wrong password: health %s, %r" % (t["health"], t.get("lastError")))
    # Nothing answers in clear text on the TLS port.
    status, _ = get(int(exporter["lyon"].split(":")[1]), "/metrics", timeout=5)
    check(status is None, "the TLS exporter answered plain HTTP with status %s" % status)

    # Exactly the alerts the shares call for, firing, and the receiver the
    # example's routes give each: lyon's desk for lyon, the help desk else.
    want = {("KorvaneStaleLocks", "lyon", instance["lyon"], directory["lyon"]): "helpdesk-lyon",
            ("KorvaneLockFileOrphaned", "lyon", instance["lyon"], directory["lyon"]): "helpdesk-lyon",
            ("KorvaneStaleLocks", "nantes", instance["nantes"], directory["nantes"]): "helpdesk"}

    def key(labels):
        return (labels.get("alertname"), labels.get("site"), labels.get("instance"), labels.get("directory"))

    def firing():
        data = api(prom_port, "/api/v1/alerts")
        alerts = [a for a in (data or {}).get("alerts", []) if a["state"] == "firing"]
        return alerts if {key(a["labels"]) for a in alerts} >= set(want) else None

    alerts = wait_for("the alerts firing in the first Prometheus", firing)
    reached("firing")
    check({key(a["labels"]) for a in alerts} == set(want),
          "firing alerts besides: %s" % sorted({key(a["labels"]) for a in alerts} - set(want)))
    summary = {"KorvaneStaleLocks": "Stale Paradox locks in %s",
               "KorvaneLockFileOrphaned": "An orphaned Paradox lock file in %s"}
    for a in alerts:
        name, site, inst, where = key(a["labels"])
        check(a["labels"] == dict(job_labels["korvane-" + site], alertname=name, severity="warning",
                                  job="korvane-" + site, instance=inst, directory=where),
              "the labels of %s: %r" % (name, a["labels"]))
        check(a["annotations"].get("summary") == summary[name] % where,
              "the summary of %s: %r" % (name, a["annotations"].get("summary")))

    # Delivered by Alertmanager, to the receivers the routes name.
    def received():
        got = {key(a["labels"]): receiver for receiver, d in list(delivered) for a in d.get("alerts", [])}
        return got if set(got) >= set(want) else None

    got = wait_for("Alertmanager's deliveries to the webhooks", received)
    reached("delivered")
    check(got == want, "delivered to: %r" % got)
    for receiver, d in delivered:
        check(d["receiver"] == receiver, "a delivery for %s posted to %s" % (d["receiver"], receiver))
        for a in d["alerts"]:
            name, _, _, where = key(a["labels"])
            check(a["status"] == "firing" and a["labels"].get("region") == fleet["global"]["external_labels"]["region"]
                  and a["annotations"].get("summary") == summary.get(name, "%s") % where,
                  "delivered %s: %s, %r" % (name, a["status"], a))

    # The dashboard: its variables' queries, then every panel's query with
    # them substituted as Grafana does (All is the variable's allValue; a
    # choice of several is a group of alternatives, each escaped for a
    # regular expression inside a PromQL string).
    with open(os.path.join(source, "monitoring", "korvane-dashboard.json"), encoding="utf-8") as f:
        dash = json.load(f)
    variables = {v["name"]: v for v in dash["templating"]["list"]}
    check(set(variables) == {"site", "instance"}, "the dashboard's variables: %s" % sorted(variables))

    def label_values(definition, bindings):
        m = re.fullmatch(r"label_values\((.*), (\w+)\)", definition)
        selector = substitute(m.group(1), bindings)
        data = api(prom_port, "/api/v1/series", {"match[]": selector})
        return sorted({s[m.group(2)] for s in data or [] if m.group(2) in s})

    def regex_value(values):
        return "(" + "|".join(re.sub(r"([\\$^*{}\[\]'+?.()|])", r"\\\\\1", v) for v in values) + ")"

    def substitute(expr, bindings):
        for name, value in bindings.items():
            expr = expr.replace("$" + name, value)
        return expr

    all_bindings = {name: v["allValue"] for name, v in variables.items()}
    wait_for("the site variable's values",
             lambda: label_values(variables["site"]["definition"], all_bindings) == ["lyon", "nantes"])
    hosts = label_values(variables["instance"]["definition"], all_bindings)
    check(hosts == sorted(instance.values()), "the host variable's values: %s" % hosts)
    lyon_hosts = label_values(variables["instance"]["definition"], dict(all_bindings, site=regex_value(["lyon"])))
    check(lyon_hosts == [instance["lyon"]], "the host variable for the site lyon: %s" % lyon_hosts)

    targets = []
    for panel in dash["panels"]:
        for t in panel.get("targets", []):
            targets.append((panel, t))
    # Both shares hold locks and stale locks, and lyon's exporter has
    # the file server's evidence: under each choice every query, the lock
    # panels' among them, has data, and every series of a directory names
    # its host.
    choices = {"all": (all_bindings, set(instance.values())),
               "both hosts": (dict(all_bindings, instance=regex_value(sorted(instance.values()))),
                              set(instance.values())),
               "site lyon": (dict(all_bindings, site=regex_value(["lyon"])), {instance["lyon"]})}
    evaluated = 0
    for choice, (bindings, hosts) in choices.items():
        for panel, t in targets:
            where = "%s %s (%s)" % (panel["title"], t["refId"], choice)
            expr = substitute(t["expr"], bindings)
            check("$" not in expr, "%s: a variable left in %r" % (where, expr))
            data = api(prom_port, "/api/v1/query", {"query": expr})
            if not check(data is not None, "%s: the query does not evaluate: %s" % (where, expr)):
                continue
            evaluated += 1
            result = data["result"] if data["resultType"] == "vector" else []
            check(result, "%s: no data: %s" % (where, expr))
            for series in result:
                labels = series["metric"]
                if "directory" in labels:
                    check("instance" in labels, "%s: a directory's series without its host: %r" % (where, labels))
                if "instance" in labels:
                    check(labels["instance"] in hosts, "%s: a host not chosen: %r" % (where, labels))
    print("dashboard: %d queries evaluated for %d choices of its variables" % (evaluated, len(choices)))

    # The federating Prometheus: both exporters' series with the labels they
    # had, the region's external label added; every target's up.
    region = fleet["global"]["external_labels"]["region"]

    def federated(query, count):
        data = api(central_port, "/api/v1/query", {"query": query})
        got = sorted((s["metric"].get("job"), s["metric"].get("site"), s["metric"].get("region"),
                      s["metric"].get("instance"), s["metric"].get("directory"), s["value"][1])
                     for s in (data or {}).get("result", []))
        return got if len(got) >= count else None

    got = wait_for("both exporters' series in the federating Prometheus", lambda: federated("korvane_build_info", 2))
    reached("federated")
    check(got == sorted(("korvane-" + s, s, region, instance[s], None, "1") for s in instance),
          "federated korvane_build_info: %r" % got)
    got = federated("korvane_stale_locks", 2)
    check(got == sorted(("korvane-" + s, s, region, instance[s], directory[s], "1") for s in instance),
          "federated korvane_stale_locks: %r" % got)
    got = wait_for("every target's up in the federating Prometheus",
                   lambda: federated('up{job=~"korvane-.*"}', len(jobs)))
    check(sorted((j, v) for j, _, _, _, _, v in got) == sorted((j, "0" if "wrong" in j else "1") for j in job_labels),
          "federated up: %r" % got)

    print("times: " + ", ".join(milestones))

    # Stopped by their pids, the exporters with status 0.
    while started:
        name, proc, log = started.pop()
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            check(False, "%s did not end within 30 s of SIGTERM" % name)
        if name.startswith("korvane-"):
            check(proc.returncode == 0, "%s: status %d after SIGTERM: %s" % (name, proc.returncode, tail(log)))
    hook.shutdown()
except AssertionError as e:
    check(False, str(e))
    for name, proc, log in started:
        print("--- %s:\n%s" % (name, tail(log)))
finally:
    for name, proc, log in started:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    shutil.rmtree(work, ignore_errors=True)

if failures:
    print("%d failures" % len(failures))
    sys.exit(1)
print("ok: %d alerts fired and routed, the dashboard's queries evaluated, both exporters federated, "
      "lyon's scraped over TLS with basic authentication" % len(want))
