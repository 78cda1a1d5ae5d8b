#!/usr/bin/python3
"""korvane --scan --smb against a real Samba server (tests/smb/samba_harness.py)
over copies of real sites: two clients as two SMB users are named with
their files and ranges; one killed with SIGKILL is gone and the directory
it alone used gets lock_file_orphaned; --require-idle --smb fails while a
client holds the share and passes once none does; korvane and smbstatus as
a user other than root give smb_evidence_incomplete, never an orphaned
verdict; a document saved by root serves a run with --smb=FILE.

    scan_test.py KORVANE SOURCE_DIR REALDATA_DIR
Exit 77 (skipped) when smbd, smbstatus or python3-impacket is missing, or
the real sites are not at hand (the reason names the path looked at)."""

import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import samba_harness as h  # noqa: E402

KORVANE, SOURCE, SITES = sys.argv[1], sys.argv[2], sys.argv[3]
failures = []


def check(condition, what, detail=""):
    if not condition:
        failures.append(what)
        print("FAIL:", what, detail[:3000] if detail else "")


def korvane(args, path_dir, runas=None):
    env = dict(os.environ, PATH=path_dir + ":/usr/bin:/bin:/usr/sbin:/sbin")
    env.pop("KORVANE_DRIVES", None)
    cmd = ([] if runas is None else h.as_user(runas)) + [KORVANE] + args
    r = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=h.DEADLINE * 2)
    return r.returncode, r.stdout, r.stderr


def scan_json(root, path_dir, extra=(), runas=None):
    rc, out, err = korvane(["--scan", "--json", "--smb"] + list(extra) + [root], path_dir, runas)
    try:
        doc = json.loads(out)
    except ValueError:
        raise h.HarnessError("korvane --scan --json --smb: status %d, not JSON: %r %s" % (rc, out[:500], err))
    return rc, doc


def valid(doc):
    try:
        import jsonschema
    except ImportError:
        return True
    with open(os.path.join(SOURCE, "docs", "scan.schema.json")) as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator(schema).validate(doc)
    return True


def directory(doc, path):
    for d in doc["smb"]["directories"]:
        if d["directory"] == path:
            return d
    raise h.HarnessError("no directory %s in %s" % (path, json.dumps(doc["smb"])[:2000]))


def codes(doc):
    return [f["code"] for f in doc["findings"]]


def users(d):
    return sorted(c["user"] for c in d["clients"])


