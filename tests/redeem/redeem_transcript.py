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
        return transcript.judge(case, ctx, transcript.run_program(argv, redeem, stdin, env, case))


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    qtu, redeem = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    return transcript.run_all(transcript.load_cases(sys.argv[3]),
                              lambda case: run_case(qtu, redeem, case))


if __name__ == "__main__":
    sys.exit(main())
