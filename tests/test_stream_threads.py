#!/usr/bin/env python3
"""bsign and bverify over the CPUs the process may run on.

Usage: test_stream_threads.py QTU_BINARY [RUNTIME_THREADS]

RUNTIME_THREADS (default 0): threads a sanitizer's runtime adds once the
program starts one of its own.

- Pinned to one CPU a stream starts no thread; on n CPUs it runs n workers,
  each on its own one of the n CPUs, and a writer and its reader that may
  run on any of them.
- Over many CPUs a long mixed stream gives byte for byte the standard output
  and standard error of the single-threaded path, merged into one file too.
- Read from a file, where enough lines wait for the widest chunks to be
  shared (while every worker can take one) and then the smaller
  ones at the stream's end, a long stream on 2, 4 and all CPUs gives byte
  for byte what one CPU gives.
- A peer that writes one line and waits gets its answer at once, on one CPU
  and on several.
"""

import base64
import os
import random
import select
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "cli"))
from known_answers import load_vectors  # noqa: E402

QTU = None
RUNTIME_THREADS = 0
V = load_vectors()
WAIT = 20
CPUS = sorted(os.sched_getaffinity(0))


def pinned(cpus):
    def set_affinity():
        os.sched_setaffinity(0, cpus)
    return set_affinity


