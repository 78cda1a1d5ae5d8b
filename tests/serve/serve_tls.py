#!/usr/bin/env python3
"""--serve with --web-config=FILE, against real clients on 127.0.0.1:
Python's ssl and http.client, curl(1), openssl s_client, and promtool's
check of the same files.

  * the files: a table of web configurations, each with Korvane's verdict
    (served, or refused before listening with its reason on standard error
    and status 1) and promtool's (check web-config), where promtool is
    found;
  * TLS: the right certificate; TLS 1.1 refused, 1.2 taken; no answer in
    clear text on the TLS port;
  * client certificates, each client_auth_type against no certificate, a
    trusted one and an untrusted one, refused per request with 403;
  * basic authentication: every route 200 with the password, 401 with a
    wrong one, none, a user not in the file;
  * SIGHUP: a new hash takes the old password's place (never the cache's
    answer), a bad file leaves the one in use, a new certificate is served;
  * nothing of the secrets (hashes, passwords, keys) in any output.

    serve_tls.py KORVANE FIXTURE ...
"""
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_common import (DEADLINE, Pki, Share, TlsServer, basic, bcrypt_hash, skip, wait_for,  # noqa: E402
                          write_private)

korvane, fixture = sys.argv[1:3]
failures = []
outputs = []  # every output of Korvane's and every answer, for the secrets' check


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL: " + what)


probe = subprocess.run([korvane, "--serve=127.0.0.1:0", "--web-config=/nonexistent/web.yml", "/nonexistent"],
                       capture_output=True, timeout=DEADLINE)
if b"is not in this build" in probe.stderr:
    skip("this build has no --web-config: " + probe.stderr.decode().strip())

work = tempfile.mkdtemp(prefix="korvane-tls-")
pki = Pki(os.path.join(work, "pki"))
share = Share(fixture, ["CUSTOMER"])
data = os.path.join(share.dir, "data")
P = pki.path
PASSWORD, WRONG = "s3cret-Pass", "not-the-pass"
HASH = bcrypt_hash(PASSWORD)
SECRETS = [HASH, PASSWORD, WRONG] + pki.secret_lines()

promtool = None
for candidate in ("/usr/bin/promtool",
                  os.path.join(os.path.dirname(os.path.abspath(korvane)), "ci-cache/prometheus/usr/bin/promtool")):
    if os.access(candidate, os.X_OK):
        promtool = candidate
if not promtool:
    print("SKIP (promtool's column): no /usr/bin/promtool, nor the one .ci/steps/46-monitoring.sh unpacks into "
          "the build tree's ci-cache/")


def vetted(path):
    """A file a server of this test is given: promtool takes it too."""
    if promtool:
        r = subprocess.run([promtool, "check", "web-config", path], capture_output=True, timeout=DEADLINE)
        check(r.returncode == 0, "promtool refuses %s: %r" % (os.path.basename(path), r.stdout + r.stderr))
    return path


def tls_block(cert="server.pem", key="server.key", more=""):
    return "tls_server_config:\n  cert_file: %s\n  key_file: %s\n%s" % (P(cert), P(key), more)


USERS = 'basic_auth_users:\n  alice: "%s"\n' % HASH
GOOD = tls_block() + USERS