def main():
    reason = h.missing_sites(SITES, ["site2", "site6"]) or h.skip_reason()
    if reason:
        print("SKIP:", reason)
        return 77
    if not os.access(KORVANE, os.X_OK):
        print("FAIL: no program at", KORVANE)
        return 1
    print("network:", h.enter_loopback_namespace())
    work = tempfile.mkdtemp(prefix="korvane-smbscan-")
    try:
        return run(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run(work):
    h.world_traversable(work)
    share = os.path.join(work, "share")
    os.mkdir(share)
    os.chmod(share, 0o777)
    a = h.copy_site(os.path.join(SITES, "site6"), os.path.join(share, "a"))
    b = h.copy_site(os.path.join(SITES, "site2"), os.path.join(share, "b"))
    idle = os.path.join(share, "idle")
    os.mkdir(idle)
    os.chmod(idle, 0o777)
    shutil.copy(os.path.join(SITES, "site2", "PARADOX.LCK"), idle)
    os.chmod(os.path.join(idle, "PARADOX.LCK"), 0o666)

    with h.Samba(share, users=["daemon", "bin"]) as smb:
        path_dir = smb.smbstatus_on_path()
        ca = h.Client(smb, "daemon", ["open a/PDOXUSRS.NET", "open a/PDOXUSRS.LCK", "open a/VERIFY.DB r",
                                      "lock a/PDOXUSRS.NET 100 1 W", "lock a/VERIFY.DB 0 10 R",
                                      "open idle/PARADOX.LCK r"])
        cb = h.Client(smb, "bin", ["open b/PDOXUSRS.NET", "open b/PDOXUSRS.LCK", "lock b/PDOXUSRS.LCK 5 3 W",
                                   "open a/PDOXUSRS.NET"])
        try:
            # Both clients, by user, with their files and ranges.
            rc, doc = scan_json(share, path_dir)
            check(valid(doc), "the document is valid")
            check(doc["smb"]["up"] and doc["smb"]["complete"], "evidence up and complete", json.dumps(doc["smb"]))
            da, db = directory(doc, a), directory(doc, b)
            check(users(da) == ["bin", "daemon"], "a: clients daemon and bin", json.dumps(da))
            check(users(db) == ["bin"], "b: client bin", json.dumps(db))
            daemon = [c for c in da["clients"] if c["user"] == "daemon"][0]
            check(sorted(os.path.basename(f["path"]) for f in daemon["files"]) ==
                  ["PDOXUSRS.LCK", "PDOXUSRS.NET", "VERIFY.DB"], "daemon's files", json.dumps(daemon))
            check(sorted((os.path.basename(r["path"]), r["type"], r["start"], r["size"]) for r in daemon["ranges"]) ==
                  [("PDOXUSRS.NET", "W", 100, 1), ("VERIFY.DB", "R", 0, 10)], "daemon's ranges", json.dumps(daemon))
            check(daemon["machine"] == "127.0.0.1" and daemon["address"].startswith("ipv4:127.0.0.1:"),
                  "daemon's machine", json.dumps(daemon))
            check(daemon["connected_at"] is not None, "daemon's tree connect time")
            binc = db["clients"][0]
            check([(os.path.basename(r["path"]), r["type"], r["start"], r["size"]) for r in binc["ranges"]] ==
                  [("PDOXUSRS.LCK", "W", 5, 3)], "bin's range", json.dumps(binc))
            check(not da["orphaned"] and not db["orphaned"], "nothing orphaned while both are in")
            rc, out, err = korvane(["--scan", "--smb", share], path_dir)
            check("    daemon at 127.0.0.1 (ipv4:127.0.0.1:" in out and "        range W 5+3 in PDOXUSRS.LCK\n" in out,
                  "the text names both", out)

            # The same from a document that root saved, for a run as nobody.
            rc, saved, err = smb.smbstatus("-B", "--json")
            saved_file = os.path.join(work, "smbstatus.json")
            with open(saved_file, "w") as f:
                f.write(saved)
            os.chmod(saved_file, 0o644)
            rc, doc = scan_json(share, path_dir, ["--smb=" + saved_file])
            check(users(directory(doc, b)) == ["bin"], "--smb=FILE names bin in b", json.dumps(doc["smb"]))

            # --require-idle: a client holds idle/ open.
            rc, out, err = korvane(["--scan", "--require-idle", "--smb", idle], path_dir)
            check(rc == 3 and "warning clients_present: 1 client with files open: daemon@127.0.0.1" in out,
                  "--require-idle fails while daemon holds idle/", out)

            # SIGKILL: bin's system closes the connection; b is left alone.
            cb.kill()

            def bin_gone():
                _, d = scan_json(share, path_dir)
                return d if all(c["user"] != "bin" for x in d["smb"]["directories"] for c in x["clients"]) else None
            doc = h.wait_for(bin_gone, "the killed client to leave korvane's account")
            db = directory(doc, b)
            check(db["clients"] == [] and db["orphaned"], "b orphaned once bin is gone", json.dumps(db))
            check(not directory(doc, a)["orphaned"], "a still held by daemon")
            orphaned = [f for f in doc["findings"] if f["code"] == "lock_file_orphaned"]
            check(any(p["path"].startswith(b + "/") for f in orphaned for p in f["paths"]),
                  "lock_file_orphaned names b's lock file", json.dumps(orphaned))

            # As nobody: smbstatus refuses, /proc is not all in sight.
            rc, doc = scan_json(share, path_dir, runas="nobody")
            check(valid(doc), "nobody's document is valid")
            check("smb_evidence_incomplete" in codes(doc) and "lock_file_orphaned" not in codes(doc),
                  "as nobody: incomplete, never orphaned", json.dumps(doc["findings"]))
            check(not doc["smb"]["up"], "as nobody: korvane_smb_up 0")
            rc, out, err = korvane(["--scan", "--prometheus", "--smb", share], path_dir, runas="nobody")
            check("\nkorvane_smb_up 0\n" in out, "as nobody: the exposition says korvane_smb_up 0", out)
        finally:
            cb.kill()
            ca.close()

        # Once daemon has logged off, idle/ is idle.
        def idle_now():
            rc, out, err = korvane(["--scan", "--require-idle", "--smb", idle], path_dir)
            return (rc, out) if rc == 0 else None
        rc, out = h.wait_for(idle_now, "--require-idle --smb to pass once no client is in")
        check(rc == 0, "--require-idle passes with no client", out)
    print("ok" if not failures else "%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
