#!/usr/bin/env python3
"""The programs are built hardened: read back with readelf, each one is a
position-independent executable with BIND_NOW and GNU_RELRO, a stack that is
not executable, the stack protector, and (where fortification is built in) at
least one fortified __*_chk call. With --static-runtime, each one also carries
its own C++ runtime and libgcc: libstdc++ and libgcc_s are not needed at run
time. A module that a program loads (a shared object: no program
interpreter) is held to the same, but for the PIE flag, which only an
executable carries.

Usage: test_hardening.py [--no-fortify] [--static-runtime] PROGRAM|MODULE...
"""

import re
import subprocess
import sys


def readelf(*args):
    return subprocess.run(["readelf", "-W", *args], capture_output=True, text=True,
                          check=True).stdout


def problems(path, fortify, static_runtime):
    found = []
    if not re.search(r"^\s*Type:\s+DYN\b", readelf("-h", path), re.M):
        found.append("not a position-independent executable")
    segments = readelf("-l", path)
    executable = re.search(r"^\s*INTERP\b", segments, re.M) is not None
    dynamic = readelf("-d", path)
    if static_runtime:
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic)
        shared_runtime = [name for name in needed if name.startswith(("libstdc++.", "libgcc_s."))]
        if shared_runtime:
            found.append("needs the shared runtime " + ", ".join(shared_runtime))
    if not re.search(r"\(FLAGS\).*\bBIND_NOW\b|\(FLAGS_1\).*\bNOW\b", dynamic):
        found.append("no BIND_NOW")
    if executable and not re.search(r"\(FLAGS_1\).*\bPIE\b", dynamic):
        found.append("no PIE flag in the dynamic section")
    if not re.search(r"^\s*GNU_RELRO\b", segments, re.M):
        found.append("no GNU_RELRO segment")
    stack = re.search(r"^\s*GNU_STACK\b.*\s(R?W?E?)\s+0x[0-9a-f]+$", segments, re.M)
    if stack is None:
        found.append("no GNU_STACK segment: the stack would be executable")
    elif "E" in stack.group(1):
        found.append("executable stack")
    imports = set()
    for line in readelf("--dyn-syms", path).splitlines():
        fields = line.split()
        if len(fields) >= 8 and fields[6] == "UND":
            imports.add(fields[7].split("@")[0])
    if "__stack_chk_fail" not in imports:
        found.append("does not import __stack_chk_fail")
    fortified = sorted(name for name in imports if re.fullmatch(r"__\w+_chk", name)
                       and name != "__stack_chk_fail")
    if fortify and not fortified:
        found.append("imports no fortified __*_chk function")
    return found


def main():
    args = sys.argv[1:]
    fortify = True
    static_runtime = False
    while args and args[0] in ("--no-fortify", "--static-runtime"):
        if args[0] == "--no-fortify":
            fortify = False
        else:
            static_runtime = True
        args = args[1:]
    if not args:
        print(__doc__, file=sys.stderr)
        return 2
    failed = 0
    for path in args:
        found = problems(path, fortify, static_runtime)
        if found:
            failed += 1
            print(f"FAIL {path}: " + "; ".join(found))
        else:
            print(f"ok   {path}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
