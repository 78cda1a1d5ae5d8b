#!/usr/bin/python3
"""Captures the smbstatus documents that the parser's unit tests read
(tests/smb/fixtures/), from a private server with two clients:

    sudo /usr/bin/python3 tests/smb/capture_fixtures.py [OUTDIR]

  idle.json            no client connected
  two_clients.json     users daemon and bin, files open, byte-range locks
  keys_left_out.json   two_clients.json with keys taken out inside entries
                       (as older and newer servers leave some out)
  not_root.json        smbstatus run as nobody: status 1, no sections
  not_json.txt         smbstatus -B without --json (text)
"""

import json
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import samba_harness as h  # noqa: E402

SITE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "shared", "realdata")


def leave_keys_out(doc):
    """Takes out, inside entries, keys that a server of another version may
    not print; every section stays."""
    for s in doc["sessions"].values():
        s.pop("hostname", None)
        s.pop("session_dialect", None)
        break
    for t in doc["tcons"].values():
        t.pop("connected_at", None)
        break
    for f in doc["open_files"].values():
        for o in f["opens"].values():
            o.pop("opened_at", None)
            o.pop("uid", None)
            o["access_mask"].pop("text", None)
            break
        break
    for b in doc["byte_range_locks"].values():
        for lock in b["locks"]:
            lock.pop("flavour", None)
        break
    return doc


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")
    reason = h.skip_reason()
    if reason:
        sys.exit("cannot capture: " + reason)
    print(h.enter_loopback_namespace())
    work = tempfile.mkdtemp(prefix="korvane-capture-")
    h.world_traversable(work)
    share = os.path.join(work, "share")
    os.mkdir(share)
    os.chmod(share, 0o777)
    h.copy_site(os.path.join(SITE, "site6"), os.path.join(share, "a"))
    h.copy_site(os.path.join(SITE, "site2"), os.path.join(share, "b"))

    def save(name, text):
        with open(os.path.join(out, name), "w") as f:
            f.write(text)

    with h.Samba(share, users=["daemon", "bin"]) as smb:
        rc, text, err = smb.smbstatus("-B", "--json")
        assert rc == 0, err
        save("idle.json", text)
        with h.Client(smb, "daemon", ["open a/PDOXUSRS.NET", "open a/PDOXUSRS.LCK", "open a/VERIFY.DB r",
                                      "lock a/PDOXUSRS.NET 100 1 W", "lock a/VERIFY.DB 0 10 R"]), \
             h.Client(smb, "bin", ["open b/PDOXUSRS.NET", "open b/PDOXUSRS.LCK", "lock b/PDOXUSRS.LCK 5 3 W"]):
            rc, text, err = smb.smbstatus("-B", "--json")
            assert rc == 0, err
            save("two_clients.json", text)
            save("keys_left_out.json", json.dumps(leave_keys_out(json.loads(text)), indent=2) + "\n")
            rc, text, err = smb.smbstatus("-B", "--json", runas="nobody")
            assert rc == 1 and "only works as root" in err, (rc, err)
            save("not_root.json", text)
            rc, text, err = smb.smbstatus("-B")
            assert rc == 0, err
            save("not_json.txt", text)
    shutil.rmtree(work, ignore_errors=True)
    print("written to", out)


if __name__ == "__main__":
    main()
