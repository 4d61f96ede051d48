#!/usr/bin/env python3
"""Faults on the standard streams that the transcript runner cannot make.

Usage: test_faults.py QTU_BINARY

Each case runs qtu in a fresh token path with the target t (the known key at
128/256) and compares what it can see exactly: standard input at its end
(/dev/null) or closed; standard output a pipe whose reader has gone, with
SIGPIPE at its default (the process is killed) or ignored (status 1 and the
write message); standard output closed, so that the first file qtu opens
gets descriptor 1. No case may hang: every one runs under a timeout, with its
standard input still open where that matters.
"""

import os
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "cli"))
from cases_checking import FIRST_LINE, IKM, TOKEN, V  # noqa: E402

TIMEOUT = 20
ID = V["token_id"]
FACTOR = V["blinding_factor"]
CODE = V["token_request_code"]
BLINDED = V["blinded_signature"]
STARTED = "Bulk signing started. Enter token requests\n"
READ_FAILED = "Could not read standard input.\n"
WRITE_FAILED = "Could not write to standard output.\n"
SHOWN = ("A Token Request Code has been generated. Provide this code to the signer. Once you "
         "have received a signature, enter it below to generate your token.\n"
         f"Token Request Code: {CODE}\nEnter your signature: ")
KILLED = -signal.SIGPIPE
IREQ = ["ireq", "t", ID, FACTOR]


def record(has, sk):
    return (bytes([0, has]) + (128).to_bytes(2, "little") + (256).to_bytes(2, "little") + sk
            + bytes.fromhex(V["public_key"]))


def file_is(rel, want):
    def check(path):
        with open(os.path.join(path, rel), "rb") as f:
            got = f.read()
        assert got == want, f"{rel}: {got.hex()}"
        left = sorted(os.listdir(os.path.join(path, "targets")))
        assert all(n.endswith(".target") for n in left), f"stray files: {left}"
    return check


# stdin: "devnull", "closed", or bytes; "keep_open" leaves the writer open.
# stdout: "pipe" (captured), "broken" (reader closed) or "closed".
CASES = []
for args, at_end, closed in [
    (IREQ, ("", SHOWN + "Invalid signature length\n", 1),
     ("", SHOWN + "Invalid signature length\n", 1)),
    (["bsign", "t"], (STARTED, "", 0), (STARTED + READ_FAILED, "", 1)),
    (["bverify", "t"], ("", FIRST_LINE, 0), (READ_FAILED, FIRST_LINE, 1)),
]:
    for stdin, (err, out, status) in (("devnull", at_end), ("closed", closed)):
        CASES.append({"name": f"{args[0]} with standard input {stdin}", "args": args,
                      "stdin": stdin, "stdout": out, "stderr": err, "status": status})

# A reader that has gone: killed by SIGPIPE, or with SIGPIPE ignored status 1
# and the message. The streams stop at the first answer they cannot deliver
# even though their input stays open, and ireq does not wait for an answer to
# a code it could not show.
for args, stdin, err_before in [
    (["help"], b"", ""),
    (["verify", "t", TOKEN], b"", ""),
    (IREQ, b"", ""),
    (["bsign", "t"], (CODE + "\n").encode(), STARTED),
    (["bverify", "t"], (TOKEN + "\n").encode(), ""),
]:
    CASES += [
        {"name": f"{args[0]} to a closed pipe is killed by SIGPIPE", "args": args,
         "stdin": stdin, "keep_open": True, "stdout": "broken", "stderr": err_before,
         "status": KILLED},
        {"name": f"{args[0]} to a closed pipe with SIGPIPE ignored", "args": args,
         "stdin": stdin, "keep_open": True, "stdout": "broken", "sigpipe": "ignore",
         "stderr": err_before + WRITE_FAILED, "status": 1},
    ]

def no_file(rel):
    def check(path):
        assert not os.path.lexists(os.path.join(path, rel)), f"{rel} was written"
        left = sorted(os.listdir(os.path.join(path, "targets")))
        assert left == ["t.target"], f"targets holds {left}"
    return check


