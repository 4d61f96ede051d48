#!/usr/bin/env python3
"""Transcript tests for qtu.

Usage: transcript.py QTU_BINARY CASES_FILE [CASES_FILE ...]

A cases file is a Python module that defines CASES, a list of dicts. Each case
runs the built qtu once, invoked under the program name "qtu", in a fresh
temporary token path that holds an empty "targets" directory, and compares
stdout, stderr and the exit status exactly.

Keys of a case:
  name      what the case shows (required)
  args      the words after the program name (required)
  stdin     bytes or str given on standard input (default: empty)
  stdout    expected standard output, str or bytes (default: empty)
  stderr    expected standard error (default: empty)
  status    expected exit status (default: 0)
  setup     list of steps run first, in order:
              ("qtu", [words])           run qtu, which must exit 0
              ("write", relpath, bytes)  create a file under the token path
              ("mkdir", relpath) / ("rmdir", relpath) / ("rm", relpath)
              callable(ctx)              anything else
  env       dict of environment overrides; a value of None unsets the variable
  token_path  "default" (the temporary directory) or a str used verbatim
  argv0     the program name qtu is invoked under (default "qtu")
  stdout_file  a file that standard output goes to instead of the capture
  check     callable(ctx, result) that asserts on files afterwards

Any of args, stdin, stdout and stderr may be a callable(ctx) evaluated after
setup. In expected texts, "@PATH@" stands for the token path. ctx offers
  ctx.path        the token path
  ctx.qtu(*words, stdin=b"")  run qtu there, returning CompletedProcess (bytes)
  ctx.read(relpath) / ctx.write(relpath, data)
  ctx.values      a dict in which setup steps may leave values for later
"""

import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile
import traceback

TIMEOUT = 60


class Context:
    def __init__(self, qtu, path, env):
        self.qtu_binary = qtu
        self.path = path
        self.env = env
        self.values = {}

    def qtu(self, *words, stdin=b""):
        if isinstance(stdin, str):
            stdin = stdin.encode()
        return subprocess.run(["qtu", *words], executable=self.qtu_binary, input=stdin,
                              capture_output=True, env=self.env, timeout=TIMEOUT)

    def read(self, relpath):
        with open(os.path.join(self.path, relpath), "rb") as f:
            return f.read()

    def write(self, relpath, data):
        full = os.path.join(self.path, relpath)
        with open(full, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())


def as_bytes(value):
    return value.encode() if isinstance(value, str) else value


def resolve(value, ctx):
    return value(ctx) if callable(value) else value


def run_setup(ctx, steps):
    for step in steps:
        if callable(step):
            step(ctx)
            continue
        kind = step[0]
        if kind == "qtu":
            r = ctx.qtu(*step[1])
            if r.returncode != 0:
                raise AssertionError(f"setup qtu {step[1]} exited {r.returncode}: "
                                     f"{r.stdout!r} {r.stderr!r}")
        elif kind == "write":
            ctx.write(step[1], step[2])
        elif kind == "mkdir":
            os.makedirs(os.path.join(ctx.path, step[1]), exist_ok=True)
        elif kind == "rmdir":
            shutil.rmtree(os.path.join(ctx.path, step[1]))
        elif kind == "rm":
            os.remove(os.path.join(ctx.path, step[1]))
        else:
            raise ValueError(f"unknown setup step {step!r}")


def run_case(qtu, case):
    with tempfile.TemporaryDirectory(prefix="qtu-transcript-") as tmp:
        os.mkdir(os.path.join(tmp, "targets"))
        env = dict(os.environ)
        token_path = case.get("token_path", "default")
        env["QUILLMERE_TOKEN_PATH"] = tmp if token_path == "default" else token_path
        for key, value in case.get("env", {}).items():
            if value is None:
                env.pop(key, None)
            else:
                env[key] = value
        ctx = Context(qtu, env.get("QUILLMERE_TOKEN_PATH", tmp), env)
        ctx.tmp = tmp
        run_setup(ctx, case.get("setup", []))
        args = resolve(case["args"], ctx)
        stdin = as_bytes(resolve(case.get("stdin", b""), ctx))
        argv = [case.get("argv0", "qtu"), *args]
        return judge(case, ctx, run_program(argv, qtu, stdin, env, case))


def run_program(argv, binary, stdin, env, case):
    """One run of the program under test, its standard output into the
    case's "stdout_file" when it names one (then recorded as empty)."""
    if "stdout_file" in case:
        with open(case["stdout_file"], "wb") as out:
            result = subprocess.run(argv, executable=binary, input=stdin, stdout=out,
                                    stderr=subprocess.PIPE, env=env, timeout=TIMEOUT)
        result.stdout = b""
        return result
    return subprocess.run(argv, executable=binary, input=stdin, capture_output=True, env=env,
                          timeout=TIMEOUT)


def judge(case, ctx, result):
    """The failures of one run against the case: stdout, stderr and status
    exactly ("@PATH@" standing for the token path), then its "check"."""
    failures = []
    for stream in ("stdout", "stderr"):
        want = as_bytes(resolve(case.get(stream, b""), ctx))
        want = want.replace(b"@PATH@", ctx.path.encode())
        got = getattr(result, stream)
        if got != want:
            failures.append(f"{stream}:\n  want {want!r}\n  got  {got!r}")
    want_status = case.get("status", 0)
    if result.returncode != want_status:
        failures.append(f"status: want {want_status}, got {result.returncode}")
    if not failures and "check" in case:
        try:
            case["check"](ctx, result)
        except AssertionError as e:
            failures.append(f"check: {e}")
    return failures


def run_all(cases, run):
    """Runs every case with run(case) -> failures, prints a line for each and
    the closing count: the exit status (1 when any failed or none ran)."""
    passed = failed = 0
    for case in cases:
        try:
            failures = run(case)
        except Exception:
            failures = ["raised:\n" + traceback.format_exc()]
        if failures:
            failed += 1
            print(f"FAIL {case['name']}")
            for f in failures:
                print("  " + f.replace("\n", "\n  "))
        else:
            passed += 1
            print(f"ok   {case['name']}")
    print(f"{passed} passed, {failed} failed")
    return 1 if failed or not passed else 0


def load_cases(path):
    module_spec = importlib.util.spec_from_file_location(os.path.basename(path)[:-3], path)
    module = importlib.util.module_from_spec(module_spec)
    sys.path.insert(0, os.path.dirname(os.path.abspath(path)))
    module_spec.loader.exec_module(module)
    return module.CASES


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    qtu = os.path.abspath(sys.argv[1])
    cases = [case for cases_file in sys.argv[2:] for case in load_cases(cases_file)]
    return run_all(cases, lambda case: run_case(qtu, case))


if __name__ == "__main__":
    sys.exit(main())
