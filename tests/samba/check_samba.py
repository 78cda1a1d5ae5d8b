#!/usr/bin/env python3
"""The Samba settings audit (--check-samba) against the real testparm.

Each case writes a configuration into a temporary directory, beside a
share's directory that holds Paradox data (a PDOXUSRS.LCK) and one that
holds none, runs korvane, and checks its exit status, the findings (code,
share, setting and where the value came from) of its JSON document, which
is validated against docs/samba.schema.json; some compare the text report
byte for byte.  One case runs over a copy of a real site, alone and with
--scan.

    check_samba.py KORVANE SOURCE_DIR REALDATA_DIR

Exits 77 (skipped) without testparm (Debian: samba-common-bin) or
python3-jsonschema.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

korvane, source, realdata = sys.argv[1], sys.argv[2], sys.argv[3]

if shutil.which("testparm") is None:
    print("skipped: testparm is not installed (Debian: samba-common-bin)")
    sys.exit(77)
try:
    import jsonschema
except ImportError:
    print("skipped: python3-jsonschema is needed to validate the documents")
    sys.exit(77)


def schema(name):
    with open(os.path.join(source, "docs", name)) as f:
        s = json.load(f)
    jsonschema.Draft202012Validator.check_schema(s)
    return jsonschema.Draft202012Validator(s)


samba_schema = schema("samba.schema.json")
scan_schema = schema("scan.schema.json")

VETO = "/*.DB/*.PX/*.LCK/*.NET/*.MB/*.VAL/*.TV/*.FAM/*.DRO/*.X*/*.Y*/"
SAFE = "  read only = no\n  oplocks = no\n  level2 oplocks = no\n"

failures = []


def fail(case, what):
    failures.append(f"{case}: {what}")


def run(args, env=None, timeout=60):
    e = dict(os.environ)
    e.pop("KORVANE_DRIVES", None)
    if env:
        e.update(env)
    p = subprocess.run([korvane] + args, capture_output=True, timeout=timeout, env=e)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


tmp = tempfile.mkdtemp(prefix="korvane-samba-")
try:
    data = os.path.join(tmp, "data")
    nodata = os.path.join(tmp, "nodata")
    deep = os.path.join(tmp, "deep", "a", "b")
    os.makedirs(os.path.join(data, "sub"))
    os.makedirs(nodata)
    os.makedirs(deep)
    # Seven levels below the share's path: past the search's six.
    too_deep = os.path.join(tmp, "far", *"abcdefg")
    os.makedirs(too_deep)
    open(os.path.join(too_deep, "PDOXUSRS.NET"), "wb").close()
    open(os.path.join(data, "PDOXUSRS.LCK"), "wb").close()
    open(os.path.join(deep, "orders.db"), "wb").close()
    with open(os.path.join(nodata, "readme.txt"), "w") as f:
        f.write("no tables here\n")
    with open(os.path.join(tmp, "included.conf"), "w") as f:
        f.write(f"[inc]\n  path = {data}\n  read only = no\n  locking = no\n")

    def share(body, name="pdox", path=None):
        return f"[{name}]\n  path = {path or data}\n{body}"

    # name, configuration, exit status, findings {(code, share, setting, origin)}
    cases = [
        ("good", share(SAFE), 0, set()),
        ("good, the veto list", share(f"  read only = no\n  veto oplock files = {VETO}\n"), 0, set()),
        ("locking off", share(SAFE + "  locking = no\n"), 2, {("samba_locking_off", "pdox", "locking", "share")}),
        ("fake oplocks", share(SAFE + "  fake oplocks = yes\n"), 2,
         {("samba_fake_oplocks", "pdox", "fake oplocks", "share")}),
        ("oplocks by default", share("  read only = no\n"), 3,
         {("samba_oplocks", "pdox", "oplocks", "default"), ("samba_leases", "pdox", "smb2 leases", "default")}),
        ("posix locking off, oplocks on: durable handles", share("  read only = no\n  posix locking = no\n"), 3,
         {("samba_oplocks", "pdox", "oplocks", "default"), ("samba_leases", "pdox", "smb2 leases", "default"),
          ("samba_durable_handles", "pdox", "durable handles", "default"),
          ("samba_posix_locking_off", "pdox", "posix locking", "share")}),
        ("posix locking off, oplocks off", share(SAFE + "  posix locking = no\n"), 0,
         {("samba_posix_locking_off", "pdox", "posix locking", "share")}),
        ("kernel share modes on: no durable handles",
         share("  read only = no\n  posix locking = no\n  kernel share modes = yes\n"), 3,
         {("samba_oplocks", "pdox", "oplocks", "default"), ("samba_leases", "pdox", "smb2 leases", "default"),
          ("samba_posix_locking_off", "pdox", "posix locking", "share")}),
        ("read only", share("  oplocks = no\n  level2 oplocks = no\n"), 0,
         {("samba_read_only_share", "pdox", "read only", "default")}),
        ("leases off in [global]", "[global]\n  smb2 leases = no\n" + share("  read only = no\n"), 3,
         {("samba_oplocks", "pdox", "oplocks", "default")}),
        ("oplocks off with level2 oplocks' default", share("  read only = no\n  oplocks = no\n"), 0, set()),
        ("[global] overridden by the share", "[global]\n  oplocks = no\n" + share("  read only = no\n  oplocks = yes\n"),
         3, {("samba_oplocks", "pdox", "oplocks", "share"), ("samba_leases", "pdox", "smb2 leases", "default")}),
        ("the share overridden by nothing: [global]'s", "[global]\n  locking = no\n" + share(SAFE), 2,
         {("samba_locking_off", "pdox", "locking", "global")}),
        ("[global] bad, the share good", "[global]\n  posix locking = no\n" + share(SAFE + "  posix locking = yes\n"),
         0, set()),
        ("[global]'s oplocks off", "[global]\n  oplocks = no\n" + share("  read only = no\n"), 0, set()),
        ("include", f"[global]\n  include = {tmp}/included.conf\n", 2,
         {("samba_locking_off", "inc", "locking", "share"), ("samba_oplocks", "inc", "oplocks", "default"),
          ("samba_leases", "inc", "smb2 leases", "default")}),
        ("veto, upper case", share(f"  read only = no\n  veto oplock files = {VETO}\n"), 0, set()),
        ("veto, lower case", share(f"  read only = no\n  veto oplock files = {VETO.lower()}\n"), 0, set()),
        ("veto, upper case, case sensitive",
         share(f"  read only = no\n  case sensitive = yes\n  veto oplock files = {VETO}\n"), 3,
         {("samba_oplocks", "pdox", "veto oplock files", "share"), ("samba_leases", "pdox", "smb2 leases", "default")}),
        ("veto, tables only", share("  read only = no\n  veto oplock files = /*.DB/*.PX/\n"), 3,
         {("samba_oplocks", "pdox", "veto oplock files", "share"), ("samba_leases", "pdox", "smb2 leases", "default")}),
        ("veto, everything", share("  read only = no\n  veto oplock files = /*/\n"), 0, set()),
        ("veto, one letter wrong", share("  read only = no\n  veto oplock files = /?.DB/*.PX/*.LCK/*.NET/*.MB/*.VAL/"
                                          "*.TV/*.FAM/*.DRO/*.X*/*.Y*/\n"), 3,
         {("samba_oplocks", "pdox", "veto oplock files", "share"), ("samba_leases", "pdox", "smb2 leases", "default")}),
        ("no Paradox data", share("  read only = no\n", "plain", nodata), 0, set()),
        ("a table three levels down", share("  read only = no\n", "deep", os.path.join(tmp, "deep")), 3,
         {("samba_oplocks", "deep", "oplocks", "default"), ("samba_leases", "deep", "smb2 leases", "default")}),
        ("a network control file past the search's depth",
         share("  read only = no\n", "far", os.path.join(tmp, "far")), 0, set()),
        ("printers and homes", f"[printers]\n  path = {data}\n  printable = yes\n[homes]\n  read only = no\n"
         f"[users]\n  path = {tmp}/%U\n", 0, set()),
    ]
    verdicts = {"printers and homes": {"printers": "printer", "homes": "homes", "users": "substitution"},
                "no Paradox data": {"plain": "no_paradox_data"},
                "a network control file past the search's depth": {"far": "no_paradox_data"}}
    for name, text, status, expected in cases:
        conf = os.path.join(tmp, "smb.conf")
        with open(conf, "w") as f:
            f.write(text)
        code, out, err = run([f"--check-samba={conf}", "--json"])
        if code != status:
            fail(name, f"exit status {code}, not {status}: {err.strip()}")
        try:
            doc = json.loads(out)
        except ValueError as e:
            fail(name, f"not JSON ({e}): {out[:200]!r}")
            continue
        for error in samba_schema.iter_errors(doc):
            fail(name, f"schema: {error.message}")
        got = {(f["code"], f["share"], f["setting"], f["origin"]) for f in doc["findings"]}
        if got != expected:
            fail(name, f"findings {sorted(got)}, not {sorted(expected)}")
        for s, v in verdicts.get(name, {}).items():
            found = [x["verdict"] for x in doc["shares"] if x["name"] == s]
            if found != [v]:
                fail(name, f"share {s}: {found}, not {v}")
        # The text report ends with the same status.
        tcode, tout, _ = run([f"--check-samba={conf}"])
        if tcode != status or not tout.endswith(f"Exit status {status}\n"):
            fail(name, f"text report: status {tcode}, ends {tout[-40:]!r}")

    # The text report, byte for byte: good shares, one without data, one
    # whose data lies two levels down and one whose lies past the search's
    # six; the JSON says the same of each.
    conf = os.path.join(tmp, "smb.conf")
    far = os.path.join(tmp, "far")
    with open(conf, "w") as f:
        f.write(share(SAFE) + share("  read only = no\n", "plain", nodata) +
                share(SAFE, "deep", os.path.join(tmp, "deep")) + share(SAFE, "far", far) + share(SAFE, "again"))
    code, out, err = run([f"--check-samba={conf}"])
    want = (f"Samba settings of {conf}: 5 shares, 3 judged\n"
            f"  [pdox] {data}: judged: Paradox data at {data}/PDOXUSRS.LCK\n"
            f"  [plain] {nodata}: not judged: no Paradox data found\n"
            f"  [deep] {tmp}/deep: judged: Paradox data at {deep}/orders.db\n"
            f"  [far] {far}: not judged: no Paradox data found\n"
            f"  [again] {data}: judged: Paradox data at {data}/PDOXUSRS.LCK\n"
            "\n"
            "Findings: 0 errors, 0 warnings, 0 info\n"
            "Exit status 0\n")
    if (code, out, err) != (0, want, ""):
        fail("good, text", f"status {code}, out {out!r}, err {err!r}")
    code, out, err = run([f"--check-samba={conf}", "--json"])
    doc = json.loads(out) if code == 0 else {}
    got = (doc.get("schema"), [(x["name"], x["judged"], x["verdict"]) for x in doc.get("shares", [])])
    if got != (1, [("pdox", True, "judged"), ("plain", False, "no_paradox_data"), ("deep", True, "judged"),
                   ("far", False, "no_paradox_data"), ("again", True, "judged")]):
        fail("good, JSON", f"status {code}, schema and shares {got!r}, err {err!r}")

    # The search's bound of directories: a share whose path holds as many
    # directories below it as the search looks at, its own included, and
    # one more: the last is the first one passed over.
    for count, reason in ((20000, "no Paradox data found (the search stopped after 20000 directories)"),):
        wide = os.path.join(tmp, f"wide{count}")
        os.makedirs(wide)
        for i in range(count):
            os.mkdir(os.path.join(wide, f"d{i:05}"))
        with open(conf, "w") as f:
            f.write(share(SAFE, "wide", wide))
        code, out, err = run([f"--check-samba={conf}"])
        want = (f"Samba settings of {conf}: 1 share, 0 judged\n"
                f"  [wide] {wide}: not judged: {reason}\n"
                "\n"
                "Findings: 0 errors, 0 warnings, 0 info\n"
                "Exit status 0\n")
        if (code, out, err) != (0, want, ""):
            fail(f"{count} directories below a share", f"status {code}, out {out!r}, err {err!r}")
        shutil.rmtree(wide)

    # The settings that cannot be read: a clear line with testparm's reason, status 1.
    with open(conf, "w") as f:
        f.write(share(SAFE + "  locking = perhaps\n"))
    unreadable = [
        ("testparm refuses", [f"--check-samba={conf}"], None, "testparm refuses the configuration: "),
        ("file missing", [f"--check-samba={tmp}/none.conf"], None, "No such file or directory"),
        ("no testparm", [f"--check-samba={conf}"], {"PATH": os.path.join(tmp, "nodata")}, "cannot run testparm: "),
    ]
    # Programs in testparm's place that answer badly: too much, no listing, a signal.
    fakes = {"flood": "exec yes '[share]'", "garbage": "echo 'Load smb config files'; echo 'not a listing'",
             "killed": "kill -KILL $$"}
    for name, body in fakes.items():
        d = os.path.join(tmp, "fake-" + name)
        os.makedirs(d)
        with open(os.path.join(d, "testparm"), "w") as f:
            f.write("#!/bin/sh\n" + body + "\n")
        os.chmod(os.path.join(d, "testparm"), 0o755)
    unreadable += [
        ("testparm floods", [f"--check-samba={conf}"], {"PATH": f"{tmp}/fake-flood:/usr/bin:/bin"},
         "testparm wrote more than 8388608 bytes"),
        ("testparm writes no listing", [f"--check-samba={conf}"], {"PATH": f"{tmp}/fake-garbage:/usr/bin:/bin"},
         "line 1 of testparm's listing is neither a section nor a setting"),
        ("testparm killed", [f"--check-samba={conf}"], {"PATH": f"{tmp}/fake-killed:/usr/bin:/bin"},
         "testparm ended without an exit status"),
    ]
    for name, args, env, said in unreadable:
        code, out, err = run(args, env)
        if code != 1 or out != "" or said not in err or not err.startswith("korvane: cannot read the Samba settings of "):
            fail(name, f"status {code}, out {out!r}, err {err!r}")
        code, out, err = run(args + ["--json"], env)
        doc = json.loads(out) if out else {}
        if code != 1 or doc.get("status") != 1 or said not in (doc.get("error") or ""):
            fail(name + ", JSON", f"status {code}, doc {doc!r}")
        else:
            for error in samba_schema.iter_errors(doc):
                fail(name + ", JSON", f"schema: {error.message}")
    code, _, err = run([f"--check-samba={conf}", "--scan", nodata, f"--prometheus={tmp}/k.prom"])
    prom = open(f"{tmp}/k.prom").read() if os.path.exists(f"{tmp}/k.prom") else ""
    if code != 3 or 'korvane_findings{code="samba_config_unreadable",severity="warning"} 1\n' not in prom:
        fail("--scan, settings unreadable", f"status {code}, err {err!r}, exposition {prom[-300:]!r}")

    # Usage errors.
    for args, said in [([f"--check-samba={conf}", data], "--check-samba takes no PATH without --scan"),
                       (["--check-samba", "--locks"], "--check-samba goes with --scan, not --locks"),
                       (["--check-samba", "--watch"], "--check-samba does not go with --watch"),
                       (["--check-samba="], "--check-samba= names no file")]:
        code, out, err = run(args)
        if code != 1 or said not in err:
            fail(" ".join(args), f"status {code}, err {err!r}")

    # A scan PATH that lies in a share, or below it, makes it judged, even
    # with no Paradox file there; one whose name only begins with the
    # share's path does not.
    with open(conf, "w") as f:
        f.write(share("  read only = no\n  locking = no\n", "empty", nodata))
    os.makedirs(os.path.join(nodata, "inner"))
    os.makedirs(nodata + "-other")
    judged = ["no_paradox_data", "samba_leases", "samba_locking_off", "samba_oplocks"]
    for path, want_status, want_codes in [(nodata, 2, judged), (os.path.join(nodata, "inner"), 2, judged),
                                          (nodata + "-other", 3, ["no_paradox_data"])]:
        code, out, err = run([f"--check-samba={conf}", "--scan", "--json", path])
        doc = json.loads(out)
        for error in scan_schema.iter_errors(doc):
            fail("scan path in a share", f"schema: {error.message}")
        codes = sorted(f["code"] for f in doc["findings"])
        if code != want_status or codes != want_codes:
            fail(f"scan path {path} and a share", f"status {code}, codes {codes}")

    # A real site's copy, shared: alone and with the scan.
    site = os.path.join(realdata, "site1")
    if os.path.isdir(site):
        copy = os.path.join(tmp, "site1")
        shutil.copytree(site, copy)
        with open(conf, "w") as f:
            f.write(f"[global]\n  workgroup = OFFICE\n[bank]\n  path = {copy}\n  read only = no\n"
                    "  veto oplock files = /*.DB/*.PX/\n")
        code, out, err = run([f"--check-samba={conf}"])
        rest = "X.MB, X.VAL, X.TV, X.FAM, X.DRO, X.X01 and 17 more"
        veto_line = f"veto oplock files = {VETO}"
        want = (f"Samba settings of {conf}: 1 share, 1 judged\n"
                f"  [bank] {copy}: judged: Paradox data at {copy}/PARADOX.LCK\n"
                "\n"
                "Findings: 0 errors, 2 warnings, 0 info\n"
                f"  warning samba_oplocks [bank] veto oplock files = /*.DB/*.PX/ (the share), oplocks = Yes "
                f"(Samba's default); the list does not cover {rest}\n"
                "      Clients cache reads and writes of tables and lock files under oplocks, so another client can see "
                "a table or lock file out of date, and a client that drops off loses what it had not yet written.\n"
                f"      Write instead: {veto_line} (or oplocks = no and level2 oplocks = no)\n"
                "  warning samba_leases [bank] smb2 leases = Yes (Samba's default), with oplocks on and kernel oplocks "
                "off\n"
                "      SMB2 leases let clients cache tables and lock files as oplocks do, and keep the cache across "
                "their opens.\n"
                f"      Write instead: {veto_line} (or smb2 leases = no in [global])\n"
                "Exit status 3\n")
        if (code, out, err) != (3, want, ""):
            fail("real site, text", f"status {code}, err {err!r}, out:\n{out}")
        prom = os.path.join(tmp, "site.prom")
        code, out, err = run([f"--check-samba={conf}", "--scan", "--json", f"--prometheus={prom}", copy])
        doc = json.loads(out)
        for error in scan_schema.iter_errors(doc):
            fail("real site, scan", f"schema: {error.message}")
        samba = [(f["code"], f["samba"]["share"], f["samba"]["origin"]) for f in doc["findings"] if "samba" in f]
        if code != 3 or samba != [("samba_oplocks", "bank", "share"), ("samba_leases", "bank", "default")]:
            fail("real site, scan", f"status {code}, samba findings {samba}")
        text = open(prom).read()
        for line in ['korvane_samba_findings{share="bank",severity="warning"} 2\n',
                     'korvane_samba_findings{share="bank",severity="error"} 0\n',
                     'korvane_findings{code="samba_oplocks",severity="warning"} 1\n']:
            if line not in text:
                fail("real site, exposition", f"no line {line.strip()}")
        if shutil.which("promtool") is None:
            print("note: promtool is not installed: the exposition's syntax is left to .ci/steps/45-scan.sh")
        else:
            p = subprocess.run(["promtool", "check", "metrics"], input=text.encode(), capture_output=True)
            if p.returncode != 0:
                fail("real site, promtool", p.stdout.decode() + p.stderr.decode())
    else:
        print(f"note: {site} is not there: the real site's case is left out")
finally:
    shutil.rmtree(tmp, ignore_errors=True)

for f in failures:
    print("FAIL " + f)
print(f"{len(failures)} failures")
sys.exit(1 if failures else 0)
