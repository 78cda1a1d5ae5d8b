#!/usr/bin/env python3
"""Plants faults in a source tree one at a time and says which the tests see.

Each line of the list (blank lines and lines starting with # are skipped):

    path @@ line @@ old @@ new

plants the fault "old -> new" at the occurrence of old nearest to line in
path (relative to the source tree), builds the program and its tests,
runs the suite (ctest, the labels given with --exclude left out), and puts
the file back as it was.  A fault is "caught" when a test fails, "missed"
when every test passes, "no build" when it does not build.  The results go
to standard output, one line a fault, tab-separated:

    caught|missed|no build <TAB> path:line <TAB> old -> new <TAB> failed tests

Run it on a tree of its own (a second worktree), never on one being edited:

    tools/plant_faults.py --source /path/to/tree --build /path/to/tree/build faults.txt

It is a tool for finding what the suite misses, not a gate: it has no
threshold and no exit status of its own beyond a usage error.
"""
import argparse
import re
import subprocess
import sys


def plant(text, line, old, new):
    """text with the occurrence of old nearest to line (1-based) replaced."""
    best = None
    for m in re.finditer(re.escape(old), text):
        at = text.count("\n", 0, m.start()) + 1
        if best is None or abs(at - line) < abs(best[0] - line):
            best = (at, m.start())
    if best is None:
        return None, None
    return text[:best[1]] + new + text[best[1] + len(old):], best[0]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--source", required=True)
    ap.add_argument("--build", required=True)
    ap.add_argument("--jobs", default="6")
    ap.add_argument("--exclude", default="^(smbd|serve|serve-smoke|notify|deeptree)$",
                    help="ctest -LE: the labels left out")
    ap.add_argument("--filter", default=None, help="ctest -R: only these tests")
    ap.add_argument("list")
    args = ap.parse_args()
    faults = []
    for raw in open(args.list, encoding="utf-8"):
        raw = raw.rstrip("\n")
        if not raw.strip() or raw.lstrip().startswith("#"):
            continue
        parts = [p.strip() for p in raw.split("@@")]
        if len(parts) != 4:
            sys.exit('plant_faults: not "path @@ line @@ old @@ new": ' + raw)
        faults.append((parts[0], int(parts[1]), parts[2], parts[3]))
    for path, line, old, new in faults:
        full = args.source + "/" + path
        original = open(full, encoding="utf-8").read()
        planted, at = plant(original, line, old, new)
        where = "%s:%s" % (path, at if at else line)
        if planted is None:
            print("not found\t%s\t%s -> %s\t" % (where, old, new), flush=True)
            continue
        try:
            open(full, "w", encoding="utf-8").write(planted)
            built = subprocess.run(["cmake", "--build", args.build, "-j" + args.jobs],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
            if not built:
                print("no build\t%s\t%s -> %s\t" % (where, old, new), flush=True)
                continue
            cmd = ["ctest", "--test-dir", args.build, "-j8", "--timeout", "120", "-LE", args.exclude]
            if args.filter:
                cmd += ["-R", args.filter]
            r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            failed = re.findall(r"^\s*\d+ - (\S+) \(", r.stdout, re.M)
            verdict = "caught" if r.returncode != 0 else "missed"
            print("%s\t%s\t%s -> %s\t%s" % (verdict, where, old, new, " ".join(failed)), flush=True)
        finally:
            open(full, "w", encoding="utf-8").write(original)
    # The tree as it was, built again.
    subprocess.run(["cmake", "--build", args.build, "-j" + args.jobs], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


if __name__ == "__main__":
    main()
