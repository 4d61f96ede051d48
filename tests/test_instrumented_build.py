#!/usr/bin/env python3
"""The programs built with instrumentation that a user adds to the build's
own flags (sanitizers, coverage), in a fresh build directory, and then run.

Usage: test_instrumented_build.py CMAKE SOURCE_DIR C_COMPILER CXX_COMPILER
                                  REFERENCE_VEILTRIAL FLAGS

FLAGS go into the C, C++, program and shared-library link flags alike, as a
user checking a program would set them. blst's CPU-choosing resolvers run
while the loader relocates a program, before any sanitizer or profiling
runtime is set up, so the build must keep them free of such code: the
programs must start, and the resolvers (with all they call) must reach
nothing outside blst's two builds. REFERENCE_VEILTRIAL is the suite's own
veiltrial, whose output (the same on every run) the instrumented one must
reproduce. A compiler that is not installed makes the test a skip (77).
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIP = 77
failures = []


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    failures.append(message)


def strip_addend(symbol):
    return re.sub(r"[+-]0x[0-9a-f]+$", "", symbol)


def resolver_externals(dispatch_object):
    """The undefined symbols that the resolvers of dispatch_object, and the
    functions of the object they call, refer to; and the resolvers' count."""
    undefined = set(subprocess.run(["nm", "--undefined-only", "--format=just-symbols",
                                    dispatch_object], check=True, capture_output=True,
                                   text=True).stdout.split())
    indirect = [line for line in subprocess.run(["nm", dispatch_object], check=True,
                                                capture_output=True, text=True).stdout.splitlines()
                if re.match(r"^[0-9a-f]+ i ", line)]
    listing = subprocess.run(["objdump", "-dr", "--no-show-raw-insn", dispatch_object],
                             capture_output=True, text=True).stdout
    starts = {}  # section -> [(offset, function)]
    references = {}  # function -> symbols its code or its relocations name
    section = function = None
    for line in listing.splitlines():
        if match := re.match(r"^Disassembly of section (\S+):$", line):
            section = match.group(1)
        elif match := re.match(r"^([0-9a-f]+) <(.+)>:$", line):
            function = match.group(2)
            starts.setdefault(section, []).append((int(match.group(1), 16), function))
            references.setdefault(function, set())
        elif function is None:
            continue
        elif match := re.match(r"^\s+[0-9a-f]+: (R_X86_64_\w+)\s+(\S+)$", line):
            kind, target = match.groups()
            base = strip_addend(target)
            if base.startswith(".text") and kind in ("R_X86_64_PC32", "R_X86_64_PLT32"):
                # A function named by its section and offset: the code at
                # addend + 4, the addend counting from the field's end.
                offset = int(target[len(base):] or "0", 16) + 4
                references[function].add((base, offset))
            else:
                references[function].add(base)
        elif match := re.search(r"\s(?:call|jmp|j[a-z]+)\s+[0-9a-f]+ <([^>]+)>", line):
            references[function].add(strip_addend(match.group(1)))

    def function_at(section, offset):
        candidates = [name for start, name in starts.get(section, []) if start <= offset]
        return candidates[-1] if candidates else None

    resolvers = [name for name in references if name.startswith("resolve_")]
    seen, pending, externals = set(), list(resolvers), set()
    while pending:
        current = pending.pop()
        if current in seen:
            continue
        seen.add(current)
        for target in references.get(current, ()):
            if isinstance(target, tuple):
                target = function_at(*target)
            elif target.startswith(".text.") and target[len(".text."):] in references:
                target = target[len(".text."):]
            if target in references:
                pending.append(target)
            elif target in undefined:
                externals.add(target)
    return externals, len(resolvers), len(indirect)


def run(name, command, work, environment=None, stdin=None):
    """Runs command; a run that fails or writes to standard error (where
    every sanitizer reports, and the undefined-behaviour checks go on after
    one) is a failure. Standard output, or None after a failure. The
    working directory is work, which takes what the runtimes leave there
    (gmon.out of -pg)."""
    result = subprocess.run(command, capture_output=True, text=True, env=environment,
                            input=stdin, cwd=work, timeout=300)
    if result.returncode != 0 or result.stderr:
        status = result.returncode
        signal = f" (signal {-status})" if status < 0 else ""
        fail(f"{name} ended with status {status}{signal}, standard error:\n"
             + "\n".join(result.stderr.splitlines()[:30]))
        return None
    return result.stdout


