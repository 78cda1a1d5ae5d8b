#!/usr/bin/env python3
"""The folders of src/ as a graph of their includes, checked against the
drawing of the layers written down once here (RANKS, PLATFORM_USERS).

A file of one folder may include a file of another only when the other's
rank is lower; folders of one rank stand side by side and include none of
each other.  platform/ is lower than everything but common/, and only the
folders of PLATFORM_USERS may include it: the model and the readers decode
the bytes they are handed and never reach the host themselves.  A folder of
src/ with no rank fails too, so that a new folder is placed in the drawing
before it is used.  Both "folder/file.h" and <folder/file.h> count, for
any folder of src/.

Prints each folder with the folders it includes, then each include that is
not an allowed edge (file, line and the rule it breaks); fails if any.

    folder_graph.py SRC_DIR
    folder_graph.py --self-test SRC_DIR

--self-test checks SRC_DIR, then plants includes in temporary copies of it
and checks that each planted case passes or fails as its row says.
"""
import os
import re
import shutil
import sys
import tempfile

# The drawing.  "(top)" is src/ itself: main.cpp, the entry point.
RANKS = {
    "common": 0,
    "platform": 1,
    "model": 2,
    "dbheader": 3,
    "netfile": 3,
    "recordfile": 3,
    "keys": 4,
    "blockfile": 5,
    "formats": 6,
    "samba": 7,
    "smb": 7,
    "watch": 7,
    "scan": 8,
    "evidence": 9,
    "report": 9,
    "serve": 10,
    "driver": 11,
    "(top)": 12,
}
PLATFORM_USERS = {"formats", "samba", "watch", "scan", "evidence", "serve", "driver"}

INCLUDE = re.compile(r'\s*#\s*include\s*["<]([^">/]+)/[^">]+[">]')


def refusal(here, there):
    """Why an include from folder here of folder there breaks the drawing, or None."""
    for folder in (here, there):
        if folder not in RANKS:
            return f"{folder} has no rank in tests/layers/folder_graph.py"
    if there == "platform" and here not in PLATFORM_USERS:
        return f"only {', '.join(sorted(PLATFORM_USERS))} may include platform"
    if RANKS[there] >= RANKS[here]:
        return f"{here} (rank {RANKS[here]}) may include only folders of a lower rank, not {there} (rank {RANKS[there]})"
    return None


def check(root, out):
    """Prints the graph of the tree at root and its refused includes; returns those."""
    folders = {d for d in os.listdir(root) if os.path.isdir(os.path.join(root, d))}
    edges = {}
    refused = []
    for folder in sorted(folders):
        if folder not in RANKS:
            refused.append(f"{folder}/: {folder} has no rank in tests/layers/folder_graph.py")
    for directory, subdirs, files in os.walk(root):
        subdirs.sort()
        for name in sorted(files):
            path = os.path.join(directory, name)
            rel = os.path.relpath(path, root)
            here = rel.split(os.sep)[0] if os.sep in rel else "(top)"
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    there = m.group(1)
                    if there == here or there not in folders:
                        continue
                    edges.setdefault(here, set()).add(there)
                    why = refusal(here, there)
                    if why:
                        refused.append(f"{rel}:{number}: {line.strip()}: {why}")
    for folder in sorted(edges):
        print(f"{folder:12} -> {' '.join(sorted(edges[folder]))}", file=out)
    return refused


# The planted cases: a file of the tree, the line added to it, and whether
# the tree must then pass.  A file name under a folder that does not exist
# makes that folder.
PLANTED = [
    ("dbheader/table_header.cpp", '#include "smb/smbstatus.h"', False),  # up the order, no cycle
    ("keys/decode.cpp", '#include "platform/platform.h"', False),  # a reader reaching the host
    ("report/locks.cpp", '#include "platform/platform.h"', False),  # above platform, not a user of it
    ("netfile/netfile.cpp", '#include "dbheader/table_header.h"', False),  # side by side
    ("model/model.cpp", '#include "scan/facts.h"', False),  # back up, into a cycle
    ("dbheader/table_header.cpp", "#  include <smb/smbstatus.h>", False),  # the other spelling
    ("spare/spare.cpp", '#include "common/byte_view.h"', False),  # a folder with no rank
    ("scan/log.cpp", '#include "keys/keys.h"', True),  # down the order
    ("serve/server.cpp", '#include "platform/listen.h"', True),  # a user of platform
    ("keys/decode.cpp", '#include "common/byte_view.h"', True),  # common, below everything
    ("keys/decode.cpp", '#include "rapidjson/writer.h"', True),  # not a folder of src/
]


def self_test(root):
    failures = []
    for rel, planted, passes in PLANTED:
        with tempfile.TemporaryDirectory(prefix="korvane-layers-") as tmp:
            copy = os.path.join(tmp, "src")
            shutil.copytree(root, copy)
            path = os.path.join(copy, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "a", encoding="utf-8") as f:
                f.write("\n" + planted + "\n")
            with open(os.devnull, "w") as quiet:
                refused = check(copy, quiet)
        case = f"{rel} + {planted!r}"
        mine = [r for r in refused if r.startswith(rel + ":") and planted in r]
        if passes and refused:
            failures.append(f"{case}: must pass, refused: " + "; ".join(refused))
        elif not passes and not mine:
            failures.append(f"{case}: must fail on that line, refused: " + ("; ".join(refused) or "nothing"))
        else:
            print(f"planted {case}: {'passes' if passes else 'fails: ' + mine[0]}")
    return failures


def main(argv):
    args = argv[1:]
    testing = bool(args) and args[0] == "--self-test"
    if testing:
        args = args[1:]
    root = args[0] if args else "src"
    refused = check(root, sys.stdout)
    for r in refused:
        print("refused: " + r, file=sys.stderr)
    failures = self_test(root) if testing and not refused else []
    for f in failures:
        print("self-test: " + f, file=sys.stderr)
    return 1 if refused or failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
