#!/usr/bin/env python3
"""bsign and bverify when the machine refuses them something: each refusal is
said on standard error and ends with status 1, never a silent status or a
killed process.

Usage: test_stream_failures.py QTU_BINARY [RUNTIME_THREADS]

RUNTIME_THREADS (default 0): threads a sanitizer's runtime adds once the
program starts one of its own.

- pipe2 fails (strace fault injection): the pipe message, nothing answered;
- a thread cannot start, the writer, a worker or every one (strace fault
  injection): the thread message at once, then every line answered exactly
  as on one CPU by the threads that did start;
- the address space is limited, from the least with which qtu starts at all
  upwards: every run either answers in full or says that memory could not be
  had (or that a thread could not start) after a prefix of its answers.
Cases that need strace, several CPUs or a limitable address space (not a
sanitized build) are skipped with the reason where those are missing.
"""

import os
import resource
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "cli"))
from known_answers import load_vectors  # noqa: E402

QTU = None
RUNTIME_THREADS = 0
V = load_vectors()
TIMEOUT = 30
CPUS = sorted(os.sched_getaffinity(0))
STARTED = b"Bulk signing started. Enter token requests\n"
FIRST_LINE = b"Target token length 88\n"
PIPE_FAILED = b"Could not create a pipe for the stream.\n"
THREAD_FAILED = (b"Could not start every thread of the stream; it goes on with those that "
                 b"started.\n")
NO_MEMORY = b"Could not allocate memory.\n"
BAD_REQUEST = b"Invalid request length\n"
BAD_LINE = b"Provided token base64 incorrect length for target (should be 88 characters).\n"

# What the two commands say when their target could not be loaded.
NOT_LOADED = [(b"Target or private key unavailable. Are you sure you have a private key for this "
               b"target?\n", b""), (b"", b"Invalid target t\n")]

# A few hundred lines, so that several chunks go round: valid ones, a short
# one now and then, a wrong signature.
REQUESTS = b"".join((V["token_request_code"] + "\n").encode() if k % 7 else b"short\n"
                    for k in range(300))
WRONG = V["token"][:10] + ("A" if V["token"][10] != "A" else "B") + V["token"][11:]
TOKENS = b"".join(((WRONG if k % 5 == 0 else V["token"]) + "\n").encode() if k % 7 else b"x\n"
                  for k in range(300))
STREAMS = {"bsign": ("s", REQUESTS), "bverify": ("t", TOKENS)}


def pinned(cpus, address_space=None):
    def prepare():
        os.sched_setaffinity(0, cpus)
        if address_space is not None:
            resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))
    return prepare


