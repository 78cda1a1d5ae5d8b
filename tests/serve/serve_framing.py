#!/usr/bin/env python3
"""The page's server's framing on raw sockets to 127.0.0.1: a table of
requests, each with the status it gets, whether the connection is closed
after it (or still answers), the body of the answer, and the documented
headers on every answer of ours (one head, no second status line); a GET
body that trickles is closed within the request deadline; and the limit
of one address's connections: 300 idle connections from 127.0.0.2 (the
ones past the limit closed), while 13 probes from 127.0.0.1 are answered.

    serve_framing.py KORVANE FIXTURE
"""
import os
import re
import resource
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_common import DEADLINE, Server, Share, skip  # noqa: E402

korvane, fixture = sys.argv[1:3]
PER_ADDRESS = 256  # the server's limit of one address's connections
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL: " + what)


DOCUMENTED = {
    "x-content-type-options": "nosniff",
    "cache-control": "no-store",
    "referrer-policy": "no-referrer",
    "x-frame-options": "DENY",
}


class Reply:
    def __init__(self, raw):
        self.raw = raw
        self.status = None
        self.headers = {}
        self.body = b""
        head, sep, rest = raw.partition(b"\r\n\r\n")
        m = re.match(rb"HTTP/1\.1 (\d{3}) [^\r\n]*$", head.split(b"\r\n")[0]) if sep else None
        if not m:
            return
        self.status = int(m.group(1))
        for line in head.split(b"\r\n")[1:]:
            k, _, v = line.decode("latin-1").partition(":")
            self.headers.setdefault(k.strip().lower(), []).append(v.strip())
        n = int(self.headers.get("content-length", ["0"])[0])
        self.body, self.rest = rest[:n], rest[n:]


def read_reply(s, deadline):
    """One answer (head and Content-Length body) or what came before the close."""
    got = b""
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        head, sep, rest = got.partition(b"\r\n\r\n")
        if sep:
            m = re.search(rb"(?im)^content-length:\s*(\d+)\s*$", head)
            if len(rest) >= (int(m.group(1)) if m else 0):
                break
        s.settimeout(max(0.05, end - time.monotonic()))
        try:
            b = s.recv(65536)
        except (ConnectionResetError, socket.timeout):
            break
        if not b:
            break
        got += b
    return got


def closed_soon(s, deadline=2.0):
    """True when the server closes the connection (nothing more comes) within deadline."""
    s.settimeout(deadline)
    try:
        extra = s.recv(65536)
    except ConnectionResetError:
        return True, b""
    except socket.timeout:
        return False, b""
    return extra == b"", extra


