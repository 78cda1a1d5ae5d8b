#!/usr/bin/env python3
"""The page in a real browser: headless Chromium, with its background
requests off and a profile of its own, in a network namespace that holds
only loopback where the machine allows one (the server runs inside it too).

  * --dump-dom of / over a copy of a real site's tree: the DOM holds every
    lock the API lists, and Chromium logs no Content-Security-Policy error;
  * Chromium driven over its DevTools pipe: the open page shows a lock that
    a writer takes meanwhile without reloading, reports no CSP violation,
    filters and sorts; screenshots of it (desktop and phone widths) are
    written to OUT_DIR (kept, never compared).

    serve_browser.py KORVANE FIXTURE SOURCE_DIR REALDATA OUT_DIR
"""
import base64
import json
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_common import DEADLINE, Server, Share, skip, wait_for  # noqa: E402

korvane, fixture, source, realdata, out_dir = sys.argv[1:6]
chromium = shutil.which("chromium") or shutil.which("chromium-browser")
if not chromium:
    skip("no chromium: the page is not loaded in a browser")
if not os.path.isdir(os.path.join(realdata, "site1")):
    skip("no real data at %s: the page over a real site is not loaded" % realdata)

# Into a network namespace of loopback only, once, where it can be made.
if not os.environ.get("KORVANE_SERVE_NETNS") and shutil.which("unshare") and shutil.which("ip"):
    inner = [shutil.which("unshare"), "--net", "--map-root-user", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
             sys.executable] + sys.argv
    probe = subprocess.run([shutil.which("unshare"), "--net", "--map-root-user", "ip", "link", "set", "lo", "up"],
                           capture_output=True)
    if probe.returncode == 0:
        os.execve(inner[0], inner, dict(os.environ, KORVANE_SERVE_NETNS="1"))
    print("note: no network namespace here (%s); Chromium runs on the host's loopback" % probe.stderr.decode().strip())

QUIET = ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
         "--disable-background-networking", "--disable-component-update", "--disable-sync", "--disable-extensions",
         "--disable-default-apps", "--disable-domain-reliability", "--metrics-recording-only", "--mute-audio",
         "--disable-features=Translate,OptimizationHints,MediaRouter,AutofillServerCommunication"]
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL: " + what)


work = tempfile.mkdtemp(prefix="korvane-browser-")
site = os.path.join(work, "site1")
shutil.copytree(os.path.join(realdata, "site1"), site)
share = Share(fixture, ["CUSTOMER"], root=os.path.join(work, "share"))
server = Server(korvane, [site, os.path.join(share.dir, "data")], "P=%s;%s" % (site, share.drives))
url = "http://127.0.0.1:%d/" % server.port


def chromium_run(extra, profile):
    p = subprocess.run(["timeout", "60", chromium] + QUIET + ["--user-data-dir=" + os.path.join(work, profile),
                                                               "--enable-logging=stderr", "--v=0"] + extra + [url],
                       capture_output=True, timeout=90)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


