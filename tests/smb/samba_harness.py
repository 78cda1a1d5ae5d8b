"""A private Samba server for the tests, and SMB clients that hold files open.

The server is Debian's own smbd, started in the foreground with a smb.conf
of its own: bound to 127.0.0.1 on a free port in 44500-44599, every state
directory (private, lock, state, cache, pid, ncalrpc, log) under one
temporary directory, users in its own smbpasswd database, stopped by its
pid.  The clients are python3-impacket processes (tests/smb/smb_client.py)
that log in as one SMB user, open files, take byte-range locks, say
"ready" and hold everything until their standard input closes or they are
killed.

    from samba_harness import Samba, Client, skip_reason, enter_loopback_namespace
    reason = skip_reason()
    if reason: print("SKIP:", reason); sys.exit(77)
    enter_loopback_namespace()          # only loopback from here on, where allowed
    with Samba(share_dir, users=["daemon", "bin"]) as smb:
        a = Client(smb, "daemon", ["open PDOXUSRS.NET", "lock PDOXUSRS.LCK 0 1 W"])
        rc, out, err = smb.smbstatus("-B", "--json")
        a.kill()

Every wait has a deadline (DEADLINE seconds) and raises HarnessError when
it passes; nothing here is timed.
"""

import ctypes
import errno
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"  # Debian's, which has python3-impacket
PORTS = range(44500, 44600)
DEADLINE = 30.0
SMBD = shutil.which("smbd") or "/usr/sbin/smbd"
SMBSTATUS = shutil.which("smbstatus") or "/usr/bin/smbstatus"
SMBPASSWD = shutil.which("smbpasswd") or "/usr/bin/smbpasswd"
PASSWORD = "Korvane-test-1"


class HarnessError(Exception):
    pass


