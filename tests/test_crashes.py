#!/usr/bin/env python3
"""What a crash or a look from outside finds of qtu's secrets.

Usage: test_crashes.py [--mlock-ignored] QTU_BINARY

--mlock-ignored: the program is built with a sanitizer, whose runtime makes
mlock do nothing; the lock is then not looked for.

- keygens killed by SIGKILL at random moments leave nothing in targets/ but
  whole targets, and what a killed write left is gone after the next write;
- a bsign killed by SIGQUIT with core dumps allowed leaves no core file;
- the memory of a bsign that serves its stream holds no copy of the secret
  key as the target file holds it (no record, no stdio buffer);
- keygen syncs the targets directory after the new name is in place;
- a waiting ireq shows neither its Token ID nor its Blinding Factor in
  /proc/<pid>/cmdline, and keeps them and its request_state in pages that
  are locked in memory and left out of core dumps;
- a serving bsign holds exactly one copy of the key's scalar per worker, each
  in such pages;
- where the lock limit refuses, ireq and bsign answer as always and say
  nothing more.
Where the machine cannot show a fault (no core files written as files, no
access to another process's memory, no strace), the case is skipped with
the reason.
"""

import os
import random
import re
import resource
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "cli"))
from known_answers import load_vectors  # noqa: E402
from token_path import TokenPath  # noqa: E402

QTU = None
MLOCK_IGNORED = False
V = load_vectors()
IKM = V["ikm"]
SK = bytes.fromhex(V["secret_key"])
CODE = V["token_request_code"]
BLINDED = V["blinded_signature"]
RECORD = (bytes([0, 1]) + (128).to_bytes(2, "little") + (256).to_bytes(2, "little") + SK
          + bytes.fromhex(V["public_key"]))
TIMEOUT = 30


def token_path():
    return TokenPath(QTU, prefix="qtu-crashes-", timeout=TIMEOUT)


def allow_core_dumps():
    resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))


class KilledWrites(unittest.TestCase):
    def test_killed_keygens_leave_only_whole_targets(self):
        with token_path() as t:
            names = ["k0", "k1", "k2"]
            self.assertEqual(t.qtu("keygen", "k0", "128/256", IKM).returncode, 0)
            # How long one keygen takes here, so that the kills fall all over it.
            started = time.monotonic()
            for _ in range(5):
                t.qtu("keygen", "k1", "128/256", IKM)
            span = (time.monotonic() - started) / 5 * 1.2
            rng = random.Random(12)
            ended_by_kill = 0
            # At least 300 writes, and more while too few of them were ended
            # by a kill: a loaded machine can make one keygen much slower or
            # faster than the calibration saw.
            for attempt in range(1500):
                if attempt >= 300 and ended_by_kill > 60:
                    break
                proc = subprocess.Popen([QTU, "keygen", rng.choice(names), "128/256", IKM],
                                        env=t.env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
                time.sleep(rng.uniform(0, span))
                proc.kill()
                ended_by_kill += proc.wait() == -signal.SIGKILL
            self.assertGreater(ended_by_kill, 30, "the kills came too late to show anything")
            self.check_whole(t, allow_leftovers=True)
            # A write killed between linking and renaming leaves a hidden file;
            # the next write removes it.
            self.assertEqual(t.qtu("keygen", "k2", "128/256", IKM).returncode, 0)
            self.check_whole(t, allow_leftovers=False)

    def check_whole(self, t, allow_leftovers):
        for name in os.listdir(t.targets):
            path = os.path.join(t.targets, name)
            if not name.endswith(".target"):
                self.assertTrue(allow_leftovers and re.fullmatch(r"\.qtu-\d+-\d+", name),
                                f"stray file {name}")
                continue
            with open(path, "rb") as f:
                self.assertEqual(f.read(), RECORD, f"{name} is not a whole target")
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o600, name)