# (name, file's text, its mode, Korvane's reason when refused (None: served),
#  promtool's verdict (True: SUCCESS)).  Korvane refuses more than promtool:
# a file or key others may read, a certificate past its notAfter, a hash
# other than $2a$/$2b$/$2y$, min_version above max_version, verifying
# without CAs, cipher_suites, its own page's policy.
FILES = [
    ("TLS and a user", GOOD, 0o600, None, True),
    ("empty: plain HTTP", "", 0o600, None, True),
    ("a user without TLS", USERS, 0o600, None, True),
    ("versions, curves, http2, headers",
     tls_block(more="  min_version: TLS13\n  max_version: TLS13\n  curve_preferences: [X25519, CurveP256]\n"
                    "  prefer_server_cipher_suites: true\n") +
     "http_server_config:\n  http2: false\n  headers:\n    Strict-Transport-Security: max-age=31536000\n", 0o600,
     None, True),
    ("paths relative to the file", "tls_server_config:\n  cert_file: pki/server.pem\n  key_file: pki/server.key\n",
     0o600, None, True),
    ("malformed YAML", "tls_server_config: [1\n", 0o600, "not YAML: line 2 column 1: ", False),
    ("an unknown key", GOOD + "rate_limit: {}\n", 0o600, "unknown key rate_limit (line ", False),
    ("an unknown key of tls_server_config", tls_block(more="  certfile: x\n"), 0o600,
     "unknown key tls_server_config.certfile (line 4)", False),
    ("a key given twice", USERS + '  alice: "%s"\n' % HASH, 0o600, "basic_auth_users.alice is given twice", False),
    ("an MD5 crypt hash", 'basic_auth_users:\n  alice: "$1$saltsalt$qjXMvbEw8oaL.CzflDugX/"\n', 0o600,
     "the hash of user alice is not bcrypt", False),
    ("a bcrypt cost of 03", 'basic_auth_users:\n  alice: "$2b$03' + HASH[6:] + '"\n', 0o600,
     "the hash of user alice is not bcrypt", False),
    ("a $2x$ hash", 'basic_auth_users:\n  alice: "$2x$' + HASH[4:] + '"\n', 0o600,
     "the hash of user alice is not bcrypt", True),
    ("readable by others", GOOD, 0o644, "may be read by other users (chmod o-r)", True),
    ("a key readable by others", tls_block(key="server-open.key"), 0o600, "may be read by other users", True),
    ("a key not the certificate's", tls_block(key="other.key"), 0o600,
     "the key %s does not match the certificate %s" % (P("other.key"), P("server.pem")), False),
    ("a certificate past its notAfter", tls_block(cert="expired.pem"), 0o600,
     "the certificate %s expired on 2020-01-02 00:00:00 UTC" % P("expired.pem"), True),
    ("no key_file", "tls_server_config:\n  cert_file: %s\n" % P("server.pem"), 0o600,
     "tls_server_config: missing key_file", False),
    ("TLS14", tls_block(more="  min_version: TLS14\n"), 0o600, "unknown TLS version TLS14", False),
    ("min_version above max_version", tls_block(more="  min_version: TLS13\n  max_version: TLS12\n"), 0o600,
     "min_version TLS13 is above max_version TLS12", True),
    ("client CAs without client_auth_type", tls_block(more="  client_ca_file: %s\n" % P("ca.pem")), 0o600,
     "client_ca_file is given without a client_auth_type", False),
    ("verifying without CAs", tls_block(more="  client_auth_type: RequireAndVerifyClientCert\n"), 0o600,
     "needs client_ca_file", True),
    ("an unknown client_auth_type", tls_block(more="  client_auth_type: Sometimes\n"), 0o600,
     "client_auth_type: unknown Sometimes", False),
    ("cipher_suites", tls_block(more="  cipher_suites: [TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256]\n"), 0o600,
     "tls_server_config.cipher_suites is not supported", True),
    ("a header the format does not allow", "http_server_config:\n  headers:\n    X-Foo: bar\n", 0o600,
     "http_server_config.headers: X-Foo cannot be set so", False),
    ("the page's own policy", "http_server_config:\n  headers:\n    Content-Security-Policy: none\n", 0o600,
     "Content-Security-Policy is Korvane's own", True),
    ("http2 not a boolean", "http_server_config:\n  http2: sometimes\n", 0o600,
     "http_server_config.http2 is not true or false (line 2)", False),
]

shutil.copy(P("server.key"), P("server-open.key"))
os.chmod(P("server-open.key"), 0o644)