# With descriptor 1 closed the new target file is opened as descriptor 1: the
# buffered "Public Key: " line must not end up in it. keygen stores no key
# that it could not show; strip's message follows the copy.
CASES += [
    {"name": "keygen with standard output closed writes no target",
     "args": ["keygen", "k", "128/256", IKM], "stdout": "closed", "stderr": WRITE_FAILED,
     "status": 1, "check": no_file("targets/k.target")},
    {"name": "strip with standard output closed writes a clean target",
     "args": ["strip", "t", "p"], "stdout": "closed", "stderr": WRITE_FAILED, "status": 1,
     "check": file_is("targets/p.target", record(0, bytes(32)))},
]


def run_case(qtu, case):
    with tempfile.TemporaryDirectory(prefix="qtu-faults-") as path:
        os.mkdir(os.path.join(path, "targets"))
        env = dict(os.environ, QUILLMERE_TOKEN_PATH=path)
        made = subprocess.run([qtu, "keygen", "t", "128/256", IKM], env=env,
                              capture_output=True, timeout=TIMEOUT)
        assert made.returncode == 0, made

        stdin = case.get("stdin", b"")
        stdout = case.get("stdout")
        closing = []
        if stdin == "closed" or stdout == "closed":
            closing = [fd for fd, kind in ((0, stdin), (1, stdout)) if kind == "closed"]
        popen_stdin = {"devnull": subprocess.DEVNULL, "closed": None}.get(stdin, subprocess.PIPE)
        reader = writer = None
        if stdout == "broken":
            reader, writer = os.pipe()
            os.close(reader)
            popen_stdout = writer
        elif stdout == "closed":
            popen_stdout = None
        else:
            popen_stdout = subprocess.PIPE

        def close_fds():
            for fd in closing:
                os.close(fd)

        # restore_signals=False keeps this interpreter's SIG_IGN for SIGPIPE.
        proc = subprocess.Popen(["qtu", *case["args"]], executable=qtu, env=env,
                                stdin=popen_stdin, stdout=popen_stdout, stderr=subprocess.PIPE,
                                preexec_fn=close_fds if closing else None,
                                restore_signals=case.get("sigpipe") != "ignore")
        if writer is not None:
            os.close(writer)
        # Waited for without closing its input: a stream must end by itself.
        # What the cases print fits in a pipe's buffer.
        try:
            if popen_stdin == subprocess.PIPE:
                try:
                    proc.stdin.write(stdin)
                    proc.stdin.flush()
                except BrokenPipeError:
                    pass
                if not case.get("keep_open"):
                    proc.stdin.close()
            try:
                proc.wait(timeout=TIMEOUT)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
                return [f"no end within {TIMEOUT} s"]
            out = proc.stdout.read() if popen_stdout == subprocess.PIPE else b""
            err = proc.stderr.read()
        finally:
            for stream in (proc.stdin, proc.stdout, proc.stderr):
                if stream and not stream.closed:
                    try:
                        stream.close()
                    except BrokenPipeError:  # input the process never read
                        pass

        failures = []
        if popen_stdout == subprocess.PIPE and out != case["stdout"].encode():
            failures.append(f"stdout:\n  want {case['stdout'].encode()!r}\n  got  {out!r}")
        if err != case["stderr"].encode():
            failures.append(f"stderr:\n  want {case['stderr'].encode()!r}\n  got  {err!r}")
        if proc.returncode != case["status"]:
            failures.append(f"status: want {case['status']}, got {proc.returncode}")
        if not failures and "check" in case:
            try:
                case["check"](path)
            except AssertionError as e:
                failures.append(f"check: {e}")
        return failures


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    qtu = os.path.abspath(sys.argv[1])
    failed = 0
    for case in CASES:
        failures = run_case(qtu, case)
        print(("FAIL " if failures else "ok   ") + case["name"])
        for f in failures:
            print("  " + f.replace("\n", "\n  "))
        failed += bool(failures)
    print(f"{len(CASES) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
