#!/usr/bin/env python3
"""The page's server under a bounded load on 127.0.0.1, while the scan
swaps its answers every half second:

  * 200 clients at once, 50 requests each over keep-alive connections,
    alternating /metrics and /api/scan: every answer 200 and whole (the
    exposition ends with its last series, the JSON parses as a scan);
  * 1,100 idle connections that send nothing, 200 from each of
    127.0.0.2, 127.0.0.3, ... (500 where this process may
    not open so many): the server keeps them all open (it takes at least
    1,024) and still answers a normal request; it closes them once they
    have been idle for its 5 s;
  * over TLS with basic authentication (--web-config): 64 clients at once,
    50 requests each over keep-alive connections, every answer 200 and
    whole (skipped, with the reason, without openssl(1) or --web-config).

    serve_load.py KORVANE FIXTURE ...
"""
import errno
import json
import os
import resource
import shutil
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_common import (DEADLINE, Pki, Server, Share, TlsServer, bcrypt_hash, wait_for,  # noqa: E402
                          write_private)

korvane, fixture = sys.argv[1:3]
CLIENTS, REQUESTS = 200, 50
TLS_CLIENTS = 64
PER_ADDRESS = 200  # below the server's limit of one address's connections (256)
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
if soft < hard:
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    soft = hard
IDLE = 1100 if soft >= 1300 else 500

failures = []
lock = threading.Lock()


def fail(what):
    with lock:
        if len(failures) < 20:
            print("FAIL: " + what)
        failures.append(what)


share = Share(fixture, ["CUSTOMER", "ORDERS"])
server = Server(korvane, [os.path.join(share.dir, "data")], share.drives)


def load(server, clients, what):
    """clients at once, REQUESTS each on one keep-alive connection."""
    answered = [0]
    start = threading.Barrier(clients)

    def client(n):
        try:
            c = server.connection()
            start.wait(timeout=DEADLINE)
            for i in range(REQUESTS):
                path = "/metrics" if (n + i) % 2 else "/api/scan"
                c.request("GET", path, headers=server.headers())
                r = c.getresponse()
                body = r.read()
                if r.status != 200:
                    fail("%s: status %d" % (path, r.status))
                elif path == "/metrics":
                    if not body.rstrip(b"\n").split(b"\n")[-1].startswith(b"korvane_scan_duration_seconds "):
                        fail("/metrics cut short: %r" % body[-80:])
                elif json.loads(body).get("kind") != "scan":
                    fail("/api/scan is not a scan")
                with lock:
                    answered[0] += 1
            c.close()
        except Exception as e:  # noqa: BLE001 - every failure is the test's
            fail("client %d: %r" % (n, e))

    began = time.monotonic()
    threads = [threading.Thread(target=client, args=(n,)) for n in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    took = time.monotonic() - began
    if answered[0] != clients * REQUESTS:
        fail("%s: %d of %d requests answered" % (what, answered[0], clients * REQUESTS))
    print("note: %s: %d requests from %d clients in %.1f s" % (what, answered[0], clients, took))


try:
    load(server, CLIENTS, "plain HTTP")

    # Idle connections: all kept, a normal request answered meanwhile.
    idle = []
    for _ in range(IDLE):
        # From 127.0.0.2 up, at most PER_ADDRESS from each address: the
        # server's limit of one address's connections is not what this counts.
        s = socket.create_connection(("127.0.0.1", server.port), timeout=DEADLINE,
                                     source_address=("127.0.0.%d" % (2 + len(idle) // PER_ADDRESS), 0))
        s.setblocking(False)  # a look at each, never a wait
        idle.append(s)
    time.sleep(1)
    status = server.request("GET", "/healthz")[0]
    if status != 200:
        fail("with %d idle connections /healthz is %d" % (IDLE, status))
    closed = 0
    for s in idle:
        try:
            if s.recv(1, socket.MSG_DONTWAIT) == b"":
                closed += 1
        except OSError as e:
            if e.errno not in (errno.EAGAIN, errno.EWOULDBLOCK):
                closed += 1
    if closed:
        fail("the server closed %d of %d idle connections within a second" % (closed, IDLE))

    def all_closed():
        for s in idle:
            try:
                if s.recv(1, socket.MSG_DONTWAIT) != b"":
                    return False
            except OSError as e:
                if e.errno in (errno.EAGAIN, errno.EWOULDBLOCK):
                    return False
        return True

    wait_for("the idle connections closed", all_closed, step=0.5)
    for s in idle:
        s.close()
    server.stop()
finally:
    server.kill()

try:
    probe = subprocess.run([korvane, "--serve=127.0.0.1:0", "--web-config=/nonexistent/web.yml", "/nonexistent"],
                           capture_output=True, timeout=DEADLINE)
    if b"is not in this build" in probe.stderr or not shutil.which("openssl"):
        print("SKIP (over TLS): no --web-config in this build, or no openssl(1)")
    else:
        pki = Pki(os.path.join(share.dir, "pki"))
        config = os.path.join(share.dir, "web.yml")
        write_private(config, 'tls_server_config:\n  cert_file: pki/server.pem\n  key_file: pki/server.key\n'
                              'basic_auth_users:\n  prometheus: "%s"\n' % bcrypt_hash("scrape-pass", cost=10))
        server = TlsServer(korvane, [os.path.join(share.dir, "data")], share.drives, config, context=pki.context(),
                           auth=("prometheus", "scrape-pass"))
        try:
            load(server, TLS_CLIENTS, "TLS with basic authentication")
            server.stop()
        finally:
            server.kill()
finally:
    share.remove()

if failures:
    print("%d failures" % len(failures))
    sys.exit(1)
print("ok")