H = b"Host: 127.0.0.1\r\n"
SMUGGLED = b"GET /metrics HTTP/1.1\r\n" + H + b"\r\n"
# (name, request bytes, status, closed, body of the answer or None)
CASES = [
    ("NUL in /metrics", b"GET /metrics%00.html HTTP/1.1\r\n" + H + b"\r\n", 404, False, b"not found\n"),
    ("NUL in /api/scan", b"GET /api/scan%00x HTTP/1.1\r\n" + H + b"\r\n", 404, False, b"not found\n"),
    ("NUL alone", b"GET /%00 HTTP/1.1\r\n" + H + b"\r\n", 404, False, b"not found\n"),
    ("NUL in /healthz", b"GET /healthz%00junk HTTP/1.1\r\n" + H + b"\r\n", 404, False, b"not found\n"),
    ("a byte past the route", b"GET /metrics%2e HTTP/1.1\r\n" + H + b"\r\n", 404, False, b"not found\n"),
    ("an escape that decodes to a route", b"GET /metric%73 HTTP/1.1\r\n" + H + b"\r\n", 200, False, None),
    ("two Content-Length, different", b"GET / HTTP/1.1\r\n" + H + b"Content-Length: 5\r\nContent-Length: "
     + str(5 + len(SMUGGLED)).encode() + b"\r\n\r\nhello" + SMUGGLED, 400, True, b"more than one Content-Length\n"),
    ("two Content-Length, equal", b"GET / HTTP/1.1\r\n" + H + b"Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello",
     400, True, b"more than one Content-Length\n"),
    ("space before the colon", b"GET / HTTP/1.1\r\n" + H + b"Content-Length : 5\r\n\r\nhello",
     400, True, b"a header's name holds white space\n"),
    ("Transfer-Encoding xchunked", b"GET / HTTP/1.1\r\n" + H + b"Transfer-Encoding: xchunked\r\n\r\n",
     400, True, b"a Transfer-Encoding other than one chunked\n"),
    ("Transfer-Encoding chunked, identity", b"GET / HTTP/1.1\r\n" + H + b"Transfer-Encoding: chunked, identity\r\n\r\n",
     400, True, b"a Transfer-Encoding other than one chunked\n"),
    ("Transfer-Encoding twice", b"GET / HTTP/1.1\r\n" + H + b"Transfer-Encoding: chunked\r\n"
     b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, True, b"a Transfer-Encoding other than one chunked\n"),
    ("Transfer-Encoding and Content-Length", b"GET / HTTP/1.1\r\n" + H + b"Transfer-Encoding: chunked\r\n"
     b"Content-Length: 5\r\n\r\n0\r\n\r\n", 400, True, b"both Content-Length and Transfer-Encoding\n"),
    ("two spaces before the version", b"GET /  HTTP/1.1\r\n" + H + b"\r\n",
     400, True, b"a request line other than METHOD SP TARGET SP VERSION\n"),
    ("HTTP/1.1 without Host", b"GET / HTTP/1.1\r\n\r\n", 400, True, b"an HTTP/1.1 request without Host\n"),
    ("GET with a small body", b"GET /healthz HTTP/1.1\r\n" + H + b"Content-Length: 10\r\n\r\n0123456789", 200, False, None),
    ("GET with a body past the limit", b"GET / HTTP/1.1\r\n" + H + b"Content-Length: 1025\r\n\r\n" + b"x" * 1025,
     413, True, b"a GET or HEAD with a body\n"),
    ("HEAD with a body past the limit", b"HEAD / HTTP/1.1\r\n" + H + b"Content-Length: 100000\r\n\r\n",
     413, True, None),
    ("GET with a chunked body", b"GET / HTTP/1.1\r\n" + H + b"Transfer-Encoding: chunked\r\n\r\n"
     + b"".join(b"200\r\n" + b"y" * 512 + b"\r\n" for _ in range(4)) + b"0\r\n\r\n", 413, True,
     b"a GET or HEAD with a body\n"),
    ("GET with an empty chunked body", b"GET / HTTP/1.1\r\n" + H + b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
     413, True, b"a GET or HEAD with a body\n"),
    ("POST", b"POST / HTTP/1.1\r\n" + H + b"Content-Length: 3\r\n\r\nabc", 405, True, b"only GET and HEAD\n"),
]

# What the library answers itself, before any code of ours sees the request:
# (name, request bytes, status or None for a close without an answer).
LIBRARY = [
    ("a leading space", b" GET / HTTP/1.1\r\n" + H + b"\r\n", None),
    ("a target past 16 KiB", b"GET /" + b"a" * 20000 + b" HTTP/1.1\r\n" + H + b"\r\n", 414),
    ("headers past 16 KiB", b"GET / HTTP/1.1\r\n" + H + b"X-Long: " + b"a" * 20000 + b"\r\n\r\n", 431),
    ("an unknown version", b"GET / HTTP/2.0\r\n" + H + b"\r\n", 505),
    ("Content-Length not a number", b"GET / HTTP/1.1\r\n" + H + b"Content-Length: +5\r\n\r\nhello", 400),
    ("Content-Length negative", b"GET / HTTP/1.1\r\n" + H + b"Content-Length: -1\r\n\r\n", 400),
]

soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
if soft < 400 <= hard:
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
elif soft < 400:
    skip("the limit on open files (%d) is below the 300 connections of the per-address case" % hard)