def main():
    cmake, source, c_compiler, cxx_compiler, reference_veiltrial, flags = sys.argv[1:7]
    for compiler in (c_compiler, cxx_compiler):
        if shutil.which(compiler) is None:
            print(f"{compiler} is not installed: skipped")
            return SKIP
    with tempfile.TemporaryDirectory() as work:
        build = os.path.join(work, "build")
        # The source tree's .deps holds the pinned blst tarball: nothing is fetched.
        configure = subprocess.run(
            [cmake, "-S", source, "-B", build, "-DQTU_BUILD_TESTS=OFF", "-DQTU_BUILD_BENCH=OFF",
             f"-DCMAKE_C_COMPILER={c_compiler}", f"-DCMAKE_CXX_COMPILER={cxx_compiler}",
             f"-DCMAKE_C_FLAGS={flags}", f"-DCMAKE_CXX_FLAGS={flags}",
             f"-DCMAKE_EXE_LINKER_FLAGS={flags}", f"-DCMAKE_SHARED_LINKER_FLAGS={flags}"],
            capture_output=True, text=True)
        if configure.returncode != 0:
            print(configure.stdout + configure.stderr, file=sys.stderr)
            fail(f"the configure step with {flags} did not succeed")
            return 1
        # A build next to the rest of the suite takes at most eight jobs.
        jobs = min(os.cpu_count() or 1, 8)
        compile_step = subprocess.run(
            [cmake, "--build", build, f"-j{jobs}", "--target", "qtu", "veiltrial"],
            capture_output=True, text=True)
        if compile_step.returncode != 0:
            print("\n".join((compile_step.stdout + compile_step.stderr).splitlines()[-40:]),
                  file=sys.stderr)
            fail(f"qtu and veiltrial did not build with {flags}")
            return 1
        qtu = os.path.join(build, "tool", "qtu")
        veiltrial = os.path.join(build, "walkthrough", "veiltrial")

        # The flags reached our own code (else the runs prove nothing).
        with open(os.path.join(build, "tool", "CMakeFiles", "qtu.dir", "flags.make")) as made:
            if flags not in made.read():
                fail(f"the build of qtu does not use {flags}")
        # ... and not the resolvers. (_GLOBAL_OFFSET_TABLE_ is the assembler's
        # anchor for addressing through the GOT, in every build, and no call.)
        dispatch_object = os.path.join(build, "CMakeFiles", "blst.dir", "cmake",
                                       "blst_dispatch.c.o")
        externals, resolvers, indirect = resolver_externals(dispatch_object)
        if resolvers == 0 and indirect == 0 and re.search(r"(^| )-flto", flags):
            print("note: with -flto the object holds no machine code; the programs' runs "
                  "alone check the resolvers")
        elif resolvers == 0 or resolvers != indirect:
            fail(f"{resolvers} resolvers found for {indirect} indirect functions")
        outside = sorted(name for name in externals if name != "_GLOBAL_OFFSET_TABLE_"
                         and not re.match(r"^qtu_(adx|noadx)_blst_", name))
        if outside:
            fail(f"the resolvers reach outside blst with {flags}: {' '.join(outside)}")

        shown = run("veiltrial", [veiltrial], work)
        if shown is not None:
            expected = subprocess.run([reference_veiltrial], capture_output=True, text=True,
                                      check=True).stdout
            if shown != expected:
                fail(f"veiltrial's output differs from the plain build's:\n{shown}")

        # A whole exchange: keygen, strip, ireq with sign, verify, inspect, bverify.
        exchanged = run("exchange", ["bash", os.path.join(source, "tool", "exchange.sh"), qtu], work)
        if exchanged is None:
            return report(flags, c_compiler)
        lines = exchanged.splitlines()
        tokens = [line[len("Token: "):] for line in lines if line.startswith("Token: ")]
        if len(tokens) != 1:
            fail(f"the exchange printed {len(tokens)} tokens")
            return report(flags, c_compiler)
        for wanted in ("Token is valid for target shop.", "Target token length 88"):
            if wanted not in lines:
                fail(f"the exchange did not print '{wanted}'")
        if lines.count("Verified!") != 2:
            fail("the exchange did not print Verified! after ireq and after verify")
        if lines[-1] != "0":
            fail(f"bverify answered {lines[-1]!r} for the exchange's token, not 0")

        # The same token against another key: bverify answers 1.
        environment = dict(os.environ, QUILLMERE_TOKEN_PATH=os.path.join(work, "other"))
        os.makedirs(os.path.join(work, "other", "targets"))
        if run("keygen", [qtu, "keygen", "other"], work, environment) is not None:
            answered = run("bverify", [qtu, "bverify", "other"], work, environment, tokens[0] + "\n")
            if answered is not None and answered != "Target token length 88\n1":
                fail(f"bverify of another target's token printed {answered!r}")
    return report(flags, c_compiler)


def report(flags, c_compiler):
    if failures:
        print(f"{len(failures)} failure(s) with {flags} ({c_compiler})", file=sys.stderr)
        return 1
    print(f"qtu and veiltrial built with {flags} ({c_compiler}) start, run and answer as the "
          "plain build; the resolvers reach nothing outside blst")
    return 0


if __name__ == "__main__":
    sys.exit(main())
