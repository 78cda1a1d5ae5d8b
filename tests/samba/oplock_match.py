#!/usr/bin/python3
"""The audit's reading of veto oplock files against what Samba grants.

For each case of veto oplock files and case sensitive, a private smbd
(tests/smb/samba_harness.py, ports 44600-44699) serves a share holding
Paradox data with up/X.DB and low/x.db; an impacket client asks for a
batch oplock on each, and smbstatus -B --json says what was granted.  The
audit of the same smb.conf (korvane --check-samba=CONF --json) must agree:
a file is granted an oplock exactly when its name is among the names the
audit says the veto list leaves open.

    oplock_match.py KORVANE

Exits 77 (skipped) without smbd, smbstatus, python3-impacket or uid 0.
"""
import json
import os
import subprocess
import sys
import tempfile
import shutil

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "smb"))
import samba_harness as h  # noqa: E402

# This test's own ports, apart from the other server tests'.
h.PORTS = range(44600, 44700)

korvane = sys.argv[1]
reason = h.skip_reason()
if reason:
    print("skipped: " + reason)
    sys.exit(77)
print("network: " + h.enter_loopback_namespace())

VETO = "/*.DB/*.PX/*.LCK/*.NET/*.MB/*.VAL/*.TV/*.FAM/*.DRO/*.X*/*.Y*/"
FILES = ["up/X.DB", "low/x.db"]

# name, share lines
cases = [
    ("no veto list", []),
    ("the veto list in upper case", ["veto oplock files = " + VETO]),
    ("the veto list in lower case", ["veto oplock files = " + VETO.lower()]),
    ("upper case, case sensitive", ["veto oplock files = " + VETO, "case sensitive = yes"]),
    ("lower case, case sensitive", ["veto oplock files = " + VETO.lower(), "case sensitive = yes"]),
    ("other names only", ["veto oplock files = /*.PX/*.TXT/"]),
    ("one letter names", ["veto oplock files = /?.DB/?.db/"]),
    ("oplocks off", ["oplocks = no"]),
]


def granted(doc, path):
    """Whether smbstatus shows any caching (an oplock or a lease) on path."""
    for f in doc.get("open_files", {}).values():
        if f.get("filename") != path:
            continue
        for o in f.get("opens", {}).values():
            caching = o.get("caching", {})
            if any(caching.get(k) for k in ("READ", "WRITE", "HANDLE")) or o.get("oplock") or o.get("lease"):
                return True
        return False
    raise h.HarnessError("smbstatus shows no open of %s: %s" % (path, json.dumps(doc)[:400]))


class OplockClient(h.Client):
    """The harness's client, but oplock_client.py: a batch oplock asked for on each of paths."""

    def __init__(self, samba, user, paths):
        self.user = user
        self.proc = subprocess.Popen(
            [h.PYTHON, os.path.join(HERE, "oplock_client.py"), "127.0.0.1", str(samba.port), samba.share,
             user, samba.password] + paths,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self._read_line()
        if line.strip() != "ready":
            self.proc.kill()
            _, err = self.proc.communicate(timeout=h.DEADLINE)
            raise h.HarnessError("the client did not get ready: %r %s" % (line, err.strip()))


def audit_open(conf, path, case_sensitive):
    """Whether the audit says the file at path gets an oplock."""
    p = subprocess.run([korvane, "--check-samba=" + conf, "--json"], capture_output=True, text=True, timeout=60)
    doc = json.loads(p.stdout)
    if doc["status"] == 1:
        raise h.HarnessError("the audit did not read %s: %s" % (conf, doc["error"]))
    name = os.path.basename(path)
    for f in doc["findings"]:
        if f["code"] != "samba_oplocks" or f["share"] != "pdox":
            continue
        # Compared without regard to case, the audit lists the upper-case names only.
        return name in f["not_covered"] or (not case_sensitive and name.upper() in f["not_covered"])
    return False


failures = []
tmp = tempfile.mkdtemp(prefix="korvane-oplocks-")
try:
    share = os.path.join(tmp, "share")
    for d in ("up", "low"):
        os.makedirs(os.path.join(share, d))
    for path in FILES + ["PDOXUSRS.LCK"]:
        open(os.path.join(share, path), "wb").close()
    for root, dirs, files in os.walk(share):
        os.chmod(root, 0o777)
        for f in files:
            os.chmod(os.path.join(root, f), 0o666)
    h.world_traversable(share)
    for name, lines in cases:
        case_sensitive = "case sensitive = yes" in lines
        with h.Samba(share, users=["daemon"], extra_share=lines) as smb:
            client = OplockClient(smb, "daemon", FILES)
            try:
                doc = smb.status()
                for path in FILES:
                    shown, said = granted(doc, path), audit_open(smb.conf, path, case_sensitive)
                    print("%-28s %-9s smbstatus: %-11s audit: %s" % (name, path, "granted" if shown else "not granted",
                                                                     "open" if said else "covered"))
                    if shown != said:
                        failures.append("%s, %s: smbstatus %s, the audit %s" % (
                            name, path, "granted" if shown else "not granted", "open" if said else "covered"))
            finally:
                client.close()
finally:
    shutil.rmtree(tmp, ignore_errors=True)

for f in failures:
    print("FAIL " + f)
print("%d failures" % len(failures))
sys.exit(1 if failures else 0)
