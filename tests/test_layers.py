#!/usr/bin/env python3
"""The front end's calls run one way: read from the object files of the qtu
library, no member uses a symbol of a member that, directly or through
others, uses one of its own (no cycle, and so no two files calling each other
both ways); and no blst name appears in the front end's sources, the curve
work being the token scheme's.

Usage: test_layers.py LIBQTU_TOOL.a TOOL_SOURCE_DIR
"""

import os
import re
import subprocess
import sys


def members(library):
    """member -> (defined symbols, undefined symbols)"""
    out = subprocess.run(["nm", library], capture_output=True, text=True, check=True).stdout
    table, current = {}, None
    for line in out.splitlines():
        if line.endswith(":") and not line.startswith(" "):
            current = line[:-1]
            table[current] = (set(), set())
            continue
        fields = line.split()
        if current is None or len(fields) < 2:
            continue
        kind, name = fields[-2], fields[-1]
        if kind == "U":
            table[current][1].add(name)
        elif kind in "TDBRVWu" and kind != "w":
            table[current][0].add(name)
    return table


def cycles(table):
    uses = {m: set() for m in table}
    for m, (_, undefined) in table.items():
        for other, (defined, _) in table.items():
            if other != m and undefined & defined:
                uses[m].add(other)
    found, state = [], {}

    def visit(m, path):
        state[m] = "open"
        for other in sorted(uses[m]):
            if state.get(other) == "open":
                found.append(path[path.index(other):] + [other])
            elif other not in state:
                visit(other, path + [other])
        state[m] = "done"

    for m in sorted(uses):
        if m not in state:
            visit(m, [m])
    return uses, found


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    library, source_dir = sys.argv[1:]
    failed = False
    table = members(library)
    if len(table) < 2:
        print(f"FAIL {library}: fewer than two members")
        return 1
    uses, found = cycles(table)
    for m in sorted(uses):
        print(f"     {m} uses {', '.join(sorted(uses[m])) or 'nothing of the library'}")
    for cycle in found:
        failed = True
        print("FAIL calls run both ways: " + " -> ".join(cycle))
    for name in sorted(os.listdir(source_dir)):
        path = os.path.join(source_dir, name)
        if not os.path.isfile(path):
            continue
        with open(path, errors="replace") as f:
            for number, line in enumerate(f, 1):
                if re.search(r"\bblst_", line):
                    failed = True
                    print(f"FAIL {name}:{number}: a blst name in the front end: {line.strip()}")
    print("FAIL" if failed else "ok   one-way calls, no blst names")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