share = Share(fixture, ["CUSTOMER"])
server = Server(korvane, [os.path.join(share.dir, "data")], share.drives)
try:
    for name, request, status, closed, body in CASES:
        s = socket.create_connection(("127.0.0.1", server.port), timeout=DEADLINE)
        try:
            s.sendall(request)
            raw = read_reply(s, 5.0)
            r = Reply(raw)
            check(r.status == status, "%s: status %r, not %d (%r)" % (name, r.status, status, raw[:120]))
            if r.status is None:
                continue
            check(len(re.findall(rb"(?:^|\r\n)HTTP/1\.[01] \d{3} ", raw)) == 1 and not r.rest, "%s: more than one head: %r" % (name, raw[:400]))
            for k, v in DOCUMENTED.items():
                check(r.headers.get(k) == [v], "%s: %s is %r" % (name, k, r.headers.get(k)))
            check(len(r.headers.get("content-security-policy", [])) == 1, "%s: no one CSP" % name)
            check(len(r.headers.get("content-type", [])) == 1, "%s: no one Content-Type" % name)
            if body is not None:
                check(r.body == body, "%s: body %r" % (name, r.body))
            if closed:
                check(r.headers.get("connection") == ["close"], "%s: no Connection: close" % name)
                gone, extra = closed_soon(s)
                check(gone, "%s: the connection stays open (then %r)" % (name, extra[:80]))
            else:
                s.sendall(b"GET /healthz HTTP/1.1\r\n" + H + b"\r\n")
                again = Reply(read_reply(s, 5.0))
                check(again.status == 200, "%s: the connection does not answer again (%r)" % (name, again.raw[:80]))
        finally:
            s.close()

    for name, request, status in LIBRARY:
        s = socket.create_connection(("127.0.0.1", server.port), timeout=DEADLINE)
        try:
            s.sendall(request)
            r = Reply(read_reply(s, 5.0))
            check(r.status == status, "%s: status %r, not %r" % (name, r.status, status))
            check(closed_soon(s)[0], "%s: the connection stays open" % name)
        finally:
            s.close()

    # A GET body under the limit that never ends: closed by the request
    # deadline (5 s, looked at every 0.2 s), not kept while it trickles.
    s = socket.create_connection(("127.0.0.1", server.port), timeout=DEADLINE)
    try:
        began = time.monotonic()
        s.sendall(b"GET / HTTP/1.1\r\n" + H + b"Content-Length: 1000\r\n\r\n" + b"z" * 10)
        gone = False
        while time.monotonic() - began < 8.0 and not gone:
            time.sleep(0.5)
            try:
                s.send(b"z")
            except (BrokenPipeError, ConnectionResetError):
                gone = True
                break
            s.settimeout(0.01)
            try:
                gone = s.recv(65536) == b""
            except ConnectionResetError:
                gone = True
            except socket.timeout:
                pass
        took = time.monotonic() - began
        check(gone and took < 7.0, "a trickling GET body: %s after %.1f s" % ("closed" if gone else "open", took))
    finally:
        s.close()

    # One address's connections: 300 idle ones from 127.0.0.2, the ones
    # past the limit closed at once; 13 probes from 127.0.0.1 answered.
    flood = []
    try:
        for _ in range(300):
            f = socket.create_connection(("127.0.0.1", server.port), timeout=DEADLINE,
                                         source_address=("127.0.0.2", 0))
            flood.append(f)
        time.sleep(0.5)
        shut = 0
        for f in flood:
            f.settimeout(0.01)
            try:
                shut += f.recv(1) == b""
            except ConnectionResetError:
                shut += 1
            except socket.timeout:
                pass
        check(shut == 300 - PER_ADDRESS, "of 300 connections from 127.0.0.2, %d closed, not %d"
              % (shut, 300 - PER_ADDRESS))
        answered = 0
        for _ in range(13):
            p = socket.create_connection(("127.0.0.1", server.port), timeout=3.0)
            try:
                p.sendall(b"GET /healthz HTTP/1.1\r\n" + H + b"Connection: close\r\n\r\n")
                answered += Reply(read_reply(p, 3.0)).status == 200
            finally:
                p.close()
        check(answered == 13, "with 127.0.0.2's flood, %d of 13 probes from 127.0.0.1 answered" % answered)
    finally:
        for f in flood:
            f.close()
    server.stop()
finally:
    server.kill()
    share.remove()

if failures:
    print("%d failures" % len(failures))
    sys.exit(1)
print("ok")
