#!/usr/bin/python3
"""Writes an smbstatus -B --json document for the benchmark of --smb's join:
OPENS opens spread over the lock files and network control files found
below SHARE (their real devices and inodes, so that the document is this
server's), by CLIENTS clients, each with a session, a tree connect and one
byte-range lock on every tenth file it has open.  Its timestamp is now.

    bench/smbdoc.py SHARE OPENS CLIENTS > doc.json
"""

import datetime
import json
import os
import sys

share, opens, clients = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
files = []
for root, dirs, names in os.walk(share):
    for n in names:
        if n.upper() in ("PDOXUSRS.LCK", "PARADOX.LCK", "PDOXUSRS.NET"):
            files.append(os.path.join(root, n))
files.sort()
now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.000000+0000")


def sid(pid):
    return {"pid": str(pid), "task_id": "0", "vnn": "4294967295", "unique_id": str(pid * 7919)}


doc = {"timestamp": now, "version": "4.17.12-Debian", "smb_conf": "/etc/samba/smb.conf",
       "sessions": {}, "tcons": {}, "open_files": {}, "byte_range_locks": {}}
for c in range(clients):
    pid = 100000 + c
    doc["sessions"][str(c + 1)] = {"session_id": str(c + 1), "server_id": sid(pid), "uid": 1000 + c, "gid": 1000,
                                   "username": "user%d" % c, "groupname": "users", "remote_machine": "WS%d" % c,
                                   "hostname": "ipv4:192.0.2.%d:%d" % (c % 250 + 1, 40000 + c),
                                   "session_dialect": "SMB3_11"}
    doc["tcons"][str(c + 1)] = {"service": "pdox", "server_id": sid(pid), "tcon_id": str(c + 1),
                                "session_id": str(c + 1), "machine": "WS%d" % c, "connected_at": now}
for i in range(opens):
    path = files[i % len(files)]
    st = os.stat(path)
    pid = 100000 + i % clients
    entry = doc["open_files"].setdefault(path, {
        "service_path": share, "filename": os.path.relpath(path, share),
        "fileid": {"devid": st.st_dev, "inode": st.st_ino, "extid": 0}, "num_pending_deletes": 0, "opens": {}})
    entry["opens"]["%d/%d" % (pid, i)] = {
        "server_id": sid(pid), "uid": 1000 + i % clients, "share_file_id": str(i),
        "sharemode": {"hex": "0x00000007", "READ": True, "WRITE": True, "DELETE": True, "text": "RWD"},
        "access_mask": {"hex": "0x00000003", "READ_DATA": True, "WRITE_DATA": True, "text": "RW"},
        "caching": {"READ": False, "WRITE": False, "HANDLE": False, "hex": "0x00000000", "text": ""},
        "oplock": {}, "lease": {}, "opened_at": now}
    if i % 10 == 0:
        locks = doc["byte_range_locks"].setdefault(path, {
            "fileid": {"devid": st.st_dev, "inode": st.st_ino, "extid": 0},
            "file_name": os.path.relpath(path, share), "share_path": share, "server_id": sid(pid), "locks": []})
        locks["locks"].append({"server_id": sid(pid), "type": "W", "flavour": "Windows", "start": 100 + i, "size": 1})
json.dump(doc, sys.stdout, indent=1)
sys.stdout.write("\n")
