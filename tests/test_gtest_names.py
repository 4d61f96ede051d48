#!/usr/bin/env python3
"""The names that ctest gives the GoogleTest cases stay the same from build
to build and run to run.

Usage: test_gtest_names.py TEST_EXECUTABLE...

gtest_discover_tests names each case by the lines of --gtest_list_tests, the
parameter's printed value included ("# GetParam() = ..."). A parameter
without a printer of its own prints as its bytes ("16-byte object <...>"),
pointers and padding among them, and so as something else in every process
(the addresses move with ASLR). Each executable lists its cases twice, in
two processes: the lists must agree, be non-empty, and hold no byte dump
and no address.
"""

import re
import subprocess
import sys

# A byte dump of a parameter without a printer, or an address as %p prints it.
UNSTABLE = re.compile(r"-byte object <|\b0x[0-9a-fA-F]{6,}\b")


def listed(executable):
    """The full names of the cases with their comments, one per case."""
    out = subprocess.run([executable, "--gtest_list_tests"], capture_output=True, text=True,
                         check=True, timeout=60).stdout
    names, suite = [], None
    for line in out.splitlines():
        if not line.strip():
            continue
        if not line.startswith(" "):
            suite = line.split("#")[0].strip()
        else:
            names.append(suite + line.strip())
    return names


def main():
    executables = sys.argv[1:]
    if not executables:
        print(__doc__, file=sys.stderr)
        return 2
    failures = 0
    for executable in executables:
        first, second = listed(executable), listed(executable)
        if not first:
            print(f"FAIL {executable} lists no tests")
            failures += 1
        for name in first:
            if UNSTABLE.search(name):
                print(f"FAIL {executable}: a name that prints bytes or an address: {name}")
                failures += 1
        if first != second:
            changed = [f"{a}  /  {b}" for a, b in zip(first, second) if a != b]
            detail = "; ".join(changed[:5]) if changed else "their counts differ"
            print(f"FAIL {executable}: the names differ between two runs: {detail}")
            failures += 1
        print(f"     {executable}: {len(first)} names")
    if failures:
        return 1
    print(f"ok   the test names of {len(executables)} executables are the same in two runs, "
          "without bytes or addresses")
    return 0


if __name__ == "__main__":
    sys.exit(main())
