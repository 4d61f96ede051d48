#!/usr/bin/env python3
"""Transcript tests for qtu-redeem.

Usage: redeem_transcript.py QTU QTU_REDEEM CASES_FILE

Each case runs the built qtu-redeem once, invoked as "qtu-redeem", in a fresh
temporary token path holding an empty "targets" directory, with
QUILLMERE_SPENT_STORE unset, and compares stdout, stderr and the exit status
exactly. Setup steps are those of tests/cli/transcript.py ("qtu" runs the
built qtu), plus ("redeem", [words], stdin) which runs qtu-redeem and
ignores what it says; "@PATH@" in expected texts stands for the token path.
A case's "check"(ctx, result) may assert on files afterwards.
"""

import os
import subprocess
import sys
import tempfile
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cli"))
import transcript  # noqa: E402  (the qtu runner's context and setup steps)

TIMEOUT = 60


class Context(transcript.Context):
    def redeem(self, *words, stdin=b""):
        if isinstance(stdin, str):
            stdin = stdin.encode()
        return subprocess.run(["qtu-redeem", *words], executable=self.redeem_binary,
                              input=stdin, capture_output=True, env=self.env, timeout=TIMEOUT)


def run_case(qtu, redeem, case):
    with tempfile.TemporaryDirectory(prefix="qtu-redeem-transcript-") as tmp:
        os.mkdir(os.path.join(tmp, "targets"))
        env = dict(os.environ)
        env.pop("QUILLMERE_SPENT_STORE", None)
        env["QUILLMERE_TOKEN_PATH"] = tmp
        for key, value in case.get("env", {}).items():
            value = value.replace("@PATH@", tmp) if isinstance(value, str) else value
            if value is None:
                env.pop(key, None)
            else:
                env[key] = value
        ctx = Context(qtu, tmp, env)
        ctx.tmp = tmp
        ctx.redeem_binary = redeem
        steps = []
        for step in case.get("setup", []):
            if isinstance(step, tuple) and step[0] == "redeem":
                steps.append(lambda c, s=step: c.redeem(*s[1], stdin=s[2] if len(s) > 2 else b""))
            else:
                steps.append(step)
        transcript.run_setup(ctx, steps)
        args = [a.replace("@PATH@", tmp) for a in transcript.resolve(case["args"], ctx)]
        stdin = transcript.as_bytes(transcript.resolve(case.get("stdin", b""), ctx))
        argv = ["qtu-redeem", *args]
        if "stdout_file" in case:
            with open(case["stdout_file"], "wb") as out:
                result = subprocess.run(argv, executable=redeem, input=stdin, stdout=out,
                                        stderr=subprocess.PIPE, env=env, timeout=TIMEOUT)
            result.stdout = b""
        else:
            result = subprocess.run(argv, executable=redeem, input=stdin, capture_output=True,
                                    env=env, timeout=TIMEOUT)
        failures = []
        for stream in ("stdout", "stderr"):
            want = transcript.as_bytes(transcript.resolve(case.get(stream, b""), ctx))
            want = want.replace(b"@PATH@", tmp.encode())
            got = getattr(result, stream)
            if got != want:
                failures.append(f"{stream}:\n  want {want!r}\n  got  {got!r}")
        if result.returncode != case.get("status", 0):
            failures.append(f"status: want {case.get('status', 0)}, got {result.returncode}")
        if not failures and "check" in case:
            try:
                case["check"](ctx, result)
            except AssertionError as e:
                failures.append(f"check: {e}")
        return failures


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    qtu, redeem = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    passed = failed = 0
    for case in transcript.load_cases(sys.argv[3]):
        try:
            failures = run_case(qtu, redeem, case)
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


if __name__ == "__main__":
    sys.exit(main())
