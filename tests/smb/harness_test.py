#!/usr/bin/python3
"""The private Samba server and its clients do what the tests rely on:
two clients as two SMB users are listed by smbstatus with their files and
byte-range locks; one killed with SIGKILL leaves every section, the other
stays; smbstatus as another user than root gives no sections.
Exit 77 (skipped) when smbd or python3-impacket is missing, or the real
sites are not at hand (the reason names the path looked at)."""

import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import samba_harness as h  # noqa: E402

SITE = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "shared", "realdata")


def pids_in(doc, section):
    if section == "byte_range_locks":
        return {lock["server_id"]["pid"] for f in doc[section].values() for lock in f["locks"]}
    if section == "open_files":
        return {o["server_id"]["pid"] for f in doc[section].values() for o in f["opens"].values()}
    return {e["server_id"]["pid"] for e in doc[section].values()}


def main():
    reason = h.missing_sites(SITE, ["site2"]) or h.skip_reason()
    if reason:
        print("SKIP:", reason)
        return 77
    print("network:", h.enter_loopback_namespace())
    work = tempfile.mkdtemp(prefix="korvane-harness-")
    try:
        return run(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run(work):
    h.world_traversable(work)
    share = os.path.join(work, "share")
    os.mkdir(share)
    os.chmod(share, 0o777)
    h.copy_site(os.path.join(SITE, "site2"), os.path.join(share, "a"))
    h.copy_site(os.path.join(SITE, "site2"), os.path.join(share, "b"))
    with h.Samba(share, users=["daemon", "bin"]) as smb, \
         h.Client(smb, "daemon", ["open a/PDOXUSRS.NET", "lock a/PDOXUSRS.NET 7 2 W"]) as a, \
         h.Client(smb, "bin", ["open b/PDOXUSRS.LCK r", "lock b/PDOXUSRS.LCK 0 4 R"]) as b:
        doc = smb.status()
        users = sorted(s["username"] for s in doc["sessions"].values())
        assert users == ["bin", "daemon"], users
        paths = sorted(os.path.relpath(p, share) for p in doc["open_files"])
        assert paths == ["a/PDOXUSRS.NET", "b/PDOXUSRS.LCK"], paths
        ranges = sorted((os.path.relpath(p, share), lock["type"], lock["start"], lock["size"])
                        for p, f in doc["byte_range_locks"].items() for lock in f["locks"])
        assert ranges == [("a/PDOXUSRS.NET", "W", 7, 2), ("b/PDOXUSRS.LCK", "R", 0, 4)], ranges
        st = os.stat(os.path.join(share, "a", "PDOXUSRS.NET"))
        fid = doc["open_files"][os.path.join(share, "a", "PDOXUSRS.NET")]["fileid"]
        assert (fid["devid"], fid["inode"]) == (st.st_dev, st.st_ino), fid
        served = set(str(p) for p in smb.smbd_pids())
        assert pids_in(doc, "sessions") <= served, (pids_in(doc, "sessions"), served)

        b_pid = [s["server_id"]["pid"] for s in doc["sessions"].values() if s["username"] == "bin"][0]
        b.kill()
        doc = h.wait_for(lambda: (lambda d: d if all(b_pid not in pids_in(d, s) for s in
                                  ("sessions", "tcons", "open_files", "byte_range_locks")) else None)(smb.status()),
                         "the killed client to leave smbstatus")
        assert [s["username"] for s in doc["sessions"].values()] == ["daemon"], doc["sessions"]

        rc, out, err = smb.smbstatus("-B", "--json", runas="nobody")
        assert rc == 1 and "only works as root" in err, (rc, err)
        assert "sessions" not in out and out.lstrip().startswith("{"), out

        a.close()
        doc = h.wait_for(lambda: (lambda d: d if not d["sessions"] else None)(smb.status()),
                         "the client that logged off to leave")
        assert doc["open_files"] == {} and doc["byte_range_locks"] == {}, doc
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
