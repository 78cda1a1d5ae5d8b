"""What the page's server tests share: a share written by the fixture
tool, a server on 127.0.0.1 at a port the system chooses (read from its
standard error), waits with generous deadlines, and a stop by SIGTERM
whose status is checked."""
import http.client
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

DEADLINE = 30.0
SKIP = 77


def skip(why):
    print("SKIP: " + why)
    sys.exit(SKIP)


def wait_for(what, test, deadline=DEADLINE, step=0.1):
    end = time.monotonic() + deadline
    while True:
        value = test()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("waited %.0f s for %s" % (deadline, what))
        time.sleep(step)


class Share:
    """DIR/data/PDOXUSRS.LCK and DIR/net/PDOXUSRS.NET, through the fixture tool."""

    def __init__(self, fixture, tables, root=None):
        self.fixture = fixture
        self.dir = root or tempfile.mkdtemp(prefix="korvane-serve-")
        self.write(tables)

    def write(self, tables):
        subprocess.run([self.fixture, self.dir] + list(tables), check=True, timeout=DEADLINE)

    @property
    def drives(self):
        return "N=" + os.path.join(self.dir, "net")

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class Server:
    def __init__(self, korvane, paths, drives, extra=(), listen="127.0.0.1:0", cwd=None, env=None):
        env = dict(os.environ, KORVANE_DRIVES=drives, **(env or {}))
        self.errors = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([korvane, "--serve=" + listen, "--watch=0.5"] + list(extra) + list(paths),
                                     stdout=subprocess.PIPE, stderr=self.errors, env=env, cwd=cwd)
        self.port = wait_for("the server's port on its standard error", self._port)
        wait_for("a first scan (/healthz 200)", lambda: self.request("GET", "/healthz")[0] == 200)

    def stderr(self):
        self.errors.seek(0)
        return self.errors.read().decode("utf-8", "replace")

    def _port(self):
        if self.proc.poll() is not None:
            raise AssertionError("the server ended with status %d: %s" % (self.proc.returncode, self.stderr()))
        for line in self.stderr().splitlines():
            if "serving http://127.0.0.1:" in line:
                return int(line.split("127.0.0.1:")[1].split("/")[0])
        return None

    def connection(self):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=DEADLINE)

    def request(self, method, path, headers=None):
        c = self.connection()
        try:
            c.request(method, path, headers=headers or {})
            r = c.getresponse()
            body = r.read()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, body
        finally:
            c.close()

    def stop(self):
        """SIGTERM: the server ends with status 0, its standard output empty."""
        self.proc.send_signal(signal.SIGTERM)
        out, _ = self.proc.communicate(timeout=DEADLINE)
        assert self.proc.returncode == 0, "status %d after SIGTERM: %s" % (self.proc.returncode, self.stderr())
        assert out == b"", "the server wrote to standard output: %r" % out[:200]

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