class CoreDumps(unittest.TestCase):
    def test_bsign_killed_by_sigquit_leaves_no_core(self):
        with open("/proc/sys/kernel/core_pattern") as f:
            pattern = f.read().strip()
        if pattern.startswith("|") or "/" in pattern:
            self.skipTest(f"core files are not written to the working directory here: {pattern}")
        with token_path() as t, tempfile.TemporaryDirectory(prefix="qtu-core-") as cwd:
            self.assertEqual(t.qtu("keygen", "shop", "128/256", IKM).returncode, 0)
            control = subprocess.Popen(["sleep", "30"], cwd=cwd, preexec_fn=allow_core_dumps)
            time.sleep(0.2)
            control.send_signal(signal.SIGQUIT)
            control.wait()
            if not os.listdir(cwd):
                self.skipTest("a process killed by SIGQUIT leaves no core file here")
            for name in os.listdir(cwd):
                os.remove(os.path.join(cwd, name))

            proc = subprocess.Popen([QTU, "bsign", "shop"], env=t.env, cwd=cwd,
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, preexec_fn=allow_core_dumps)
            proc.stdin.write((CODE + "\n").encode())
            proc.stdin.flush()
            self.assertEqual(proc.stdout.readline(), (BLINDED + "\n").encode())
            proc.send_signal(signal.SIGQUIT)
            self.assertEqual(proc.wait(timeout=TIMEOUT), -signal.SIGQUIT)
            for stream in (proc.stdin, proc.stdout, proc.stderr):
                stream.close()
            self.assertEqual(os.listdir(cwd), [], "a core file holds the secret key")