class Streams(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="qtu-threads-")
        os.mkdir(os.path.join(self.tmp.name, "targets"))
        self.env = dict(os.environ, QUILLMERE_TOKEN_PATH=self.tmp.name)
        subprocess.run([QTU, "keygen", "t", "128/256", V["ikm"]], env=self.env, check=True,
                       capture_output=True, timeout=WAIT)

    def tearDown(self):
        self.tmp.cleanup()

    def start(self, command, cpus):
        return subprocess.Popen([QTU, command, "t"], env=self.env, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                preexec_fn=pinned(cpus))

    def threads_of(self, proc):
        with open(f"/proc/{proc.pid}/status") as f:
            for line in f:
                if line.startswith("Threads:"):
                    return int(line.split()[1])
        self.fail("no thread count")

    def cpus_of_threads(self, proc):
        """The CPUs each thread may run on, those of one CPU first, by CPU."""
        tids = os.listdir(f"/proc/{proc.pid}/task")
        sets = [os.sched_getaffinity(int(tid)) for tid in tids]
        return sorted(sets, key=lambda cpus: (len(cpus), sorted(cpus)))

    def finish(self, proc):
        proc.stdin.close()
        self.assertEqual(proc.wait(timeout=WAIT), 0)
        proc.stdout.close()
        proc.stderr.close()

    def read_line(self, stream, length):
        got = b""
        while len(got) < length:
            ready, _, _ = select.select([stream], [], [], WAIT)
            self.assertTrue(ready, f"no answer within {WAIT} s after {got!r}")
            piece = os.read(stream.fileno(), length - len(got))
            self.assertTrue(piece, f"stream ended after {got!r}")
            got += piece
        return got

    def test_threads_follow_the_cpus(self):
        choices = [[CPUS[0]]] + ([CPUS[:2]] if len(CPUS) >= 2 else [])
        for cpus in choices:
            for command, line, answer in (("bverify", V["token"], b"0"),
                                          ("bsign", V["token_request_code"],
                                           (V["blinded_signature"] + "\n").encode())):
                with self.subTest(command=command, cpus=len(cpus)):
                    proc = self.start(command, cpus)
                    try:
                        proc.stdin.write(line.encode() + b"\n")
                        proc.stdin.flush()
                        if command == "bverify":
                            self.read_line(proc.stdout, 23)
                        self.assertEqual(self.read_line(proc.stdout, len(answer)), answer)
                        want = 1 if len(cpus) == 1 else len(cpus) + 2 + RUNTIME_THREADS
                        self.assertEqual(self.threads_of(proc), want)
                        if len(cpus) > 1:
                            self.assertEqual(self.cpus_of_threads(proc),
                                             sorted([{cpu} for cpu in cpus], key=sorted)
                                             + [set(cpus)] * (2 + RUNTIME_THREADS))
                    finally:
                        self.finish(proc)
        if len(CPUS) < 2:
            print("only one CPU here: the threaded path was not started")

    def test_a_peer_is_answered_line_by_line(self):
        token = V["token"]
        for cpus in ([CPUS[0]], CPUS):
            with self.subTest(cpus=len(cpus)):
                proc = self.start("bverify", cpus)
                try:
                    self.assertEqual(self.read_line(proc.stdout, 23), b"Target token length 88\n")
                    for line, digit in ((token, b"0"), ("x" * 200, b"2"), (token, b"0")):
                        proc.stdin.write(line.encode() + b"\n")
                        proc.stdin.flush()
                        self.assertEqual(self.read_line(proc.stdout, 1), digit)
                finally:
                    self.finish(proc)
                proc = self.start("bsign", cpus)
                try:
                    for _ in range(3):
                        proc.stdin.write((V["token_request_code"] + "\n").encode())
                        proc.stdin.flush()
                        self.assertEqual(self.read_line(proc.stdout, 65),
                                         (V["blinded_signature"] + "\n").encode())
                finally:
                    self.finish(proc)

    def mixed_lines(self, valid, length, rng):
        lines = []
        for i in range(3000):
            kind = rng.randrange(12)
            line = valid[i % len(valid)]
            if kind == 0:
                line = line[:-1]
            elif kind == 1:
                line = line + "x" * rng.randrange(1, 300)
            elif kind == 2:
                line = "A" * length  # decodes to no point
            elif kind == 3:
                line = ""
            elif kind == 4 and length == 88:
                line = line[:86] + "AA"  # a wrong number of pads
            elif kind == 5:
                flipped = bytearray(base64.b64decode(line))
                flipped[-1 if length == 88 else 5] ^= 1
                line = base64.b64encode(bytes(flipped)).decode()
            lines.append(line)
        return "\n".join(lines) + ("\n" if rng.randrange(2) else "")

    def run_pinned(self, command, data, cpus, merged):
        stderr = subprocess.STDOUT if merged else subprocess.PIPE
        done = subprocess.run([QTU, command, "t"], env=self.env, input=data,
                              stdout=subprocess.PIPE, stderr=stderr, timeout=120,
                              preexec_fn=pinned(cpus))
        return done.returncode, done.stdout, done.stderr

    def long_lines(self, valid, length, count, rng):
        """Mostly valid lines, a refused one in 40 and a bad one in 400, so
        that the widest chunks stay cheap to check."""
        lines = []
        for i in range(count):
            line = valid[i % len(valid)]
            kind = rng.randrange(400)
            if kind < 10:
                line = line + "x" * rng.randrange(1, 300)
            elif kind == 10:
                flipped = bytearray(base64.b64decode(line))
                flipped[-1 if length == 88 else 5] ^= 1
                line = base64.b64encode(bytes(flipped)).decode()
            lines.append(line)
        return ("\n".join(lines) + "\n").encode()

    def run_from_file(self, command, path, cpus):
        with open(path, "rb") as stdin:
            done = subprocess.run([QTU, command, "t"], env=self.env, stdin=stdin,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120,
                                  preexec_fn=pinned(cpus))
        return done.returncode, done.stdout, done.stderr

    def test_long_streams_from_a_file_answer_as_one(self):
        if len(CPUS) < 2:
            self.skipTest("only one CPU here")
        rng = random.Random(15)
        tokens = [V["token"]]
        codes = [V["token_request_code"], V["blinded_signature"]]
        spreads = [CPUS[:2]] + ([CPUS[:4]] if len(CPUS) > 4 else []) + [CPUS]
        for command, valid, length, count in (("bverify", tokens, 88, 9000),
                                              ("bsign", codes, 64, 2000)):
            path = os.path.join(self.tmp.name, command + ".lines")
            with open(path, "wb") as f:
                f.write(self.long_lines(valid, length, count, rng))
            alone = self.run_from_file(command, path, [CPUS[0]])
            self.assertEqual(alone[0], 0)
            for cpus in spreads:
                with self.subTest(command=command, cpus=len(cpus)):
                    self.assertEqual(self.run_from_file(command, path, cpus), alone)

    def test_many_cpus_answer_as_one(self):
        if len(CPUS) < 2:
            self.skipTest("only one CPU here")
        rng = random.Random(14)
        tokens = [V["token"]]
        codes = [V["token_request_code"], V["blinded_signature"]]
        for command, valid, length in (("bverify", tokens, 88), ("bsign", codes, 64)):
            data = self.mixed_lines(valid, length, rng).encode()
            for merged in (False, True):
                with self.subTest(command=command, merged=merged):
                    alone = self.run_pinned(command, data, [CPUS[0]], merged)
                    spread = self.run_pinned(command, data, CPUS, merged)
                    self.assertEqual(alone[0], 0)
                    self.assertEqual(spread, alone)


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3):
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    if len(sys.argv) == 3:
        RUNTIME_THREADS = int(sys.argv.pop(2))
    QTU = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
