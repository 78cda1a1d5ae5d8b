#!/usr/bin/python3
"""An SMB client (python3-impacket) that opens files asking for a batch
oplock on each, says "ready" and holds them until its standard input
closes.  What the server granted is what smbstatus shows.

    oplock_client.py HOST PORT SHARE USER PASSWORD PATH...
"""

import sys

from impacket import smb3structs as s3
from impacket.smbconnection import SMBConnection


def main(argv):
    host, port, share, user, password = argv[1:6]
    conn = SMBConnection(host, host, sess_port=int(port), preferredDialect=s3.SMB2_DIALECT_21)
    conn.login(user, password)
    tree = conn.connectTree(share)
    smb = conn.getSMBServer()
    opened = []
    for path in argv[6:]:
        opened.append(smb.create(tree, path, s3.FILE_READ_DATA | s3.FILE_WRITE_DATA,
                                 s3.FILE_SHARE_READ | s3.FILE_SHARE_WRITE, s3.FILE_NON_DIRECTORY_FILE,
                                 s3.FILE_OPEN, 0, oplockLevel=s3.SMB2_OPLOCK_LEVEL_BATCH))
    print("ready", flush=True)
    sys.stdin.read()
    for fid in opened:
        smb.close(tree, fid)
    conn.disconnectTree(tree)
    conn.logoff()


if __name__ == "__main__":
    main(sys.argv)
