#!/usr/bin/env python3
"""qtu talking to a live peer over pipes.

Usage: test_ireq_peer.py QTU_BINARY

The peer answers only what it has already read: it waits for the ireq prompt
before it signs, and for each bsign answer before it sends the next request,
while the pipes stay open. Either works only if qtu flushes standard output
at the right moments. Every read has a deadline, so a qtu that waits for
input it will never get fails the test instead of hanging it.
"""

import base64
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

BINARY = None
DEADLINE = 20  # seconds for any one answer
IKM = "6b" * 32
PROMPT = b"Enter your signature: "


class Peer:
    """A running qtu with its standard input and output on pipes."""

    def __init__(self, env, *words):
        self.process = subprocess.Popen(["qtu", *words], executable=BINARY, env=env,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        self.seen = b""

    def read_until(self, predicate):
        """Reads standard output until predicate(all output so far) holds."""
        end = time.monotonic() + DEADLINE
        fd = self.process.stdout.fileno()
        while not predicate(self.seen):
            left = end - time.monotonic()
            ready, _, _ = select.select([fd], [], [], max(left, 0))
            if not ready:
                raise AssertionError(f"no answer within {DEADLINE}s; output so far {self.seen!r}")
            chunk = os.read(fd, 4096)
            if not chunk:
                raise AssertionError(f"output ended early: {self.seen!r}")
            self.seen += chunk
        return self.seen

    def send(self, line):
        self.process.stdin.write(line)
        self.process.stdin.flush()

    def finish(self):
        """Closes standard input, waits for the end; (all stdout, stderr, status)."""
        try:
            rest, err = self.process.communicate(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.communicate()
            raise
        return self.seen + rest, err, self.process.returncode

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.communicate()


class PeerTest(unittest.TestCase):
    def setUp(self):
        self.path = tempfile.mkdtemp(prefix="qtu-peer-")
        os.mkdir(os.path.join(self.path, "targets"))
        self.env = dict(os.environ, QUILLMERE_TOKEN_PATH=self.path)
        self.qtu("keygen", "t", "128/256", IKM)
        self.qtu("strip", "t", "p")

    def tearDown(self):
        shutil.rmtree(self.path)

    def qtu(self, *words):
        r = subprocess.run(["qtu", *words], executable=BINARY, env=self.env,
                           capture_output=True, timeout=DEADLINE)
        self.assertEqual(r.returncode, 0, r)
        return r.stdout

    def peer(self, *words):
        p = Peer(self.env, *words)
        self.addCleanup(p.kill)
        return p

    def exchange(self, *ireq_args):
        """A requester on p answered by an issuer on t after the prompt; the token bytes."""
        requester = self.peer("ireq", "p", *ireq_args)
        shown = requester.read_until(lambda out: out.endswith(PROMPT)).decode()
        code = re.search(r"\nToken Request Code: (\S{64})\n", shown).group(1)
        self.assertIsNone(requester.process.poll(), "ireq must wait for the signature")
        requester.send(self.qtu("sign", "t", code))
        out, err, status = requester.finish()
        self.assertEqual(err, b"")
        self.assertEqual(status, 0, out)
        m = re.fullmatch(rb".*\nEnter your signature: \nToken: (\S+)\nVerified!\n", out, re.S)
        self.assertIsNotNone(m, out)
        return base64.b64decode(m.group(1))

    def test_random_id_and_factor(self):
        first = self.exchange()
        second = self.exchange()
        self.assertEqual(len(first), 64)
        self.assertNotEqual(first[48:], second[48:], "two drawn Token IDs should differ")

    def test_given_id_with_random_factor(self):
        token = self.exchange("c0ffee")
        self.assertEqual(token[48:], bytes.fromhex("c0ffee") + bytes(13))

    def test_bsign_answers_each_request_while_input_stays_open(self):
        codes = []
        for token_id in ("01", "02"):
            shown = self.peer("ireq", "p", token_id, "19" * 32).finish()[0].decode()
            codes.append(re.search(r"Token Request Code: (\S{64})\n", shown).group(1))
        issuer = self.peer("bsign", "t")
        for n, code in enumerate(codes, 1):
            issuer.send(code.encode() + b"\n")
            issuer.read_until(lambda out: out.count(b"\n") == n)
        out, err, status = issuer.finish()
        self.assertEqual(out, b"".join(self.qtu("sign", "t", c) for c in codes))
        self.assertEqual(err, b"Bulk signing started. Enter token requests\n")
        self.assertEqual(status, 0)

    def test_bsign_read_error_ends_the_stream(self):
        # Reading a directory fails with EISDIR: an input that can never be read.
        fd = os.open(self.path, os.O_RDONLY | os.O_DIRECTORY)
        try:
            r = subprocess.run(["qtu", "bsign", "t"], executable=BINARY, env=self.env,
                               stdin=fd, capture_output=True, timeout=DEADLINE)
        finally:
            os.close(fd)
        self.assertEqual(r.stdout, b"")
        self.assertEqual(r.stderr, b"Bulk signing started. Enter token requests\n"
                                   b"Could not read standard input.\n")
        self.assertEqual(r.returncode, 1)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main()