class Streams(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory(prefix="qtu-stream-failures-")
        os.mkdir(os.path.join(cls.dir.name, "targets"))
        cls.env = dict(os.environ, QUILLMERE_TOKEN_PATH=cls.dir.name)
        for name in ("s", "t"):
            done = subprocess.run([QTU, "keygen", name, "128/256", V["ikm"]], env=cls.env,
                                  capture_output=True, timeout=TIMEOUT)
            assert done.returncode == 0, done
        # What one CPU answers: the reference for every case.
        cls.alone = {word: cls.run_stream(word, CPUS[:1]) for word in STREAMS}
        out, err, status = cls.alone["bsign"]
        assert status == 0 and err.startswith(STARTED) and BAD_REQUEST in err, err
        out, err, status = cls.alone["bverify"]
        assert status == 0 and out.startswith(FIRST_LINE) and b"1" in out and b"2" in out, out

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    @classmethod
    def run_stream(cls, word, cpus, prefix=(), address_space=None):
        target, data = STREAMS[word]
        env = cls.env
        if prefix:
            # The leak checker of a sanitized build cannot run under a tracer.
            env = dict(env, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
        done = subprocess.run([*prefix, QTU, word, target], env=env, input=data,
                              capture_output=True, timeout=TIMEOUT,
                              preexec_fn=pinned(cpus, address_space))
        return done.stdout, done.stderr, done.returncode

    def need_strace_and_cpus(self):
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed")
        if len(CPUS) < 2:
            self.skipTest("one CPU: the streams start no thread")
        probe = subprocess.run(["strace", "-o", "/dev/null", "true"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest(f"strace cannot trace here: {probe.stderr!r}")

    def injected(self, call, when):
        return ["strace", "-f", "-o", "/dev/null", "-e", f"trace={call}",
                "-e", f"inject={call}:error={'EMFILE' if call == 'pipe2' else 'EAGAIN'}"
                + f":when={when}"]

    def test_a_pipe_that_cannot_be_had_is_said(self):
        self.need_strace_and_cpus()
        want = {"bsign": (b"", STARTED + PIPE_FAILED, 1),
                "bverify": (FIRST_LINE, PIPE_FAILED, 1)}
        for word in STREAMS:
            with self.subTest(word):
                got = self.run_stream(word, CPUS[:2], self.injected("pipe2", 1))
                self.assertEqual(got, want[word])

    def test_a_thread_that_cannot_start_leaves_the_stream_to_the_others(self):
        self.need_strace_and_cpus()
        cpus = CPUS[:3]
        # The writer starts first, then the workers; "n+" fails that thread
        # and every later one.
        first = 1 + RUNTIME_THREADS
        failing = {"the writer": f"{first}+", "the first worker": f"{first + 1}",
                   "every worker": f"{first + 1}+"}
        if len(cpus) > 2:
            failing["the last worker"] = f"{first + len(cpus)}"
        for word in STREAMS:
            out, err, _ = self.alone[word]
            start = STARTED if word == "bsign" else b""
            for which, when in failing.items():
                with self.subTest(word=word, failing=which):
                    got = self.run_stream(word, cpus, self.injected("clone3", when))
                    self.assertEqual(got, (out, start + THREAD_FAILED + err[len(start):], 1))

    def address_space_to_start(self):
        """The least address space (in steps of 64 KiB) with which qtu
        starts and says its help, or None."""
        def starts(limit):
            done = subprocess.run([QTU, "help"], env=self.env, capture_output=True,
                                  timeout=TIMEOUT, preexec_fn=pinned(CPUS, limit))
            return done.returncode == 0
        low, high = 1 << 20, 256 << 20
        if not starts(high):
            return None
        while high - low > 64 << 10:
            middle = (low + high) // 2
            if starts(middle):
                high = middle
            else:
                low = middle
        return high

    def test_memory_that_cannot_be_had_is_said(self):
        least = self.address_space_to_start()
        if least is None:
            self.skipTest("qtu needs more address space than 256 MiB here (a sanitized build)")
        for cpus, span, step in ((CPUS[:1], 4 << 20, 64 << 10),
                                 (CPUS[:4], 72 << 20, 1 << 20)):
            for word in STREAMS:
                out, err, _ = self.alone[word]
                start = STARTED if word == "bsign" else b""
                said = set()
                for limit in range(least, least + span, step):
                    got_out, got_err, status = self.run_stream(word, cpus, address_space=limit)
                    where = f"{word} on {len(cpus)} CPUs in {limit} bytes"
                    # Loading the target comes before the stream and is not
                    # what this case is about: the least limits are skipped
                    # until one gets past it.
                    if not said and (got_out, got_err) in NOT_LOADED:
                        continue
                    if status == 0:
                        self.assertEqual((got_out, got_err), (out, err), where)
                        said.add("nothing")
                        continue
                    self.assertEqual(status, 1, f"{where}: {got_err!r}")
                    if NO_MEMORY not in got_err:
                        self.assertEqual((got_out, got_err),
                                         (out, start + THREAD_FAILED + err[len(start):]), where)
                        said.add("thread")
                        continue
                    # Memory is wanted before the first line is read.
                    self.assertIn(got_err, (NO_MEMORY, start + NO_MEMORY,
                                            start + THREAD_FAILED + NO_MEMORY), where)
                    self.assertTrue(out.startswith(got_out), where)
                    said.add("memory")
                self.assertIn("memory", said, f"{word} on {len(cpus)} CPUs never ran short")
                self.assertIn("nothing", said, f"{word} on {len(cpus)} CPUs never ran")


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3):
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    if len(sys.argv) == 3:
        RUNTIME_THREADS = int(sys.argv.pop())
    QTU = os.path.abspath(sys.argv.pop())
    unittest.main(verbosity=2)
