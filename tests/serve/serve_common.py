"""What the page's server tests share: a share written by the fixture
tool, a server on 127.0.0.1 at a port the system chooses (read from its
standard error), waits with generous deadlines, and a stop by SIGTERM
whose status is checked; for --web-config, certificates made with
openssl(1) and bcrypt hashes, and a server over TLS with a password."""
import base64
import http.client
import os
import shutil
import signal
import ssl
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
    # Over TLS: an ssl.SSLContext; with a password: (user, password).
    context = None
    auth = None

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
        scheme = "https" if self.context else "http"
        for line in self.stderr().splitlines():
            if "serving %s://127.0.0.1:" % scheme in line:
                return int(line.split("127.0.0.1:")[1].split("/")[0])
        return None

    def connection(self, context=None):
        if self.context or context:
            return http.client.HTTPSConnection("127.0.0.1", self.port, timeout=DEADLINE,
                                               context=context or self.context)
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=DEADLINE)

    def headers(self, headers=None):
        """The request's headers, with the server's password unless they name
        one (or None, for none)."""
        headers = dict(headers or {})
        if self.auth and "Authorization" not in headers:
            headers["Authorization"] = basic(*self.auth)
        return {k: v for k, v in headers.items() if v is not None}  # None: the header left out

    def request(self, method, path, headers=None, context=None):
        c = self.connection(context)
        try:
            c.request(method, path, headers=self.headers(headers))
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


def basic(user, password):
    return "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()


def bcrypt_hash(password, cost=4):
    """A bcrypt hash ($2b$) of password, by the system's crypt(3)."""
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        import crypt
        return crypt.crypt(password, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=2 ** cost))


CA_CONFIG = """[ca]
default_ca = own
[own]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = any
copy_extensions = copy
[any]
commonName = supplied
"""


class Pki:
    """Certificates in DIR, made with openssl(1), every file 0600:
    ca.pem (a CA), server.pem/server.key (127.0.0.1, signed by the CA),
    client.pem/client.key (signed by the CA), stranger.pem/stranger.key
    (a client certificate that signs itself), other.key (a key of no
    certificate), expired.pem (127.0.0.1 with server.key, its notAfter in
    2020), renewed.pem (127.0.0.1 with server.key, signed again)."""

    def __init__(self, root):
        self.dir = root
        self.openssl = shutil.which("openssl")
        if not self.openssl:
            skip("openssl(1) is not installed (Debian's openssl)")
        os.makedirs(root, exist_ok=True)
        self.run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=korvane test CA",
                 "-keyout", "ca.key", "-out", "ca.pem")
        for name, cn in (("server", "127.0.0.1"), ("client", "korvane test client")):
            self.run("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + cn, "-keyout", name + ".key",
                     "-out", name + ".csr", *(["-addext", "subjectAltName=IP:127.0.0.1"] if name == "server" else []))
            self.run("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                     "-days", "2", "-copy_extensions", "copy", "-out", name + ".pem")
        self.run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                 "-days", "2", "-copy_extensions", "copy", "-out", "renewed.pem")
        self.run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=stranger",
                 "-keyout", "stranger.key", "-out", "stranger.pem")
        self.run("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", "other.key")
        with open(self.path("ca.cnf"), "w") as f:
            f.write(CA_CONFIG)
        open(self.path("index.txt"), "w").close()
        with open(self.path("serial"), "w") as f:
            f.write("1000\n")
        self.run("ca", "-batch", "-config", "ca.cnf", "-keyfile", "ca.key", "-cert", "ca.pem", "-in", "server.csr",
                 "-startdate", "20200101000000Z", "-enddate", "20200102000000Z", "-notext", "-out", "expired.pem")
        for name in os.listdir(root):
            os.chmod(self.path(name), 0o600)

    def run(self, *args):
        r = subprocess.run([self.openssl] + list(args), cwd=self.dir, capture_output=True, timeout=DEADLINE)
        if r.returncode != 0:
            raise AssertionError("openssl %s: %s" % (args[0], r.stderr.decode("utf-8", "replace")))

    def path(self, name):
        return os.path.join(self.dir, name)

    def context(self, cert=None):
        """A client's context that trusts the CA, with a client certificate by its name."""
        c = ssl.create_default_context(cafile=self.path("ca.pem"))
        if cert:
            c.load_cert_chain(self.path(cert + ".pem"), self.path(cert + ".key"))
        return c

    def secret_lines(self):
        """The base64 lines of every key, none of which may appear in an output."""
        lines = []
        for name in os.listdir(self.dir):
            if name.endswith(".key"):
                with open(self.path(name)) as f:
                    lines += [l.strip() for l in f if l.strip() and not l.startswith("-----")]
        return lines


def write_private(path, text):
    """A file only its owner may read, written whole (a rename)."""
    tmp = path + ".new"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(text)
    os.chmod(tmp, 0o600)
    os.replace(tmp, path)


class TlsServer(Server):
    """A server with --web-config=CONFIG, over TLS when context is given."""

    def __init__(self, korvane, paths, drives, config, context=None, auth=None, extra=(), **kw):
        self.context = context
        self.auth = auth
        self.config = config
        Server.__init__(self, korvane, paths, drives, extra=["--web-config=" + config] + list(extra), **kw)
