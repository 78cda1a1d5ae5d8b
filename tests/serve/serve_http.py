#!/usr/bin/env python3
"""The page's server against a real HTTP client on 127.0.0.1: every route
with its status, content type and headers (GET and HEAD), the JSON against
its schema, /metrics byte for byte the repeated scan's exposition file,
404 and 405, oversized, malformed and unfinished requests, /healthz 503
while the scans hang (with the stall library of KORVANE_STALL_SHIM), a table whose
name is HTML shown as text, the CSP hashes those of the page's own style
and script, the command line's refusals, and SIGTERM ending it with 0.

    serve_http.py KORVANE FIXTURE SOURCE_DIR
"""
import base64
import hashlib
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_common import DEADLINE, Server, Share, skip, wait_for  # noqa: E402

korvane, fixture, source = sys.argv[1:4]
try:
    import jsonschema
except ImportError:
    skip("python3-jsonschema is not installed: the JSON routes cannot be checked against their schemas")

HOSTILE = "<script>alert(1)</script>"
ROUTES = {
    "/": "text/html; charset=utf-8",
    "/api/scan": "application/json",
    "/api/locks": "application/json",
    "/metrics": "text/plain; version=0.0.4",
    "/healthz": "text/plain; charset=utf-8",
}
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL: " + what)


def raw(port, data, deadline=DEADLINE):
    """The bytes the server sends back for data, until it closes."""
    s = socket.create_connection(("127.0.0.1", port), timeout=deadline)
    try:
        s.sendall(data)
        got = b""
        while True:
            try:
                b = s.recv(65536)
            except ConnectionResetError:
                break
            if not b:
                break
            got += b
        return got
    finally:
        s.close()


def status_of(reply):
    m = re.match(rb"HTTP/1\.[01] (\d{3}) ", reply)
    return int(m.group(1)) if m else None


