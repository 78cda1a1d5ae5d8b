#!/usr/bin/env python3
"""The page's server with the file server's evidence from a saved document
(--serve --smb=FILE) written by the test with the devices and inodes of its
own files: one lock directory a client has open (its machine name is HTML,
shown as text) and one whose lock file holds locks that nothing has open
(orphaned, on complete evidence), the evidence's state on the page, the JSON
against its schema, the script's redraw (headless Chromium, when there is
one) saying the same as the server's markup, and the document read again at
every scan: made too old, the page says the evidence is unavailable.  A
document that cannot be read is refused before the server listens; --smb
without a file reaches the server's scans too.

    serve_smb.py KORVANE FIXTURE SOURCE_DIR
"""
import html
import json
import os
import re
import shutil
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
    skip("python3-jsonschema is not installed: the JSON cannot be checked against its schema")

MACHINE = '<b onmouseover="alert(1)">WS&1</b>'
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL: " + what)


def file_id(path):
    st = os.stat(path)
    return {"devid": st.st_dev, "inode": st.st_ino, "extid": 0}


def server_id(pid):
    return {"pid": pid, "task_id": "0", "vnn": "4294967295"}


def document(opened, when):
    """smbstatus's document: one client (user2 on MACHINE, smbd 424242) that has opened open."""
    stamp = time.strftime("%Y-%m-%dT%H:%M:%S.000000+0000", time.gmtime(when))
    doc = {"timestamp": stamp, "version": "4.17.12-Debian", "smb_conf": "/etc/samba/smb.conf",
           "sessions": {"1": {"session_id": "1", "server_id": server_id("424242"), "uid": 1000, "username": "user2",
                              "remote_machine": MACHINE, "hostname": "ipv4:192.0.2.7:49712"}},
           "tcons": {"7": {"service": "cash", "server_id": server_id("424242"), "tcon_id": "7", "session_id": "1",
                           "machine": MACHINE, "connected_at": "2026-12-21T08:00:00.000000+00:00"}},
           "open_files": {opened: {"fileid": file_id(opened),
                                   "opens": {"424242/1": {"server_id": server_id("424242"), "uid": 1000,
                                                          "access_mask": {"hex": "0x00000003", "text": "RW"},
                                                          "opened_at": "2026-12-21T08:00:01.000000+00:00"}}}},
           "byte_range_locks": {}}
    return json.dumps(doc, indent=1)


