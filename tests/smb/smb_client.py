#!/usr/bin/python3
"""One SMB client for the tests (python3-impacket): logs in, does its
actions, says "ready" and holds its files and locks until standard input
closes (then closes them in order) or it is killed.

    smb_client.py HOST PORT SHARE USER PASSWORD ACTION...
    ACTION: "open PATH [r]" | "lock PATH START SIZE R|W"
"""

import sys

from impacket import smb3structs as s3
from impacket.smbconnection import SMBConnection


def lock(conn, tree, fid, start, size, exclusive):
    """An SMB2 LOCK of one range, failing at once if it is taken."""
    smb = conn.getSMBServer()
    element = s3.SMB2_LOCK_ELEMENT()
    element["Offset"] = start
    element["Length"] = size
    element["Flags"] = (s3.SMB2_LOCKFLAG_EXCLUSIVE_LOCK if exclusive else s3.SMB2_LOCKFLAG_SHARED_LOCK) \
        | s3.SMB2_LOCKFLAG_FAIL_IMMEDIATELY
    packet = smb.SMB_PACKET()
    packet["Command"] = s3.SMB2_LOCK
    packet["TreeID"] = tree
    request = s3.SMB2Lock()
    request["FileID"] = fid
    request["LockCount"] = 1
    request["LockSequence"] = 0
    request["Locks"] = element.getData()
    packet["Data"] = request
    answer = smb.recvSMB(smb.sendSMB(packet))
    if not answer.isValidAnswer(0):
        raise RuntimeError("lock %d+%d refused" % (start, size))


def main(argv):
    host, port, share, user, password = argv[1:6]
    conn = SMBConnection(host, host, sess_port=int(port), preferredDialect=s3.SMB2_DIALECT_21)
    conn.login(user, password)
    tree = conn.connectTree(share)
    opened = {}
    for action in argv[6:]:
        words = action.split()
        if words[0] == "open":
            access = s3.FILE_READ_DATA if words[2:] == ["r"] else s3.FILE_READ_DATA | s3.FILE_WRITE_DATA
            opened[words[1]] = conn.openFile(
                tree, words[1], desiredAccess=access,
                shareMode=s3.FILE_SHARE_READ | s3.FILE_SHARE_WRITE | s3.FILE_SHARE_DELETE)
        elif words[0] == "lock":
            lock(conn, tree, opened[words[1]], int(words[2]), int(words[3]), words[4] == "W")
        else:
            raise SystemExit("unknown action: " + action)
    print("ready", flush=True)
    sys.stdin.read()
    for fid in opened.values():
        conn.closeFile(tree, fid)
    conn.disconnectTree(tree)
    conn.logoff()


if __name__ == "__main__":
    main(sys.argv)