class Memory(unittest.TestCase):
    def test_a_serving_bsign_holds_no_copy_of_the_key_bytes(self):
        with token_path() as t:
            self.assertEqual(t.qtu("keygen", "shop", "128/256", IKM).returncode, 0)
            proc = subprocess.Popen([QTU, "bsign", "shop"], env=t.env, stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            try:
                proc.stdin.write((CODE + "\n").encode())
                proc.stdin.flush()
                self.assertEqual(proc.stdout.readline(), (BLINDED + "\n").encode())
                try:
                    found = count_in_memory(proc.pid, SK)
                except PermissionError:
                    self.skipTest("no access to another process's memory here")
                self.assertEqual(found, 0, "copies of the secret key in bsign's memory")
            finally:
                proc.stdin.close()
                proc.wait(timeout=TIMEOUT)
                proc.stdout.close()


def count_in_memory(pid, needle):
    found = 0
    with open(f"/proc/{pid}/maps") as maps, open(f"/proc/{pid}/mem", "rb", 0) as mem:
        for line in maps:
            fields = line.split()
            start, end = (int(x, 16) for x in fields[0].split("-"))
            # The sanitizers' shadow memory is terabytes of nothing: skipped.
            if not fields[1].startswith("rw") or end - start > 1 << 30:
                continue
            tail = b""
            for at in range(start, end, 1 << 24):
                try:
                    mem.seek(at)
                    data = tail + mem.read(min(1 << 24, end - at))
                except (OSError, ValueError):
                    break
                found += data.count(needle)
                tail = data[-(len(needle) - 1):]
    return found


ID = V["token_id"]
FACTOR = V["blinding_factor"]
PROMPT = b"Enter your signature: "
# blst keeps the scalar as little-endian bytes.
KEY_SCALAR = SK[::-1]


def read_until(proc, marker):
    seen = b""
    while marker not in seen:
        chunk = os.read(proc.stdout.fileno(), 4096)
        if not chunk:
            raise AssertionError(f"output ended early: {seen!r}")
        seen += chunk
    return seen


def places_in_memory(pid, needle):
    """The flags (VmFlags of smaps) of the mapping of each place where needle
    lies in the writable memory of process pid."""
    flags_of = {}
    with open(f"/proc/{pid}/smaps") as smaps:
        current = None
        for line in smaps:
            head = re.match(r"([0-9a-f]+)-([0-9a-f]+) ", line)
            if head:
                current = (int(head.group(1), 16), int(head.group(2), 16))
            elif line.startswith("VmFlags:"):
                flags_of[current] = set(line.split()[1:])
    places = []
    with open(f"/proc/{pid}/mem", "rb", 0) as mem:
        for (start, end), flags in flags_of.items():
            if "wr" not in flags or end - start > 1 << 30:
                continue
            try:
                mem.seek(start)
                data = mem.read(end - start)
            except (OSError, ValueError):
                continue
            at = data.find(needle)
            while at >= 0:
                places.append(flags)
                at = data.find(needle, at + 1)
    return places


def kept_secret(flags):
    """Locked in memory (unless the build cannot lock) and left out of core
    dumps, by the flags of its mapping."""
    return "dd" in flags and ("lo" in flags or MLOCK_IGNORED)


def without_memory_lock():
    """A command prefix under which mlock is refused even for root: no
    CAP_IPC_LOCK and a lock limit of 0; None where setpriv is missing."""
    if subprocess.run(["sh", "-c", "command -v setpriv"], capture_output=True).returncode:
        return None
    return ["setpriv", "--inh-caps=-ipc_lock", "--bounding-set=-ipc_lock"]


def no_lock_limit():
    resource.setrlimit(resource.RLIMIT_MEMLOCK, (0, 0))


class SecretsOfRunningCommands(unittest.TestCase):
    def start_ireq(self, t, prefix=(), preexec_fn=None):
        proc = subprocess.Popen([*prefix, QTU, "ireq", "shop", ID, FACTOR], env=t.env,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, preexec_fn=preexec_fn)
        read_until(proc, PROMPT)
        return proc

    def finish(self, proc, answer):
        out, err = proc.communicate(answer, timeout=TIMEOUT)
        return out, err, proc.returncode

    def test_a_waiting_ireq_shows_no_id_or_factor_in_its_arguments(self):
        with token_path() as t:
            self.assertEqual(t.qtu("keygen", "shop", "128/256", IKM).returncode, 0)
            proc = self.start_ireq(t)
            try:
                with open(f"/proc/{proc.pid}/cmdline", "rb") as f:
                    shown = f.read()
                self.assertIn(b"ireq\0shop\0", shown)
                self.assertNotIn(ID.encode(), shown)
                self.assertNotIn(FACTOR.encode(), shown)
                # Not a single digit of either is left.
                self.assertEqual(shown.split(b"\0shop\0", 1)[1].strip(b"\0"), b"")
            finally:
                out, _, status = self.finish(proc, (BLINDED + "\n").encode())
            self.assertEqual(status, 0, out)
            self.assertTrue(out.endswith(b"Verified!\n"), out)

    def test_a_waiting_ireq_keeps_its_secrets_locked_and_out_of_core_dumps(self):
        with token_path() as t:
            self.assertEqual(t.qtu("keygen", "shop", "128/256", IKM).returncode, 0)
            proc = self.start_ireq(t)
            try:
                # The request_state: the factor, then the 16-byte ID and zeros.
                state = bytes.fromhex(FACTOR) + bytes.fromhex(ID) + bytes(16)
                try:
                    in_state = places_in_memory(proc.pid, state)
                    factors = places_in_memory(proc.pid, bytes.fromhex(FACTOR))
                except PermissionError:
                    self.skipTest("no access to another process's memory here")
                self.assertEqual(len(in_state), 1, in_state)
                self.assertGreaterEqual(len(factors), 1)
                for flags in factors:
                    self.assertTrue(kept_secret(flags), flags)
                # The secret key of the target is not needed by a requester.
                self.assertEqual(count_in_memory(proc.pid, SK), 0)
            finally:
                self.finish(proc, (BLINDED + "\n").encode())

    def test_a_serving_bsign_holds_one_locked_key_per_worker(self):
        cpus = sorted(os.sched_getaffinity(0))
        with token_path() as t:
            self.assertEqual(t.qtu("keygen", "shop", "128/256", IKM).returncode, 0)
            for workers in sorted({1, min(2, len(cpus)), min(4, len(cpus))}):
                proc = subprocess.Popen([QTU, "bsign", "shop"], env=t.env,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL,
                                        preexec_fn=lambda: os.sched_setaffinity(
                                            0, cpus[:workers]))
                try:
                    proc.stdin.write((CODE + "\n").encode())
                    proc.stdin.flush()
                    self.assertEqual(proc.stdout.readline(), (BLINDED + "\n").encode())
                    try:
                        places = places_in_memory(proc.pid, KEY_SCALAR)
                    except PermissionError:
                        self.skipTest("no access to another process's memory here")
                    self.assertEqual(len(places), workers, f"{workers} workers")
                    for flags in places:
                        self.assertTrue(kept_secret(flags), flags)
                finally:
                    proc.stdin.close()
                    proc.wait(timeout=TIMEOUT)
                    proc.stdout.close()

    def test_a_refused_lock_changes_nothing_that_is_said(self):
        prefix = without_memory_lock()
        if prefix is None:
            self.skipTest("setpriv is not installed")
        with token_path() as t:
            self.assertEqual(t.qtu("keygen", "shop", "128/256", IKM).returncode, 0)
            answer = (BLINDED + "\n").encode()
            want = self.finish(self.start_ireq(t), answer)
            self.assertEqual(want[2], 0, want)
            proc = self.start_ireq(t, prefix, no_lock_limit)
            with open(f"/proc/{proc.pid}/status") as f:
                locked = re.search(r"^VmLck:\s+(\d+)", f.read(), re.M).group(1)
            got = self.finish(proc, answer)
            self.assertEqual(locked, "0", "the lock was not refused")
            self.assertEqual(got, want)
            requests = (CODE + "\n" + "x" * 64 + "\n").encode()
            want = t.qtu("bsign", "shop", input=requests)
            got = subprocess.run([*prefix, QTU, "bsign", "shop"], env=t.env, input=requests,
                                 capture_output=True, timeout=TIMEOUT, preexec_fn=no_lock_limit)
            self.assertEqual((got.stdout, got.stderr, got.returncode),
                             (want.stdout, want.stderr, want.returncode))
            self.assertEqual(want.stdout, (BLINDED + "\n").encode())


class DirectorySync(unittest.TestCase):
    def test_keygen_syncs_the_directory_after_the_name_is_in_place(self):
        if subprocess.run(["sh", "-c", "command -v strace"], capture_output=True).returncode:
            self.skipTest("strace is not installed")
        with token_path() as t, tempfile.TemporaryDirectory() as logs:
            for name in ("new", "new"):  # linked at once, then replacing
                log = os.path.join(logs, "trace")
                # The leak checker of a sanitized build cannot run under a tracer.
                env = dict(t.env, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "")
                           + ":detect_leaks=0")
                done = subprocess.run(
                    ["strace", "-o", log, "-e", "trace=openat,linkat,renameat,renameat2,fsync",
                     QTU, "keygen", name, "128/256", IKM],
                    env=env, capture_output=True, timeout=TIMEOUT)
                if done.returncode != 0 and b"ptrace" in done.stderr:
                    self.skipTest("strace cannot trace here")
                self.assertEqual(done.returncode, 0, done.stderr)
                with open(log) as f:
                    trace = f.read()
                opened = re.search(r'openat\(AT_FDCWD, "' + re.escape(t.targets)
                                   + r'", [^)]*O_DIRECTORY[^)]*\) = (\d+)', trace)
                self.assertIsNotNone(opened, trace)
                placed = max(trace.rfind("linkat("), trace.rfind("rename"))
                synced = trace.rfind(f"fsync({opened.group(1)})")
                self.assertGreater(placed, 0, trace)
                self.assertGreater(synced, placed, trace)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--mlock-ignored":
        MLOCK_IGNORED = True
        del sys.argv[1]
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    QTU = os.path.abspath(sys.argv.pop())
    unittest.main(verbosity=2)