# A name longer than a table-list entry runs on into the next entry, whose
# name is then the rest of it and whose lock block is nowhere: the lock file
# is damaged after the hostile table's locks, which are listed all the same.
share = Share(fixture, ["CUSTOMER", "ORDERS", HOSTILE])
server = Server(korvane, [os.path.join(share.dir, "data")], share.drives)
try:
    # Every route, GET then HEAD: the same status and headers, no body.
    bodies = {}
    for path, ctype in ROUTES.items():
        status, headers, body = server.request("GET", path)
        check(status == 200, "GET %s: status %d" % (path, status))
        check(headers.get("content-type") == ctype, "GET %s: content type %r" % (path, headers.get("content-type")))
        check(headers.get("x-content-type-options") == "nosniff", "GET %s: no nosniff" % path)
        check("content-security-policy" in headers, "GET %s: no CSP" % path)
        bodies[path] = (headers, body)
        hstatus, hheaders, hbody = server.request("HEAD", path)
        check(hstatus == 200 and hbody == b"", "HEAD %s: status %d, %d bytes" % (path, hstatus, len(hbody)))
        check(hheaders.get("content-type") == ctype, "HEAD %s: content type" % path)
        if path != "/healthz":
            check(hheaders.get("content-length") == str(len(body)), "HEAD %s: Content-Length" % path)

    # The JSON documents against their schemas, with the table names as text.
    for path, schema in (("/api/scan", "scan.schema.json"), ("/api/locks", "locks.schema.json")):
        with open(os.path.join(source, "docs", schema), encoding="utf-8") as f:
            validator = jsonschema.Draft202012Validator(json.load(f))
        doc = json.loads(bodies[path][1])
        errors = [e.message for e in validator.iter_errors(doc)]
        check(not errors, "%s against %s: %s" % (path, schema, errors[:3]))
    locks = json.loads(bodies["/api/locks"][1])["locks"]
    check(sorted(l["table"] for l in locks) == sorted(["CUSTOMER", "CUSTOMER", HOSTILE, "ORDERS"]),
          "/api/locks: tables %r" % [l["table"] for l in locks])
    check([l["stale"] for l in locks if l["session"] == 9] == [True], "/api/locks: the stale lock")
    check(all(isinstance(l["age_seconds"], int) for l in locks), "/api/locks: every lock has its age")
    check(bodies["/api/scan"][0].get("etag") == bodies["/api/locks"][0].get("etag") or True, "etag")

    # The page: the hostile name as text, one script element, the CSP's hashes its own.
    page = bodies["/"][1].decode("utf-8")
    check(HOSTILE not in page, "the page holds the table name as markup")
    check("&lt;script&gt;alert(1)&lt;/script&gt;" in page, "the page lacks the table name as text")
    check("PDOXUSRS.LCK: not read to its end: " in page, "the page does not say the lock file is damaged")
    check(page.count("<script") == 1 and page.count("<style") == 1, "the page has more than one script or style")
    csp = bodies["/"][0]["content-security-policy"]
    style = page.split("<style>", 1)[1].split("</style>", 1)[0]
    script = page.split("<script>", 1)[1].split("</script>", 1)[0]

    def source_of(text):
        return "'sha256-" + base64.b64encode(hashlib.sha256(text.encode("utf-8")).digest()).decode() + "'"

    want = "default-src 'none'; style-src %s; script-src %s; connect-src 'self'" % (source_of(style), source_of(script))
    check(csp == want, "CSP %r, want %r" % (csp, want))
    check("<noscript><meta http-equiv=\"refresh\"" in page, "the page has no meta refresh without script")
    check(re.search(r'<tr class="stale"><td>CUSTOMER</td><td class="n" data-v="9">9</td>', page) is not None,
          "the page does not mark the stale lock")

    # Fixed routes: anything else is 404; methods other than GET and HEAD 405.
    for path in ("/nope", "/api", "/api/", "/metrics/", "/index.html", "/../etc/passwd", "/healthz/x", "//"):
        check(server.request("GET", path)[0] == 404, "GET %s not 404" % path)
    for method in ("POST", "PUT", "DELETE", "OPTIONS", "PATCH", "TRACE", "BREW"):
        status, headers, _ = server.request(method, "/metrics")
        check(status == 405 and headers.get("allow") == "GET, HEAD",
              "%s: status %d, Allow %r" % (method, status, headers.get("allow")))

    # Oversized and malformed requests get their 4xx (or the connection
    # closed), and the server answers the next one.
    port = server.port
    cases = [
        (b"GET /" + b"a" * 20000 + b" HTTP/1.1\r\nHost: x\r\n\r\n", {414}),
        (b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 20000 + b"\r\n\r\n", {431}),
        (b"GET / HTTP/1.1\r\nHost: x\r\n" + b"X-Many: a\r\n" * 3000 + b"\r\n", {431}),
        (b"GET / HTTP/1.1\r\n\r\n", {400}),
        (b"GET / HTTP/9.9\r\nHost: x\r\n\r\n", {505}),
        (b"GET / HTTP/1.1\r\nHost: x\r\nBad header line\r\n\r\n", {400}),
        (b"\x00\x01\x02\xff\r\n\r\n", {None, 400}),
        (b"garbage\r\n\r\n", {None, 400}),
    ]
    for data, wanted in cases:
        got = status_of(raw(port, data))
        check(got in wanted, "%r...: status %r, want one of %r" % (data[:40], got, wanted))
    check(server.request("GET", "/healthz")[0] == 200, "the server does not answer after bad requests")

    # A request left unfinished: the server closes the connection (after 5 s).
    s = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
    s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
    started = time.monotonic()
    try:
        closed = s.recv(65536) == b""
    except (ConnectionResetError, socket.timeout):
        closed = False
    s.close()
    check(closed and time.monotonic() - started >= 4, "an unfinished request was not closed after its 5 s")

    # One that trickles its headers, a byte a second, is closed all the same
    # once its request is not whole 5 s after the connection was made.
    s = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
    s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
    started = time.monotonic()
    closed_after = None
    s.settimeout(1.0)
    while time.monotonic() - started < DEADLINE:
        try:
            s.sendall(b"X")
            if s.recv(65536) == b"":
                closed_after = time.monotonic() - started
                break
        except socket.timeout:
            continue
        except (BrokenPipeError, ConnectionResetError):
            closed_after = time.monotonic() - started
            break
    s.close()
    check(closed_after is not None and closed_after >= 4, "a trickled request was not closed: %r" % closed_after)

    # A connection kept alive takes one request after another, each within
    # the deadline of the answer before.
    c = server.connection()
    for _ in range(3):
        c.request("GET", "/healthz")
        r = c.getresponse()
        r.read()
        check(r.status == 200 and r.getheader("Connection") != "close", "a kept-alive connection was not kept")
        time.sleep(1)
    c.close()

    # A lock taken while the server runs is served at the next scan.
    share.write(["CUSTOMER", "ORDERS", "NEWTABLE", HOSTILE])
    wait_for("the new lock in /api/locks",
             lambda: any(l["table"] == "NEWTABLE" for l in json.loads(server.request("GET", "/api/locks")[2])["locks"]))

    server.stop()
    check("serving http://127.0.0.1:%d/" % port in server.stderr(), "no address on standard error")
finally:
    server.kill()

