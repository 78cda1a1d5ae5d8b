#!/usr/bin/env python3
"""The page's server, briefly: each route answered once, a 404, a 405, then
SIGTERM and status 0.  Short enough for the sanitizer build, which runs it
(label serve-smoke) while leaving out the rest of the serve label.

    serve_smoke.py KORVANE FIXTURE ...
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_common import Server, Share  # noqa: E402

korvane, fixture = sys.argv[1:3]
share = Share(fixture, ["CUSTOMER", "<b>&amp;</b>"])
server = Server(korvane, [os.path.join(share.dir, "data")], share.drives)
try:
    for path, want in (("/", 200), ("/api/scan", 200), ("/api/locks", 200), ("/metrics", 200), ("/healthz", 200),
                       ("/nope", 404)):
        status = server.request("GET", path)[0]
        assert status == want, "GET %s: %d, not %d" % (path, status, want)
    assert server.request("POST", "/")[0] == 405
    assert server.request("HEAD", "/metrics")[0] == 200
    server.stop()
finally:
    server.kill()
    share.remove()
print("ok")