def skip_reason():
    """Why these tests cannot run here, or None."""
    for tool in (SMBD, SMBSTATUS, SMBPASSWD):
        if not os.access(tool, os.X_OK):
            return "%s is not installed (Debian packages samba, samba-common-bin)" % tool
    if not os.access(PYTHON, os.X_OK):
        return "%s is missing" % PYTHON
    probe = subprocess.run([PYTHON, "-c", "import impacket.smbconnection"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if probe.returncode != 0:
        return "python3-impacket is not installed for %s" % PYTHON
    if os.geteuid() != 0:
        return "a private smbd and smbstatus need uid 0"
    return None


def missing_sites(root, sites):
    """Why the real sites a test copies are not at hand, or None: the
    directories under ROOT that are missing, named with the path looked at."""
    missing = [os.path.join(os.path.abspath(root), s) for s in sites
               if not os.path.isdir(os.path.join(root, s))]
    if missing:
        return "no real data at %s (looked for %s)" % (os.path.abspath(root), ", ".join(missing))
    return None


_CLONE_NEWNET = 0x40000000


def enter_loopback_namespace():
    """Moves this process (and everything it starts from now on) into a new
    network namespace holding only loopback, brought up.  Returns a note of
    what happened: where the machine does not allow it the tests run over
    the host's loopback."""
    if os.environ.get("KORVANE_SMB_NETNS") == "no":
        return "host loopback (KORVANE_SMB_NETNS=no)"
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(_CLONE_NEWNET) != 0:
        return "host loopback (unshare: %s)" % os.strerror(ctypes.get_errno())
    ip = shutil.which("ip") or "/usr/sbin/ip"
    up = subprocess.run([ip, "link", "set", "lo", "up"], capture_output=True, text=True)
    if up.returncode != 0:
        raise HarnessError("a new network namespace, but loopback does not come up: " + up.stderr.strip())
    return "a network namespace of its own, loopback only"


def _free_port():
    for port in PORTS:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue
        finally:
            s.close()
    raise HarnessError("no free port in 44500-44599")


def wait_for(condition, what, deadline=DEADLINE, step=0.1):
    """Calls condition() until it returns a true value (which is returned)."""
    end = time.monotonic() + deadline
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > end:
            raise HarnessError("waited %.0f s for %s" % (deadline, what))
        time.sleep(step)


class Samba:
    """smbd over SHARE_DIR as the share [pdox] (read and write), with USERS
    (existing host accounts, given SMB passwords in the server's own
    database).  As a context manager it starts and stops."""

    def __init__(self, share_dir, users=(), share="pdox", extra_global=(), extra_share=()):
        self.share_dir = os.path.abspath(share_dir)
        self.users = list(users)
        self.share = share
        self.extra_global = list(extra_global)
        self.extra_share = list(extra_share)
        self.proc = None
        self.port = None
        self.dir = None
        self.conf = None
        self.password = PASSWORD

    def _write_conf(self):
        d = self.dir
        lines = [
            "[global]",
            "  server role = standalone server",
            "  interfaces = 127.0.0.1",
            "  bind interfaces only = yes",
            "  smb ports = %d" % self.port,
            "  disable netbios = yes",
            "  server min protocol = SMB2_10",
            "  map to guest = Never",
            "  passdb backend = tdbsam:%s/private/passdb.tdb" % d,
            "  private dir = %s/private" % d,
            "  lock directory = %s/lock" % d,
            "  state directory = %s/state" % d,
            "  cache directory = %s/cache" % d,
            "  pid directory = %s/pid" % d,
            "  ncalrpc dir = %s/ncalrpc" % d,
            "  binddns dir = %s/binddns" % d,
            "  log file = %s/log/smbd.log" % d,
            "  log level = 1",
            "  load printers = no",
            "  printcap name = /dev/null",
            "  disable spoolss = yes",
        ] + ["  " + x for x in self.extra_global] + [
            "",
            "[%s]" % self.share,
            "  path = %s" % self.share_dir,
            "  read only = no",
            "  guest ok = no",
        ] + ["  " + x for x in self.extra_share]
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        os.chmod(self.conf, 0o644)

    def start(self):
        self.dir = tempfile.mkdtemp(prefix="korvane-smbd-")
        # Readable smb.conf, so that smbstatus as another user gets as far
        # as its own check of the uid; the password database stays private.
        os.chmod(self.dir, 0o755)
        for sub in ("private", "lock", "state", "cache", "pid", "ncalrpc", "binddns", "log"):
            os.mkdir(os.path.join(self.dir, sub), 0o700 if sub == "private" else 0o755)
        self.port = _free_port()
        self.conf = os.path.join(self.dir, "smb.conf")
        self._write_conf()
        for user in self.users:
            r = subprocess.run([SMBPASSWD, "-c", self.conf, "-a", "-s", user],
                               input="%s\n%s\n" % (PASSWORD, PASSWORD),
                               capture_output=True, text=True, timeout=DEADLINE)
            if r.returncode != 0:
                raise HarnessError("smbpasswd -a %s: %s" % (user, (r.stdout + r.stderr).strip()))
        self.log = open(os.path.join(self.dir, "log", "stdout.log"), "w")
        self.proc = subprocess.Popen(
            [SMBD, "--foreground", "--no-process-group", "-s", self.conf, "--debug-stdout"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
            # A session of its own: smbd signals its process group when it
            # ends, which must not be the test's.
            start_new_session=True)

        def listening():
            if self.proc.poll() is not None:
                raise HarnessError("smbd ended with status %s: %s" % (self.proc.returncode, self.server_log()))
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.settimeout(1.0)
            try:
                s.connect(("127.0.0.1", self.port))
                return True
            except OSError:
                return False
            finally:
                s.close()
        wait_for(listening, "smbd to listen on 127.0.0.1:%d" % self.port)
        return self

    def server_log(self):
        try:
            with open(os.path.join(self.dir, "log", "stdout.log")) as f:
                return f.read()[-4000:]
        except OSError:
            return ""

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=DEADLINE)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait(timeout=DEADLINE)
        self.proc = None
        if self.dir and not os.environ.get("KORVANE_SMB_KEEP"):
            shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def smbstatus(self, *args, runas=None):
        """Runs smbstatus -s CONF ARGS (as the host user RUNAS through
        setpriv when given); returns (status, stdout, stderr)."""
        cmd = [SMBSTATUS, "-s", self.conf] + list(args)
        if runas is not None:
            cmd = as_user(runas) + cmd
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=DEADLINE)
        return r.returncode, r.stdout, r.stderr

    def smbstatus_on_path(self):
        """A directory holding an "smbstatus" that runs this server's
        (smbstatus -s CONF ARGS): put it first on PATH for a program that
        runs smbstatus by name."""
        bin_dir = os.path.join(self.dir, "bin")
        os.makedirs(bin_dir, exist_ok=True)
        os.chmod(bin_dir, 0o755)
        wrapper = os.path.join(bin_dir, "smbstatus")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\nexec %s -s %s "$@"\n' % (SMBSTATUS, self.conf))
        os.chmod(wrapper, 0o755)
        return bin_dir

    def status(self):
        """smbstatus -B --json as a parsed document."""
        rc, out, err = self.smbstatus("-B", "--json")
        if rc != 0:
            raise HarnessError("smbstatus -B --json: status %d: %s" % (rc, err.strip()))
        return json.loads(out)

    def smbd_pids(self):
        """The pids of this server's processes (the parent and one per client)."""
        pids = []
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                with open("/proc/%s/cmdline" % name, "rb") as f:
                    argv = f.read().split(b"\0")
            except OSError:
                continue
            if argv and os.path.basename(argv[0]).startswith(b"smbd") and self.conf.encode() in argv:
                pids.append(int(name))
        return pids


def as_user(name):
    """A command prefix that runs what follows as host user NAME, its group
    and no other, without capabilities."""
    setpriv = shutil.which("setpriv") or "/usr/bin/setpriv"
    import pwd
    pw = pwd.getpwnam(name)
    return [setpriv, "--reuid=%d" % pw.pw_uid, "--regid=%d" % pw.pw_gid, "--clear-groups",
            "--inh-caps=-all", "--bounding-set=-all", "--"]


class Client:
    """An SMB client process logged in as USER to SAMBA's share, doing
    ACTIONS in order and holding the result:

        "open PATH"                 opens PATH (relative to the share) for read and write
        "open PATH r"               opens PATH for reading only
        "lock PATH START SIZE R|W"  a shared (R) or exclusive (W) byte-range lock on the open PATH

    The constructor returns once the client said "ready" (or raises)."""

    def __init__(self, samba, user, actions, password=None):
        self.user = user
        self.actions = list(actions)
        cmd = [PYTHON, os.path.join(HERE, "smb_client.py"), "127.0.0.1", str(samba.port),
               samba.share, user, password or samba.password] + self.actions
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        line = self._read_line()
        if line.strip() != "ready":
            self.proc.kill()
            _, err = self.proc.communicate(timeout=DEADLINE)
            raise HarnessError("client %s did not get ready: %r %s" % (user, line, err.strip()))

    def _read_line(self):
        import selectors
        sel = selectors.DefaultSelector()
        sel.register(self.proc.stdout, selectors.EVENT_READ)
        if not sel.select(timeout=DEADLINE):
            self.proc.kill()
            raise HarnessError("client %s said nothing in %.0f s" % (self.user, DEADLINE))
        return self.proc.stdout.readline()

    @property
    def pid(self):
        return self.proc.pid

    def close(self):
        """Logs off in order: closes files, the tree and the session."""
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            self.proc.wait(timeout=DEADLINE)

    def kill(self):
        """SIGKILL, as a client that crashes: its system still closes the
        connection."""
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait(timeout=DEADLINE)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill()


def copy_site(source, target):
    """A copy of a real site that the server's users may read and write."""
    shutil.copytree(source, target)
    for root, dirs, files in os.walk(target):
        os.chmod(root, 0o777)
        for f in files:
            os.chmod(os.path.join(root, f), 0o666)
    return target


def world_traversable(path):
    """Makes PATH and its parents up to / traversable (mkdtemp makes 0700)."""
    path = os.path.abspath(path)
    while path != "/":
        st = os.stat(path)
        if not st.st_mode & 0o001:
            os.chmod(path, st.st_mode | 0o005)
        path = os.path.dirname(path)
