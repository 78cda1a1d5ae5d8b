#!/usr/bin/env python3
"""The page's server's HTTP library is opened by --serve alone: the loader's
own trace (LD_DEBUG=libs) of the other modes names none of it, nor of
--web-config's libraries (GnuTLS, libcrypt, libyaml), a running server maps
it, one without --web-config maps neither libyaml nor libcrypt, one with a
web configuration of users and TLS maps all three, and --serve without a usable library says why on standard
error and ends with 1 (a library by its soname that lacks its functions,
through LD_LIBRARY_PATH; the library hidden in a private mount namespace,
as root with unshare).

    serve_library.py KORVANE FIXTURE NO_HTTP_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_common import DEADLINE, Pki, Server, Share, TlsServer, bcrypt_hash, write_private  # noqa: E402

korvane, fixture, no_http = sys.argv[1:4]
SONAME = "libmicrohttpd.so.12"
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL: " + what)


share = Share(fixture, ["CUSTOMER"])
data = os.path.join(share.dir, "data")
env = dict(os.environ, KORVANE_DRIVES=share.drives)
try:
    # The modes that do not serve: not one library of the server's loaded.
    for args in (["--version"], [os.path.join(data, "PDOXUSRS.LCK")], ["--scan", data], ["--locks", data]):
        r = subprocess.run([korvane] + args, env=dict(env, LD_DEBUG="libs"), capture_output=True, timeout=DEADLINE)
        trace = r.stderr.decode("utf-8", "replace")
        check("calling init:" in trace, "%s: no loader trace (LD_DEBUG ignored?)" % args)
        for name in ("microhttpd", "gnutls", "nettle", "p11-kit", "libcrypt.", "yaml"):
            check(name not in trace, "%s loads %s" % (args, name))

    # A running server maps the library; its path is kept for the namespace case.
    server = Server(korvane, [data], share.drives)
    try:
        with open("/proc/%d/maps" % server.proc.pid) as f:
            mapped = sorted({line.split()[-1] for line in f if SONAME[:-3] in line})
        check(len(mapped) == 1, "a running server maps %r" % mapped)
        real = mapped[0] if mapped else None
        with open("/proc/%d/maps" % server.proc.pid) as f:
            maps = f.read()
        for name in ("libyaml", "libcrypt."):
            check(name not in maps, "a server without --web-config maps %s" % name)
    finally:
        server.stop()

    # With --web-config: the parser, bcrypt and GnuTLS (where this build has it).
    probe = subprocess.run([korvane, "--serve=127.0.0.1:0", "--web-config=/nonexistent/web.yml", data],
                           capture_output=True, timeout=DEADLINE)
    if b"is not in this build" in probe.stderr or not shutil.which("openssl"):
        print("SKIP (one case): no --web-config in this build, or no openssl(1)")
    else:
        pki = Pki(os.path.join(share.dir, "pki"))
        config = os.path.join(share.dir, "web.yml")
        write_private(config, 'tls_server_config:\n  cert_file: pki/server.pem\n  key_file: pki/server.key\n'
                              'basic_auth_users:\n  alice: "%s"\n' % bcrypt_hash("pw"))
        server = TlsServer(korvane, [data], share.drives, config, context=pki.context(), auth=("alice", "pw"))
        try:
            with open("/proc/%d/maps" % server.proc.pid) as f:
                maps = f.read()
            for name in ("libyaml-0.so.2", "libcrypt.so.1", "libgnutls.so.30"):
                check(name in maps, "a server with --web-config does not map %s" % name)
        finally:
            server.stop()

    def refused(cmd, extra_env, what, expected_reason=None, reason_end=None):
        r = subprocess.run(cmd, env=dict(env, **extra_env), capture_output=True, timeout=DEADLINE)
        err = r.stderr.decode("utf-8", "replace")
        prefix = "korvane: --serve needs %s: " % SONAME
        check(r.returncode == 1, "%s: status %d" % (what, r.returncode))
        check(r.stdout == b"", "%s: standard output %r" % (what, r.stdout[:200]))
        check(err.startswith(prefix) and err.endswith("\n") and err.count("\n") == 1,
              "%s: standard error %r" % (what, err))
        reason = err[len(prefix):-1]
        if expected_reason is not None:
            check(reason == expected_reason, "%s: reason %r, not %r" % (what, reason, expected_reason))
        if reason_end is not None:
            check(reason.endswith(reason_end), "%s: reason %r" % (what, reason))

    serve = [korvane, "--serve=127.0.0.1:0", data]
    stub = os.path.join(no_http, SONAME)
    refused(serve, {"LD_LIBRARY_PATH": no_http}, "a library without the functions",
            expected_reason="%s: undefined symbol: MHD_add_response_header" % stub)

    unshare = shutil.which("unshare")
    if os.geteuid() != 0 or not unshare or not real:
        print("SKIP (one case): the library hidden needs root and unshare(1)")
    else:
        hidden = subprocess.run([unshare, "-m", "--propagation", "private", "true"], capture_output=True,
                                timeout=DEADLINE)
        if hidden.returncode != 0:
            print("SKIP (one case): no private mount namespace here: %s" % hidden.stderr.decode().strip())
        else:
            # /dev/null over the library's file, in this process's namespace only.
            script = 'mount --bind /dev/null "$1" && shift && exec "$@"'
            refused([unshare, "-m", "--propagation", "private", "sh", "-c", script, "sh", real] + serve, {},
                    "the library hidden", reason_end="/%s: file too short" % SONAME)
finally:
    share.remove()

if failures:
    print("%d failures" % len(failures))
    sys.exit(1)
print("ok")
