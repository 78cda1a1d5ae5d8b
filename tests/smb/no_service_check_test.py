#!/usr/bin/python3
"""CI's check that no Samba daemon of the system runs (.ci/no-samba-service.sh)
against what it meets: a private smbd with its own configuration file,
started here on a private port, passes; processes named smbd or nmbd whose
command line names no configuration file of their own (a package's start)
fail it, also while the private server runs.

    no_service_check_test.py SOURCE_DIR
The stand-ins for a package's daemon are bash running sleep under the name
smbd or nmbd; they are stopped by their pid.  Exit 77 (skipped) when smbd,
python3-impacket or uid 0 is missing, or when the
machine already runs a daemon that fails the check."""

import os
import signal
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import samba_harness as h  # noqa: E402

CHECK = os.path.join(sys.argv[1], ".ci", "no-samba-service.sh")
failures = []

# (what, argv of the stand-in or None, status expected).  The stand-in is
# bash, so its argv[1:] are "-c", the script and the positional arguments.
CASES = [
    ("the private smbd alone", None, 0),
    ("an smbd with no configuration file", ["smbd", "-c", "sleep 60; :", "smbd", "--foreground", "--no-process-group"], 1),
    ("an nmbd with no configuration file", ["/usr/sbin/nmbd", "-c", "sleep 60; :", "nmbd", "-D"], 1),
    ("a helper named smbd: notifyd, not the private server's", ["smbd: notifyd", "-c", "sleep 60; :"], 1),
    ("an smbd with -s FILE", ["smbd", "-c", "sleep 60; :", "smbd", "-s", "/tmp/other/smb.conf"], 0),
    ("an smbd with --configfile=FILE", ["smbd", "-c", "sleep 60; :", "smbd", "--configfile=/tmp/other/smb.conf"], 0),
    ("an smbd with -s and no file after it", ["smbd", "-c", "sleep 60; :", "smbd", "-D", "-s"], 1),
]


def check_once():
    r = subprocess.run(["/bin/bash", CHECK], capture_output=True, text=True, timeout=60)
    return r.returncode, r.stderr


def main():
    reason = h.skip_reason()
    if reason:
        print("SKIP:", reason)
        return 77
    status, err = check_once()
    if status != 0:
        print("SKIP: the machine runs a Samba daemon already, so the check fails before the test:", err.strip())
        return 77
    print("network:", h.enter_loopback_namespace())
    work = tempfile.mkdtemp(prefix="korvane-nosvc-")
    try:
        h.world_traversable(work)
        share = os.path.join(work, "share")
        os.mkdir(share)
        os.chmod(share, 0o777)
        with h.Samba(share, users=["daemon"]) as smb, h.Client(smb, "daemon", []):
            for what, argv, expected in CASES:
                standin = None
                if argv is not None:
                    # A group of its own, so that its sleep ends with it.
                    standin = subprocess.Popen(argv, executable="/bin/bash", start_new_session=True)
                try:
                    status, err = check_once()
                finally:
                    if standin is not None:
                        os.killpg(standin.pid, signal.SIGKILL)
                        standin.wait(timeout=10)
                ok = status == expected
                if ok and expected == 1:
                    ok = ("pid %d:" % standin.pid) in err
                if ok and expected == 0:
                    ok = err == ""
                print("%s: %s (status %d)" % ("ok" if ok else "FAIL", what, status))
                if not ok:
                    failures.append(what)
                    print(err)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    status, err = check_once()
    if status != 0:
        failures.append("after the server stopped")
        print("FAIL: after the server stopped:", err)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
