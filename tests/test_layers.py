#!/usr/bin/env python3
"""Calls and includes run one way, down the layers.

Calls: read from the object files of the qtu library, no member uses a symbol
of a member that, directly or through others, uses one of its own (no cycle,
and so no two files calling each other both ways); and no blst name appears
in the sources of the layers that may not see blst (the front end and
qtu-redeem), the curve work being the token scheme's.

Includes: each layer's sources (every file under its directory) include its
own headers and, of the layers below it, the headers of their interfaces
(LAYERS) alone, also through the headers they include; and only the layers
that may see blst reach a blst header, directly or through any header.

Usage: test_layers.py LIBQTU_TOOL.a SOURCE_ROOT
"""

import os
import re
import subprocess
import sys
import tempfile

# Each layer: the layers below it, the headers its interface offers to the
# layers above, and whether it may see blst's headers. An interface holds
# the headers its own interface headers include, as the check follows them.
# The front end offers qtu-redeem the token store, the token text, the
# streams and their support (and what streams.h includes), not its commands.
LAYERS = {
    "encoding": {"below": [], "interface": ["base64.h", "debugprint.h", "debugprint_scalar.h"],
                 "blst": True},
    "token": {"below": [], "interface": ["qmtoken.h", "qmtoken_batch.h", "qmtoken_spent.h",
                                         "qmtoken_request.h", "scoped_wipe.h", "secret_pages.h"],
              "blst": True},
    "tool": {"below": ["token", "encoding"],
             "interface": ["store.h", "streams.h", "support.h", "token_text.h", "input.h",
                           "stream_pipeline.h", "verdict.h"],
             "blst": False},
    "walkthrough": {"below": [], "interface": [], "blst": True},
    "redeem": {"below": ["tool", "token", "encoding"], "interface": [], "blst": False},
    "request": {"below": ["tool", "token", "encoding"], "interface": [], "blst": False},
}

SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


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


def check_calls(library):
    """Failure lines of the call check."""
    failures = []
    table = members(library)
    if len(table) < 2:
        return [f"{library}: fewer than two members"]
    uses, found = cycles(table)
    for m in sorted(uses):
        print(f"     {m} uses {', '.join(sorted(uses[m])) or 'nothing of the library'}")
    for cycle in found:
        failures.append("calls run both ways: " + " -> ".join(cycle))
    return failures


def check_blst_names(root):
    """Failure lines of the blst names in the layers that may not see blst."""
    failures = []
    for layer, rules in LAYERS.items():
        if rules["blst"]:
            continue
        for name in layer_files(root, layer):
            with open(os.path.join(root, layer, name), errors="replace") as f:
                for number, line in enumerate(f, 1):
                    if re.search(r"\bblst_", line):
                        failures.append(f"{layer}/{name}:{number}: a blst name outside the "
                                        f"token scheme: {line.strip()}")
    return failures


def layer_files(root, layer):
    """Every file under the layer's directory, as a path relative to it."""
    found = []
    for directory, subdirectories, names in os.walk(os.path.join(root, layer)):
        subdirectories.sort()
        for name in sorted(names):
            found.append(os.path.relpath(os.path.join(directory, name),
                                         os.path.join(root, layer)))
    return found


def sources(root):
    """(layer, path in the layer) of every source of the layers; for each
    header name (includes name headers without their directory), its layer
    and path; and the header names that more than one file bears."""
    files, header_layer, doubled = [], {}, set()
    for layer in LAYERS:
        for name in layer_files(root, layer):
            if name.endswith(SOURCE_SUFFIXES):
                files.append((layer, name))
                if not name.endswith((".c", ".cc", ".cpp")):
                    header = os.path.basename(name)
                    if header in header_layer:
                        doubled.add(header)
                    header_layer[header] = (layer, name)
    return files, header_layer, doubled


