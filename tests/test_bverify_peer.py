#!/usr/bin/env python3
"""bverify as a peer on pipes sees it, and on a stream that cannot be read.

Usage: test_bverify_peer.py QTU_BINARY

The peer writes one token line and waits for its digit, with a timeout, before
it writes the next, while the pipe stays open: each digit has to leave qtu at
once. Standard input that fails to read (a directory) must end the stream with
status 1 rather than be taken for the end of input.
"""

import os
import select
import subprocess
import sys
import tempfile
import unittest

BINARY = None
WAIT = 10

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "cli"))
from known_answers import load_vectors  # noqa: E402


V = load_vectors()


class BverifyPeer(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="qtu-peer-")
        os.mkdir(os.path.join(self.tmp.name, "targets"))
        self.env = dict(os.environ, QUILLMERE_TOKEN_PATH=self.tmp.name)
        subprocess.run([BINARY, "keygen", "t", "128/256", V["ikm"]], env=self.env,
                       check=True, capture_output=True, timeout=60)

    def tearDown(self):
        self.tmp.cleanup()

    def read_exactly(self, stream, count):
        got = b""
        while len(got) < count:
            ready, _, _ = select.select([stream], [], [], WAIT)
            self.assertTrue(ready, f"no answer within {WAIT} s after {got!r}")
            piece = os.read(stream.fileno(), count - len(got))
            self.assertTrue(piece, f"stream ended after {got!r}")
            got += piece
        return got

    def test_each_digit_arrives_while_the_stream_stays_open(self):
        token = V["token"]
        wrong = V["blinded_signature"] + token[64:]
        proc = subprocess.Popen([BINARY, "bverify", "t"], env=self.env, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            self.assertEqual(self.read_exactly(proc.stdout, 23), b"Target token length 88\n")
            for line, digit in ((token, b"0"), (wrong, b"1"), (token[:87], b"2"), (token, b"0")):
                proc.stdin.write(line.encode() + b"\n")
                proc.stdin.flush()
                self.assertEqual(self.read_exactly(proc.stdout, 1), digit, line)
            proc.stdin.close()
            self.assertEqual(proc.wait(timeout=WAIT), 0)
            self.assertEqual(proc.stdout.read(), b"")
            self.assertEqual(proc.stderr.read(),
                             b"Provided token base64 incorrect length for target "
                             b"(should be 88 characters).\n")
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stdout.close()
            proc.stderr.close()

    def test_a_read_error_ends_the_stream_with_status_1(self):
        directory = os.open(self.tmp.name, os.O_RDONLY)
        try:
            done = subprocess.run([BINARY, "bverify", "t"], env=self.env, stdin=directory,
                                  capture_output=True, timeout=WAIT)
        finally:
            os.close(directory)
        self.assertEqual(done.stdout, b"Target token length 88\n")
        self.assertEqual(done.stderr, b"Could not read standard input.\n")
        self.assertEqual(done.returncode, 1)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main()