try:
    locks = json.loads(server.request("GET", "/api/locks")[2])["locks"]
    real = [l for l in locks if l["directory"] == site]
    check(len(real) > 0, "the real site holds no lock")

    # The DOM as Chromium made it, with script on.
    status, dom, log = chromium_run(["--dump-dom"], "profile-dump")
    check(status == 0, "chromium --dump-dom: status %d: %s" % (status, log[-2000:]))
    rows = re.findall(r"<tr(?: class=\"[^\"]*\")?><td>([^<]*)</td><td class=\"n\" data-v=\"(\d+)\">", dom)
    want = sorted(("-" if l["table"] is None else l["table"], str(l["session"])) for l in locks)
    check(sorted(rows) == want, "the DOM's lock rows %d, the API's %d" % (len(rows), len(want)))
    check(site in dom, "the DOM does not name the real site's directory")
    csp_lines = [x for x in log.splitlines() if "Content Security Policy" in x or "Refused to" in x]
    check(not csp_lines, "Chromium logged CSP errors: %s" % csp_lines[:3])

    # The open page over the DevTools pipe.
    r3, w3 = os.pipe()  # to Chromium: its fd 3
    r4, w4 = os.pipe()  # from Chromium: its fd 4
    errlog = open(os.path.join(work, "chromium.log"), "wb")

    def child_fds():
        os.dup2(r3, 3)
        os.dup2(w4, 4)

    browser = subprocess.Popen(["timeout", "120", chromium] + QUIET + [
        "--user-data-dir=" + os.path.join(work, "profile-live"), "--remote-debugging-pipe", "--window-size=1280,900",
        "about:blank"], stdin=subprocess.DEVNULL, stdout=errlog, stderr=errlog, preexec_fn=child_fds, pass_fds=(3, 4))
    os.close(r3)
    os.close(w4)
    pending = [b""]
    events = []
    next_id = [0]

    def send(method, params=None, session=None):
        next_id[0] += 1
        msg = {"id": next_id[0], "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        os.write(w3, json.dumps(msg).encode() + b"\0")
        return wait_reply(next_id[0])

    def read_messages(timeout):
        ready, _, _ = select.select([r4], [], [], timeout)
        if not ready:
            return []
        chunk = os.read(r4, 1 << 20)
        if not chunk:
            raise AssertionError("chromium closed its pipe")
        parts = (pending[0] + chunk).split(b"\0")
        pending[0] = parts.pop()
        return [json.loads(p) for p in parts if p]

    def wait_reply(n):
        end = time.monotonic() + DEADLINE
        while time.monotonic() < end:
            for m in read_messages(0.5):
                if m.get("id") == n:
                    if "error" in m:
                        raise AssertionError("DevTools: %s" % m["error"])
                    return m.get("result", {})
                events.append(m)
        raise AssertionError("no DevTools reply in %.0f s" % DEADLINE)

    def evaluate(expression, session):
        r = send("Runtime.evaluate", {"expression": expression, "returnByValue": True}, session)
        return r.get("result", {}).get("value")

    try:
        target = send("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = send("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        for domain in ("Page", "Runtime", "Log"):
            send(domain + ".enable", {}, session)
        send("Page.addScriptToEvaluateOnNewDocument", {"source": (
            "window.__violations = []; document.addEventListener('securitypolicyviolation',"
            " function (e) { window.__violations.push(e.violatedDirective + ' ' + e.blockedURI); });")}, session)
        send("Page.navigate", {"url": url}, session)
        wait_for("the page's lock rows", lambda: (evaluate(
            "document.querySelectorAll('table.locks tbody tr').length", session) or 0) == len(locks))
        evaluate("window.__marker = 'not reloaded'", session)
        # A writer takes a lock on a new table: the page shows it by script.
        share.write(["CUSTOMER", "NEWTABLE"])
        wait_for("the new lock on the open page", lambda: evaluate(
            "Array.prototype.some.call(document.querySelectorAll('table.locks td'),"
            " function (td) { return td.textContent === 'NEWTABLE'; })", session), step=0.5)
        check(evaluate("window.__marker", session) == "not reloaded", "the page reloaded instead of redrawing")
        title = evaluate("document.title", session)
        check(title == "%d locks, %d stale - Korvane" % (len(locks) + 1, sum(1 for l in locks if l["stale"])),
              "the redrawn page's title is %r" % title)
        check(evaluate("document.querySelector('meta[http-equiv=refresh]') === null", session),
              "a meta refresh is in force with script on")
        # The filter hides every row that does not hold its text.
        shown = evaluate("(function () { var f = document.getElementById('filter'); f.value = 'newtable';"
                         " f.dispatchEvent(new Event('input'));"
                         " return Array.prototype.filter.call(document.querySelectorAll('table.locks tbody tr'),"
                         " function (r) { return !r.hidden; }).length; })()", session)
        check(shown == 1, "the filter shows %r rows, not 1" % shown)
        # The Session column sorts down on a second click.
        order = evaluate("(function () { var f = document.getElementById('filter'); f.value = '';"
                         " f.dispatchEvent(new Event('input'));"
                         " var t = document.querySelector('table.locks'), b = t.tHead.rows[0].cells[1].firstChild;"
                         " b.click(); b.click();"
                         " return Array.prototype.map.call(t.tBodies[0].rows,"
                         " function (r) { return Number(r.cells[1].textContent); }); })()", session)
        check(order == sorted(order, reverse=True), "sorting by session down gives %r" % order)
        violations = evaluate("window.__violations", session)
        check(violations == [], "CSP violations on the open page: %r" % violations)
        logged = [e for e in events if e.get("method") in ("Log.entryAdded", "Runtime.exceptionThrown",
                                                          "Runtime.consoleAPICalled")]
        check(not logged, "the page logged: %r" % logged[:3])
        os.makedirs(out_dir, exist_ok=True)
        for name, metrics in (("serve-page.png", None),
                              ("serve-page-phone.png", {"width": 390, "height": 844, "deviceScaleFactor": 2,
                                                        "mobile": True})):
            if metrics:
                send("Emulation.setDeviceMetricsOverride", metrics, session)
            shot = send("Page.captureScreenshot", {"format": "png"}, session)["data"]
            with open(os.path.join(out_dir, name), "wb") as f:
                f.write(base64.b64decode(shot))
        # With script off the noscript's meta refresh is in the head, and
        # the rows are the server's.
        quiet = send("Target.createTarget", {"url": "about:blank"})["targetId"]
        off = send("Target.attachToTarget", {"targetId": quiet, "flatten": True})["sessionId"]
        send("Page.enable", {}, off)
        send("Emulation.setScriptExecutionDisabled", {"value": True}, off)
        send("Page.navigate", {"url": url}, off)

        def html_without_script():
            # The noscript refresh reloads the page every second: a reload
            # between the two calls takes the node away, and the next try
            # reads the new document.
            try:
                root = send("DOM.getDocument", {"depth": -1}, off)["root"]
                html = send("DOM.getOuterHTML", {"nodeId": root["nodeId"]}, off)["outerHTML"]
            except AssertionError as e:
                if "Could not find node" not in str(e):
                    raise
                return None
            return html if "</tbody>" in html else None

        head = wait_for("the page without script", html_without_script)
        check(re.search(r'<head>.*<noscript><meta http-equiv="refresh" content="1"></noscript>.*</head>', head, re.S)
              is not None, "without script the head holds no meta refresh")
        check("NEWTABLE" in head, "without script the page lacks the new lock")
        send("Browser.close")
    finally:
        try:
            browser.wait(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            browser.kill()
            browser.wait()
    server.stop()
finally:
    server.kill()
    shutil.rmtree(work, ignore_errors=True)

if failures:
    print("%d failures" % len(failures))
    sys.exit(1)
print("ok: screenshots in " + out_dir)