def write(path, text):
    with open(path + ".new", "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(path + ".new", path)


def section(page, directory):
    """The markup of a lock directory's section."""
    m = re.search(r'<section class="dir"><h2>' + re.escape(html.escape(directory)) + r"</h2>(.*?)</section>", page, re.S)
    return m.group(1) if m else ""


share = Share(fixture, ["CUSTOMER", "ORDERS"])
data = os.path.join(share.dir, "data")
alone = os.path.join(share.dir, "alone")
os.mkdir(alone)
shutil.copyfile(os.path.join(data, "PDOXUSRS.LCK"), os.path.join(alone, "PDOXUSRS.LCK"))
saved = os.path.join(share.dir, "smbstatus.json")
lock = os.path.join(data, "PDOXUSRS.LCK")
write(saved, document(lock, time.time()))
# A saved document that cannot be read or is not one is refused before the
# server listens: status 1 and the reason, nothing served.
with open(os.path.join(share.dir, "not.json"), "w", encoding="utf-8") as f:
    f.write("{}")
for name, reason in (("missing.json", "No such file or directory"), ("not.json", "not an smbstatus document")):
    p = subprocess.run([korvane, "--serve=127.0.0.1:0", "--smb=" + os.path.join(share.dir, name), data],
                       capture_output=True, timeout=DEADLINE, env=dict(os.environ, KORVANE_DRIVES=share.drives))
    err = p.stderr.decode("utf-8", "replace")
    check(p.returncode == 1 and "cannot read the server's document" in err and reason in err and "serving" not in err,
          "--serve --smb=%s: status %d: %r" % (name, p.returncode, err))

# --smb without a file: smbstatus's own account at every scan, whatever it
# says here (no smbd runs for this test), in the JSON and on the page.
server = Server(korvane, [data], share.drives, extra=["--smb"])
try:
    smb = json.loads(server.request("GET", "/api/scan")[2]).get("smb")
    check(smb is not None and smb.get("source") == "smbstatus", "--serve --smb: no evidence in /api/scan: %r" % smb)
    page = server.request("GET", "/")[2].decode("utf-8")
    check("Evidence from smbstatus: " in page, "--serve --smb: the page lacks the evidence's state")
    server.stop()
finally:
    server.kill()

server = Server(korvane, [data, alone], share.drives, extra=["--smb=" + saved])
try:
    status, headers, body = server.request("GET", "/api/scan")
    check(status == 200, "GET /api/scan: status %d" % status)
    scan = json.loads(body)
    with open(os.path.join(source, "docs", "scan.schema.json"), encoding="utf-8") as f:
        errors = [e.message for e in jsonschema.Draft202012Validator(json.load(f)).iter_errors(scan)]
    check(not errors, "/api/scan against its schema: %s" % errors[:3])
    smb = scan.get("smb") or {}
    check(smb.get("up") is True, "the evidence is not up: %r" % {k: smb.get(k) for k in ("unavailable", "incomplete")})
    complete = smb.get("complete") is True

    status, headers, body = server.request("GET", "/")
    check(status == 200, "GET /: status %d" % status)
    page = body.decode("utf-8")
    escaped = html.escape(MACHINE, quote=True).replace("&#x27;", "&#39;")
    check("<b " not in page and MACHINE not in page, "the page holds the client's machine name as markup")
    shown = section(page, data)
    client = ("<li class=\"client\">Client %s (ipv4:192.0.2.7:49712), user user2, connected since "
              "2026-12-21T08:00:00.000000+00:00: %s (opened 2026-12-21T08:00:01.000000+00:00)</li>"
              % (escaped, html.escape(lock)))
    check(client in shown, "the directory's section lacks its client as text: %r" % shown[:800])
    check("orphaned" not in shown, "the directory a client has open is marked orphaned")
    check(shown.find('class="clients"') < shown.find('<table class="locks">'), "the clients are not before the locks")
    other = section(page, alone)
    check("Client " not in other, "the directory nothing has open shows a client: %r" % other[:400])
    if complete:
        check('<p class="note orphaned">Lock file orphaned (lock_file_orphaned)' in other,
              "the orphaned lock file is not marked: %r" % other[:400])
        check("lock_file_orphaned: " in page, "no finding lock_file_orphaned among the findings")
        check('<p class="smb-state">Evidence from %s: up</p>' % html.escape(saved) in page,
              "the page does not say the evidence is up")
    else:
        print("note: the evidence is incomplete here (%s): the orphaned mark is not looked for" % smb.get("incomplete"))
        check('<p class="note smb-state">Evidence from %s: incomplete: ' % html.escape(saved) in page,
              "the page does not say the evidence is incomplete")

    # The script's redraw says the same: its markup has no line breaks
    # between elements, which is how it is told from the server's.
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if chromium:
        work = tempfile.mkdtemp(prefix="korvane-smb-browser-")
        p = subprocess.run(["timeout", "60", chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                            "--disable-background-networking", "--disable-component-update", "--disable-sync",
                            "--disable-extensions", "--user-data-dir=" + os.path.join(work, "profile"),
                            "--enable-logging=stderr", "--v=0", "--virtual-time-budget=8000", "--dump-dom",
                            "http://127.0.0.1:%d/" % server.port], capture_output=True, timeout=90)
        dom, log = p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")
        check(p.returncode == 0, "chromium --dump-dom: status %d: %s" % (p.returncode, log[-2000:]))
        redrawn = section(dom, data)
        if '</p><ul class="clients">' in redrawn:
            m = re.search(r'<li class="client">(.*?)</li>', redrawn)
            want = re.search(r'<li class="client">(.*?)</li>', client).group(1)
            check(m is not None and html.unescape(m.group(1)) == html.unescape(want),
                  "the script draws the client otherwise: %r" % (m.group(1) if m else redrawn[:400]))
            check("<b " not in dom, "the script's redraw holds the machine name as markup")
            if complete:
                check('<p class="note orphaned">Lock file orphaned' in section(dom, alone),
                      "the script's redraw does not mark the orphaned lock file")
            check('<section id="smb"><h2>File server</h2><p class="smb-state">Evidence from ' in dom or not complete,
                  "the script's redraw lacks the evidence's state")
        else:
            print("note: the page was not redrawn by its script within Chromium's time: only the server's markup is checked")
        check("Uncaught" not in log, "the script failed: %s" % [x for x in log.splitlines() if "Uncaught" in x][:3])
        shutil.rmtree(work, ignore_errors=True)
    else:
        print("note: no chromium: the script's redraw is not checked")

    # Read again at every scan: a document an hour old is unavailable.
    write(saved, document(lock, time.time() - 3600))

    def unavailable():
        page = server.request("GET", "/")[2].decode("utf-8")
        return page if ("Evidence from %s: unavailable: " % html.escape(saved)) in page else None

    page = wait_for("the page saying the old document is unavailable", unavailable)
    check("Clients: not known" in section(page, data), "the clients of an unavailable evidence are not said unknown")
    check("Client " not in section(page, data), "an unavailable evidence still shows its client")
    server.stop()
finally:
    server.kill()
    share.remove()

if failures:
    print("%d failures" % len(failures))
    sys.exit(1)
print("ok")