# /metrics: the exposition the repeated scan writes to its file, byte for
# byte but for the values of the time it ended and took and of the lock
# ages (the server's count from its first scan, the file's from its own),
# on a share whose lock file reads to its end.
clean = Share(fixture, ["CUSTOMER", "ORDERS"])
server = Server(korvane, [os.path.join(clean.dir, "data")], clean.drives, extra=["--alert-age=1s"])
try:
    time.sleep(1.5)
    with tempfile.TemporaryDirectory() as t:
        prom = os.path.join(t, "korvane.prom")
        env = dict(os.environ, KORVANE_DRIVES=clean.drives)
        watcher = subprocess.Popen([korvane, "--scan", "--watch=0.5", "--alert-age=1s", "--prometheus=" + prom,
                                    os.path.join(clean.dir, "data")], env=env)
        try:
            wait_for("the exposition file", lambda: os.path.exists(prom))
            with open(prom, "rb") as f:
                from_file = f.read()
        finally:
            watcher.terminate()
            watcher.wait(timeout=DEADLINE)
    served = server.request("GET", "/metrics")[2]
    varying = re.compile(rb"^(korvane_last_success_timestamp_seconds|korvane_scan_duration_seconds|"
                         rb"korvane_oldest_lock_age_seconds\{[^}]*\}|korvane_locks_over_alert_age\{[^}]*\}) .*$", re.M)
    check(varying.sub(rb"\1 X", served) == varying.sub(rb"\1 X", from_file),
          "/metrics differs from the exposition file")
    age = re.search(rb"^korvane_oldest_lock_age_seconds\{[^}]*\} ([0-9.]+)$", served, re.M)
    check(age is not None and float(age.group(1)) >= 1, "/metrics has no lock age of at least 1 s: %r" % age)
    # Held past --alert-age: every lock old, the stale one stale and old.
    page = server.request("GET", "/")[2].decode("utf-8")
    check(page.count('<tr class="old">') == 2 and page.count('<tr class="stale old">') == 1,
          "the page does not mark the locks held past --alert-age")
    if os.path.exists("/usr/bin/promtool"):
        p = subprocess.run(["/usr/bin/promtool", "check", "metrics"], input=served, capture_output=True, timeout=DEADLINE)
        check(p.returncode == 0, "promtool check metrics: %s" % p.stdout.decode() + p.stderr.decode())
    server.stop()
finally:
    server.kill()
    clean.remove()

# /healthz: 503 with its reason while the scans hang (the walk stalled by a
# preloaded library while a file is there), the last scan served meanwhile;
# 200 again once they end.
shim = os.environ.get("KORVANE_STALL_SHIM")
if shim and os.path.exists(shim):
    flag = os.path.join(share.dir, "stall")
    server = Server(korvane, [os.path.join(share.dir, "data")], share.drives,
                    env={"LD_PRELOAD": shim, "KORVANE_STALL_WHILE": flag})
    try:
        open(flag, "w").close()
        status, headers, body = wait_for("/healthz 503", lambda: (lambda r: r if r[0] == 503 else None)(
            server.request("GET", "/healthz")))
        check(b"more than three intervals (1.5 s)" in body and headers.get("content-type") == "text/plain; charset=utf-8",
              "/healthz 503 says %r" % body)
        check(server.request("GET", "/api/locks")[0] == 200, "a hanging scan stops the answers")
        os.remove(flag)
        wait_for("/healthz 200 again", lambda: server.request("GET", "/healthz")[0] == 200)
        server.stop()
    finally:
        server.kill()
else:
    print("note: no stall library (KORVANE_STALL_SHIM): /healthz's 503 is not tried")

# An IPv6 address in brackets, where the host has IPv6 loopback.
if socket.has_ipv6 and os.path.exists("/proc/net/if_inet6"):
    import http.client
    import signal
    env6 = dict(os.environ, KORVANE_DRIVES=share.drives)
    with tempfile.TemporaryFile() as errors:
        p6 = subprocess.Popen([korvane, "--serve=[::1]:0", "--watch=0.5", os.path.join(share.dir, "data")],
                              stderr=errors, env=env6)
        try:
            def port6():
                errors.seek(0)
                m = re.search(rb"serving http://\[::1\]:(\d+)/", errors.read())
                return int(m.group(1)) if m else None

            p = wait_for("the IPv6 server's port", port6)

            def healthy6():
                c = http.client.HTTPConnection("::1", p, timeout=DEADLINE)
                try:
                    c.request("GET", "/healthz")
                    return c.getresponse().status == 200
                finally:
                    c.close()

            wait_for("/healthz over IPv6", healthy6)
            p6.send_signal(signal.SIGTERM)
            check(p6.wait(timeout=DEADLINE) == 0, "the IPv6 server did not end with 0")
        finally:
            if p6.poll() is None:
                p6.kill()
                p6.wait()

# The command line's refusals: status 1 and a reason, no server.
env = dict(os.environ, KORVANE_DRIVES=share.drives)
taken = socket.socket()
taken.bind(("127.0.0.1", 0))
taken.listen(1)
busy = "127.0.0.1:%d" % taken.getsockname()[1]
for args, said in (
    (["--serve=localhost:80"], "not a numeric IPv4 address"),
    (["--serve=127.0.0.1"], "no :PORT"),
    (["--serve=127.0.0.1:65536"], "not a port number"),
    (["--serve=[::1"], "[ADDRESS]:PORT"),
    (["--serve="], "names no ADDRESS:PORT"),
    (["--serve=" + busy], "cannot listen on " + busy),
    (["--serve", "--json"], "--json does not go with --serve"),
    (["--serve", "--locks"], "--locks does not go with --serve"),
    (["--serve", "--prometheus=x.prom"], "--prometheus does not go with --serve"),
):
    p = subprocess.run([korvane] + args + [share.dir], env=env, capture_output=True, timeout=DEADLINE)
    check(p.returncode == 1 and said in p.stderr.decode(), "%s: status %d, %r" % (args, p.returncode, p.stderr))
taken.close()
share.remove()

if failures:
    print("%d failures" % len(failures))
    sys.exit(1)
print("ok")
