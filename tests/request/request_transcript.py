#!/usr/bin/env python3
"""Transcript tests for qtu-request.

Usage: request_transcript.py QTU QTU_REQUEST CASES_FILE

Each case runs the built qtu-request once, invoked as "qtu-request", in a
fresh temporary token path holding an empty "targets" directory, with a
directory first in PATH that holds "qtu" (the built qtu) and "ssh", a
stand-in that runs its command words after the host name through sh -c as
sshd does. stderr and the exit status are compared exactly, as in
tests/cli/transcript.py; standard output too, unless the case gives
"tokens": a pattern of "T" (a token line that qtu bverify finds valid for
the case's "target", default "shop") and "." (an empty line), one character
per line expected. Setup steps are those of tests/cli/transcript.py plus
("request", [words], stdin), which runs qtu-request and keeps its standard
output in ctx.values["request"]; "@PATH@" in words and expected texts stands
for the token path.
"""

import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cli"))
import transcript  # noqa: E402

TIMEOUT = 120
SSH_STAND_IN = """#!/bin/sh
# ssh HOST COMMAND...: runs COMMAND here, as the remote shell would.
shift
exec sh -c "$*"
"""


class Context(transcript.Context):
    def request(self, *words, stdin=b""):
        if isinstance(stdin, str):
            stdin = stdin.encode()
        words = [w.replace("@PATH@", self.path) for w in words]
        return subprocess.run(["qtu-request", *words], executable=self.request_binary,
                              input=stdin, capture_output=True, env=self.env, timeout=TIMEOUT)


def make_bin(tmp, qtu):
    bin_dir = os.path.join(tmp, "bin")
    os.mkdir(bin_dir)
    os.symlink(qtu, os.path.join(bin_dir, "qtu"))
    ssh = os.path.join(bin_dir, "ssh")
    with open(ssh, "w") as f:
        f.write(SSH_STAND_IN)
    os.chmod(ssh, 0o755)
    return bin_dir


def judge_tokens(case, ctx, result):
    pattern = case["tokens"]
    lines = result.stdout.decode().split("\n")
    if lines[-1] != "":
        return [f"stdout does not end in a newline: {result.stdout[-100:]!r}"]
    lines = lines[:-1]
    if len(lines) != len(pattern):
        return [f"stdout: want {len(pattern)} lines, got {len(lines)}: {result.stdout[:400]!r}"]
    got = "".join("T" if line else "." for line in lines)
    if got != pattern:
        return [f"stdout: want lines {pattern}, got {got}"]
    tokens = [line for line in lines if line]
    if not tokens:
        return []
    checked = ctx.qtu("bverify", case.get("target", "shop"), stdin="\n".join(tokens) + "\n")
    digits = checked.stdout.decode().split("\n", 1)[1]
    if digits != "0" * len(tokens):
        return [f"bverify of the tokens: {checked.stdout!r}"]
    return []


def run_case(qtu, request, case):
    with tempfile.TemporaryDirectory(prefix="qtu-request-transcript-") as tmp:
        path = os.path.join(tmp, "path")
        os.makedirs(os.path.join(path, "targets"))
        env = dict(os.environ)
        env["QUILLMERE_TOKEN_PATH"] = path
        env["PATH"] = make_bin(tmp, qtu) + os.pathsep + env.get("PATH", "/usr/bin:/bin")
        for key, value in case.get("env", {}).items():
            if value is None:
                env.pop(key, None)
            else:
                env[key] = value
        ctx = Context(qtu, path, env)
        ctx.tmp = tmp
        ctx.request_binary = request
        steps = []
        for step in case.get("setup", []):
            if isinstance(step, tuple) and step[0] == "request":
                def run(c, s=step):
                    r = c.request(*s[1], stdin=transcript.resolve(s[2], c) if len(s) > 2 else b"")
                    c.values["request"] = r.stdout
                steps.append(run)
            else:
                steps.append(step)
        transcript.run_setup(ctx, steps)
        args = [a.replace("@PATH@", path) for a in transcript.resolve(case["args"], ctx)]
        stdin = transcript.as_bytes(transcript.resolve(case.get("stdin", b""), ctx))
        result = transcript.run_program(["qtu-request", *args], request, stdin, env,
                                        dict(case, **({"stdout": b""} if "tokens" in case else {})))
        if "tokens" not in case:
            return transcript.judge(case, ctx, result)
        failures = judge_tokens(case, ctx, result)
        result.stdout = b""
        return failures + transcript.judge(dict(case, stdout=b""), ctx, result)


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    qtu, request = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    return transcript.run_all(transcript.load_cases(sys.argv[3]),
                              lambda case: run_case(qtu, request, case))


if __name__ == "__main__":
    sys.exit(main())
