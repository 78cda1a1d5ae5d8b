#!/usr/bin/env python3
"""The folders of src/ as a graph of their #include "folder/..." lines.

Prints each folder with the folders it includes, and fails when the graph
has a cycle (printing it, with one include line of each step): dependencies
between folders point one way only.

    folder_graph.py SRC_DIR
"""
import os
import re
import sys

root = sys.argv[1] if len(sys.argv) > 1 else "src"
include = re.compile(r'\s*#\s*include\s+"([^"/]+)/[^"]+"')
edges = {}
for directory, _, files in os.walk(root):
    for name in sorted(files):
        path = os.path.join(directory, name)
        rel = os.path.relpath(path, root)
        here = rel.split(os.sep)[0] if os.sep in rel else "(top)"
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                m = include.match(line)
                if not m:
                    continue
                there = m.group(1)
                if there == here or not os.path.isdir(os.path.join(root, there)):
                    continue
                edges.setdefault(here, {}).setdefault(there, f"{rel}: {line.strip()}")

for folder in sorted(edges):
    print(f"{folder:12} -> {' '.join(sorted(edges[folder]))}")

state = {}


def cycle_from(node, path):
    state[node] = "open"
    for there in sorted(edges.get(node, {})):
        if state.get(there) == "open":
            return path[path.index(there):] + [there]
        if there not in state:
            found = cycle_from(there, path + [there])
            if found:
                return found
    state[node] = "done"
    return None


for folder in sorted(edges):
    if folder in state:
        continue
    cycle = cycle_from(folder, [folder])
    if cycle:
        print("cycle: " + " -> ".join(cycle), file=sys.stderr)
        for a, b in zip(cycle, cycle[1:]):
            print("  " + edges[a][b], file=sys.stderr)
        sys.exit(1)