try:
    for name, text, mode, reason, promtool_ok in FILES:
        path = os.path.join(work, "web.yml")
        write_private(path, text)
        os.chmod(path, mode)
        if promtool:
            r = subprocess.run([promtool, "check", "web-config", path], capture_output=True, timeout=DEADLINE)
            check((r.returncode == 0) == promtool_ok, "%s: promtool says %r" % (name, r.stdout + r.stderr))
        proc = subprocess.Popen([korvane, "--serve=127.0.0.1:0", "--web-config=" + path, data], cwd="/",
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=dict(os.environ, KORVANE_DRIVES=share.drives))
        if reason is not None:
            out, err = proc.communicate(timeout=DEADLINE)
            err = err.decode("utf-8", "replace")
            outputs.append(err)
            prefix = "korvane: --web-config=%s: " % path
            check(proc.returncode == 1, "%s: status %d" % (name, proc.returncode))
            check(out == b"", "%s: standard output %r" % (name, out))
            check(err.startswith(prefix) and err.endswith("\n") and err.count("\n") == 1 and reason in err,
                  "%s: standard error %r, not with %r" % (name, err, reason))
            check("serving" not in err, "%s: listened" % name)
        else:
            # Served: its first line says where; ended by SIGTERM with 0.
            line = proc.stderr.readline().decode("utf-8", "replace")
            tls = "cert_file" in text
            check(line.startswith("korvane: serving %s://127.0.0.1:" % ("https" if tls else "http")),
                  "%s: first line %r" % (name, line))
            proc.send_signal(signal.SIGTERM)
            out, err = proc.communicate(timeout=DEADLINE)
            outputs.append(line + err.decode("utf-8", "replace"))
            check(proc.returncode == 0, "%s: status %d after SIGTERM" % (name, proc.returncode))

    # A server over TLS with a password.
    config = os.path.join(work, "tls.yml")
    write_private(config, GOOD + "http_server_config:\n  headers:\n    Strict-Transport-Security: max-age=60\n")
    server = TlsServer(korvane, [data], share.drives, vetted(config), context=pki.context(),
                       auth=("alice", PASSWORD))
    try:
        # The right certificate.
        with socket.create_connection(("127.0.0.1", server.port), timeout=DEADLINE) as raw:
            with pki.context().wrap_socket(raw, server_hostname="127.0.0.1") as s:
                with open(P("server.pem")) as f:
                    check(s.getpeercert(binary_form=True) == ssl.PEM_cert_to_DER_cert(f.read()),
                          "the server's certificate is not server.pem")
                check(s.version() in ("TLSv1.2", "TLSv1.3"), "version %s" % s.version())

        # Every route behind the password; the 401's exact answer.
        for path in ("/", "/healthz", "/metrics", "/api/scan", "/api/locks", "/nowhere"):
            for what, headers, status in (
                    ("the password", {}, 404 if path == "/nowhere" else 200),
                    ("a wrong password", {"Authorization": basic("alice", WRONG)}, 401),
                    ("no password", {"Authorization": None}, 401),
                    ("a user not in the file", {"Authorization": basic("mallory", PASSWORD)}, 401),
                    ("not basic", {"Authorization": "Bearer " + PASSWORD}, 401),
                    ("not base64", {"Authorization": "Basic !!!!"}, 401)):
                got = server.request("GET", path, headers=headers)
                outputs.append(repr(got))
                check(got[0] == status, "%s with %s: status %d, not %d" % (path, what, got[0], status))
                if status == 401:
                    check(got[1].get("www-authenticate") == 'Basic realm="korvane"' and
                          got[2] == b"a user name and password are needed\n",
                          "%s with %s: %r" % (path, what, (got[1], got[2][:100])))
                check(got[1].get("strict-transport-security") == "max-age=60",
                      "%s with %s: the file's header is %r" % (path, what, got[1].get("strict-transport-security")))

        # curl, as an operator would.
        curl = shutil.which("curl")
        if not curl:
            print("SKIP (curl's cases): curl(1) is not installed")
        else:
            for user, code in (("alice:" + PASSWORD, b"200"), ("alice:" + WRONG, b"401")):
                r = subprocess.run([curl, "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                                    "--cacert", P("ca.pem"), "-u", user, "https://127.0.0.1:%d/metrics" % server.port],
                                   capture_output=True, timeout=DEADLINE)
                check(r.stdout == code, "curl with %s: %r %r" % (user.split(":")[0], r.stdout, r.stderr))
            r = subprocess.run([curl, "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                                "http://127.0.0.1:%d/healthz" % server.port], capture_output=True, timeout=DEADLINE)
            check(r.stdout == b"000", "curl in clear text: %r" % r.stdout)

        # TLS 1.1 refused, 1.2 taken (by the same client, so that it is the server that refuses).
        openssl = pki.openssl
        for version, taken in (("-tls1_1", False), ("-tls1_2", True)):
            r = subprocess.run([openssl, "s_client", version, "-cipher", "DEFAULT@SECLEVEL=0", "-connect",
                                "127.0.0.1:%d" % server.port, "-CAfile", P("ca.pem")],
                               input=b"", capture_output=True, timeout=DEADLINE)
            text = (r.stdout + r.stderr).decode("utf-8", "replace")
            done = "Verify return code: 0 (ok)" in text and r.returncode == 0
            check(done == taken, "openssl s_client %s: status %d, %s" % (version, r.returncode, text[-300:]))

        # No answer in clear text on the TLS port.
        with socket.create_connection(("127.0.0.1", server.port), timeout=DEADLINE) as s:
            s.sendall(b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            got = b""
            try:
                while len(got) < 4096:
                    piece = s.recv(4096)
                    if not piece:
                        break
                    got += piece
            except (ConnectionResetError, socket.timeout):
                pass
            check(b"HTTP/" not in got and b"ok" not in got, "clear text answered %r" % got[:100])
        check(server.proc.poll() is None, "the server ended")
        outputs.append(server.stderr())
        server.stop()
    finally:
        server.kill()

    # Client certificates, per request: (client_auth_type, with the CAs,
    # {client certificate: status}).
    CLIENT_AUTH = [
        ("RequireAndVerifyClientCert", True, {None: 403, "client": 200, "stranger": 403}),
        ("VerifyClientCertIfGiven", True, {None: 200, "client": 200, "stranger": 403}),
        ("RequireAnyClientCert", False, {None: 403, "client": 200, "stranger": 200}),
        ("RequestClientCert", False, {None: 200, "client": 200, "stranger": 200}),
        ("NoClientCert", False, {None: 200, "client": 200, "stranger": 200}),
    ]
    for auth_type, with_ca, cases in CLIENT_AUTH:
        more = "  client_auth_type: %s\n" % auth_type
        if with_ca:
            more += "  client_ca_file: %s\n" % P("ca.pem")
        config = os.path.join(work, "client.yml")
        write_private(config, tls_block(more=more) + USERS)
        server = TlsServer(korvane, [data], share.drives, vetted(config), context=pki.context("client"),
                           auth=("alice", PASSWORD))
        try:
            for cert, status in sorted(cases.items(), key=lambda kv: str(kv[0])):
                try:
                    got = server.request("GET", "/metrics", context=pki.context(cert))
                except (ssl.SSLError, ConnectionError) as e:
                    got = (0, {}, repr(e).encode())
                outputs.append(repr(got))
                check(got[0] == status, "%s, certificate %s: status %d, not %d: %r" %
                      (auth_type, cert, got[0], status, got[2][:100]))
                if status == 403:
                    want = (b"a client certificate is required\n" if cert is None else
                            b"the client certificate is not trusted\n")
                    check(got[2] == want and got[1].get("connection") == "close",
                          "%s, certificate %s: %r" % (auth_type, cert, (got[1], got[2][:100])))
            outputs.append(server.stderr())
            server.stop()
        finally:
            server.kill()

    # SIGHUP: a new hash, a bad file, a new certificate.
    config = os.path.join(work, "reload.yml")
    write_private(config, GOOD)
    server = TlsServer(korvane, [data], share.drives, vetted(config), context=pki.context(),
                       auth=("alice", PASSWORD))
    try:
        def status(password, context=None):
            return server.request("GET", "/healthz", headers={"Authorization": basic("alice", password)},
                                  context=context)[0]

        def reloaded(n):
            return server.stderr().count(": read again") + server.stderr().count("kept the configuration") >= n

        check(status(PASSWORD) == 200 and status(PASSWORD) == 200, "the first password before SIGHUP")
        NEW = "an0ther-Pass"
        SECRETS.append(NEW)
        new_hash = bcrypt_hash(NEW)
        SECRETS.append(new_hash)
        write_private(config, tls_block() + 'basic_auth_users:\n  alice: "%s"\n' % new_hash)
        vetted(config)
        server.proc.send_signal(signal.SIGHUP)
        wait_for("the file read again", lambda: reloaded(1))
        check(status(PASSWORD) == 401, "the old password after SIGHUP loaded a new hash")
        check(status(NEW) == 200, "the new password after SIGHUP")

        write_private(config, GOOD + "rate_limit: {}\n")
        server.proc.send_signal(signal.SIGHUP)
        wait_for("the bad file refused", lambda: reloaded(2))
        err = server.stderr()
        check("korvane: --web-config=%s: kept the configuration in use: %s: unknown key rate_limit (line 6)\n"
              % (config, config) in err, "a bad file on SIGHUP: %r" % err[-300:])
        check(server.proc.poll() is None and status(NEW) == 200, "the configuration in use after a bad file")

        write_private(config, tls_block(cert="renewed.pem") + 'basic_auth_users:\n  alice: "%s"\n' % new_hash)
        vetted(config)
        server.proc.send_signal(signal.SIGHUP)
        wait_for("the new certificate read", lambda: reloaded(3))
        with socket.create_connection(("127.0.0.1", server.port), timeout=DEADLINE) as raw:
            with pki.context().wrap_socket(raw, server_hostname="127.0.0.1") as s:
                with open(P("renewed.pem")) as f:
                    check(s.getpeercert(binary_form=True) == ssl.PEM_cert_to_DER_cert(f.read()),
                          "after SIGHUP the certificate is not the new one")
        check(status(NEW) == 200, "the new daemon answers")
        outputs.append(server.stderr())
        server.stop()
    finally:
        server.kill()

    # Nothing secret in any output or answer.
    everything = "\n".join(outputs)
    for secret in SECRETS:
        check(secret not in everything, "a secret (%s...) in an output" % secret[:6])
finally:
    share.remove()
    shutil.rmtree(work, ignore_errors=True)

if failures:
    print("%d failures" % len(failures))
    sys.exit(1)
print("ok")
