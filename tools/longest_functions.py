#!/usr/bin/env python3
"""The longest function bodies of a C++ tree, by a brace counter.

Usage: tools/longest_functions.py [DIR] [N]   (defaults: src, 10)

A function is a brace block opened at the end of a line that looks like a
definition's head (a name followed by a parameter list, not a control
statement, a class, a namespace or a lambda inside another body); its
length is the lines from its head to its closing brace.  Comments, strings
and character literals are blanked first so that their braces do not count.
Methods defined inside a class count on their own.
"""
import os
import re
import sys

KEYWORDS = {"if", "for", "while", "switch", "catch", "do", "else", "return", "sizeof"}
HEAD = re.compile(r"([~A-Za-z_][A-Za-z_0-9:<>~]*(?:operator\S*)?)\s*\([^;{}]*\)\s*(?:const|override|noexcept|final|\s|->[^{;]*)*(?::[^;{]*)?\{\s*$")


def blank(text):
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif text.startswith('R"', i):
            m = re.match(r'R"([^(]*)\(', text[i:])
            end = text.find(")" + m.group(1) + '"', i) if m else -1
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (j - i - 1) + (c if j < n else ""))
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def functions(path):
    lines = blank(open(path, encoding="utf-8", errors="replace").read()).split("\n")
    found, stack = [], []  # stack: (kind, name, first line)
    for no, line in enumerate(lines, 1):
        for k, ch in enumerate(line):
            if ch == "{":
                kind, name = "block", ""
                if k == len(line.rstrip()) - 1 and not any(s[0] == "function" for s in stack):
                    # The head may run over the lines before this one.
                    head = " ".join(l.strip() for l in lines[max(0, no - 4):no - 1]) + " " + line.strip()
                    head = head[head.rfind(";") + 1:] if ";" in head else head
                    head = head[head.rfind("}") + 1:] if "}" in head else head
                    m = HEAD.search(head)
                    if m and m.group(1).split("::")[-1] not in KEYWORDS:
                        kind, name = "function", m.group(1)
                start = no
                if kind == "function":
                    # The line of the name, for the count.
                    for back in range(no, max(0, no - 4), -1):
                        if name.split("::")[-1] + "(" in lines[back - 1].replace(" (", "("):
                            start = back
                            break
                stack.append((kind, name, start))
            elif ch == "}" and stack:
                kind, name, start = stack.pop()
                if kind == "function":
                    found.append((no - start + 1, path, start, name))
    return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "src"
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    everything = []
    for d, _, files in os.walk(root):
        for f in files:
            if f.endswith((".cpp", ".h", ".cc", ".hpp")):
                everything += functions(os.path.join(d, f))
    everything.sort(key=lambda t: (-t[0], t[1], t[2]))
    for length, path, line, name in everything[:count]:
        print(f"{length:5d}  {os.path.relpath(path, root)}:{line}  {name}")


if __name__ == "__main__":
    main()