def includes(root, layer, name):
    """(line number, name as written, is a blst header) of each include."""
    found = []
    with open(os.path.join(root, layer, name), errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if m:
                included = m.group(2)
                found.append((number, included, os.path.basename(included).startswith("blst")))
    return found


def check_includes(root):
    """Failure lines of the include check."""
    failures = []
    files, header_layer, doubled = sources(root)
    for header in sorted(doubled):
        failures.append(f"more than one header is named {header}: an include of it is ambiguous")
    for layer, rules in LAYERS.items():
        for interface in rules["interface"]:
            if header_layer.get(interface, (None,))[0] != layer:
                failures.append(f"{layer}: its interface names {interface}, which is not there")

    def allowed(layer, header):
        owner = header_layer[header][0]
        return owner == layer or (owner in LAYERS[layer]["below"]
                                  and header in LAYERS[owner]["interface"])

    for layer, name in files:
        # Walk the headers that this file reaches, with the way to each.
        pending = [(layer, name, [f"{layer}/{name}"])]
        seen = set()
        while pending:
            at_layer, at_name, way = pending.pop()
            for number, included, is_blst in includes(root, at_layer, at_name):
                step = way + [f"{included} (line {number})"]
                if is_blst:
                    if not LAYERS[layer]["blst"]:
                        failures.append(f"{layer}/{name} reaches blst: " + " -> ".join(step))
                    continue
                header = os.path.basename(included)
                if header not in header_layer:
                    continue  # a system or library header
                if not allowed(layer, header):
                    owner, path = header_layer[header]
                    failures.append(f"{layer}/{name} includes {owner}/{path}, "
                                    f"outside the interfaces of the layers below it: "
                                    + " -> ".join(step))
                    continue
                if header not in seen:
                    seen.add(header)
                    pending.append((*header_layer[header], step))
    return failures


def planted_faults_found():
    """The include and blst name checks on a made-up tree with planted faults
    and clean files: True when they report each fault and nothing of the
    clean files, so that a check that cannot fail does not pass for a clean
    tree. qtu-redeem's files lie in a subdirectory too, as any file under
    redeem/ counts."""
    with tempfile.TemporaryDirectory() as root:
        files = {f"{layer}/{header}": "" for layer, rules in LAYERS.items()
                 for header in rules["interface"]}
        files.update({
            "encoding/debugprint.h": "#include <blst.h>\n",
            "token/qmtoken_private.h": "",
            "token/qmtoken_curve.h": "#include <blst.h>\n",
            "token/qmtoken_batch.h": '#include "qmtoken.h"\n#include "qmtoken_curve.h"\n',
            "token/qmtoken.cpp": '#include "store.h"\n',
            "tool/store.h": "",
            "tool/shows.cpp": '#include "debugprint.h"\n',
            "tool/private.cpp": '#include "qmtoken_private.h"\n',
            "tool/batch.cpp": '#include "qmtoken_batch.h"\n',
            "tool/clean.cpp": '#include "store.h"\n#include "qmtoken.h"\n#include "base64.h"\n'
                              "#include <cstdio>\n",
            "tool/commands.h": '#include "qmtoken.h"\n',
            "tool/spend.cpp": '#include "spent_store.h"\n',
            "redeem/spent_store.h": '#include "qmtoken_spent.h"\n',
            "redeem/stores/engine.cpp": '#include "spent_store.h"\n#include "commands.h"\n',
            "redeem/stores/engine.h": '#include "qmtoken_batch.h"\n',
            "redeem/stores/shows.cpp": '#include "debugprint.h"\n',
            "redeem/stores/curve.cpp": "// adds with blst_p1_add\n",
            "redeem/stores/clean.cpp": '#include "spent_store.h"\n#include "store.h"\n'
                                       '#include "streams.h"\n#include "qmtoken_spent.h"\n'
                                       '#include "base64.h"\n#include <cstdio>\n',
        })
        for path, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(text)
        failures = check_includes(root) + check_blst_names(root)
    wanted = ["tool/shows.cpp reaches blst",
              "tool/private.cpp includes token/qmtoken_private.h",
              "tool/batch.cpp includes token/qmtoken_curve.h",
              "token/qmtoken.cpp includes tool/store.h",
              "tool/spend.cpp includes redeem/spent_store.h",
              "redeem/stores/engine.cpp includes tool/commands.h",
              "redeem/stores/engine.h includes token/qmtoken_curve.h",
              "redeem/stores/shows.cpp reaches blst",
              "redeem/stores/curve.cpp:1: a blst name"]
    clean = ("tool/clean.cpp", "redeem/stores/clean.cpp")
    missed = [w for w in wanted if not any(f.startswith(w) for f in failures)]
    for w in missed:
        print(f"FAIL the layer checks missed a planted fault: {w}")
    refused = [f for f in failures if f.startswith(clean)]
    for f in refused:
        print(f"FAIL the layer checks refused a clean file: {f}")
    return not missed and not refused


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    library, root = sys.argv[1:]
    if not planted_faults_found():
        return 1
    failures = check_calls(library)
    failures += check_blst_names(root)
    failures += check_includes(root)
    for failure in failures:
        print("FAIL " + failure)
    print("FAIL" if failures else "ok   one-way calls, no blst names in the front end and "
          "qtu-redeem, includes down the layers' interfaces")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
