#!/usr/bin/env python3
"""How keygen and strip write target files, where a transcript cannot set the
stage.

Usage: test_target_writes.py QTU_BINARY

- file modes under every umask: 0600 with a secret key; without one never
  writable by group or others; always readable by the owner;
- a target file that is there but cannot be opened is reported as damaged
  or unreadable (run as an unprivileged user);
- a writer held between linking and renaming (strace delays its rename) in
  another pid namespace keeps its hidden file while another writer runs;
- failures injected with strace: before the rename the old target stays and
  the status is 1; a failed sync of the directory after it gives status 3
  and its own message, with the new target in place.
Where strace, unshare or an unprivileged user cannot be had, the case is
skipped with the reason.
"""

import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "cli"))
from known_answers import load_vectors  # noqa: E402

QTU = None
V = load_vectors()
IKM = V["ikm"]
SK = bytes.fromhex(V["secret_key"])
PK = bytes.fromhex(V["public_key"])
PK_LINE = ("Public Key: " + "".join(f"{b:02x} " for b in PK) + "\n").encode()
WRITE_FAILED = b"Could not write target file. Exiting.\n"
NOT_SYNCED = (b"New target file in place but not synced: it has replaced any old one, and a "
              b"crash may still undo that. Exiting.\n")
TIMEOUT = 60
UNPRIVILEGED = 65534


def record(has=1, id_bits=128, hash_bits=256, sk=SK):
    return (bytes([0, has]) + id_bits.to_bytes(2, "little") + hash_bits.to_bytes(2, "little")
            + sk + PK)


STRIPPED = record(has=0, sk=bytes(32))


def stripped_msg(out, src):
    return (f"Public-Key-only target {out} succesfully created from original target {src}.\n"
            .encode())


# The leak checker of a sanitized build cannot run under a tracer.
ENV_UNDER_TRACER = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"}


class TokenPath:
    """A fresh token path with an empty targets directory."""

    def __enter__(self):
        self.dir = tempfile.TemporaryDirectory(prefix="qtu-writes-")
        self.path = self.dir.name
        self.targets = os.path.join(self.path, "targets")
        os.mkdir(self.targets)
        self.env = dict(os.environ, QUILLMERE_TOKEN_PATH=self.path)
        return self

    def __exit__(self, *exc):
        self.dir.cleanup()

    def qtu(self, *words, umask=None, user=None, prefix=(), binary=None):
        def preexec():
            if umask is not None:
                os.umask(umask)
            if user is not None:
                os.setgroups([])
                os.setgid(user)
                os.setuid(user)
        return subprocess.run([*prefix, binary or QTU, *words], env=self.env,
                              capture_output=True, timeout=TIMEOUT, preexec_fn=preexec)

    def read(self, name):
        with open(os.path.join(self.targets, name), "rb") as f:
            return f.read()

    def mode(self, name):
        return stat.S_IMODE(os.stat(os.path.join(self.targets, name)).st_mode)

    def names(self):
        return sorted(os.listdir(self.targets))


def have(program):
    return shutil.which(program) is not None


class Modes(unittest.TestCase):
    # (umask, words after a keygen of alpha, file written, its mode)
    CASES = [
        (0o000, ["keygen", "beta", "128/256", IKM], "beta.target", 0o600),
        (0o022, ["keygen", "beta", "128/256", IKM], "beta.target", 0o600),
        (0o777, ["keygen", "beta", "128/256", IKM], "beta.target", 0o600),
        (0o000, ["keygen", "alpha", "128/256", IKM], "alpha.target", 0o600),
        (0o000, ["strip", "alpha", "beta"], "beta.target", 0o644),
        (0o002, ["strip", "alpha", "beta"], "beta.target", 0o644),
        (0o022, ["strip", "alpha", "beta"], "beta.target", 0o644),
        (0o027, ["strip", "alpha", "beta"], "beta.target", 0o640),
        (0o077, ["strip", "alpha", "beta"], "beta.target", 0o600),
        (0o777, ["strip", "alpha", "beta"], "beta.target", 0o600),
        (0o000, ["strip", "alpha", "alpha"], "alpha.target", 0o644),
    ]

    def test_modes_whatever_the_umask(self):
        for umask, words, written, mode in self.CASES:
            with self.subTest(umask=oct(umask), words=words[:3]), TokenPath() as t:
                self.assertEqual(t.qtu("keygen", "alpha", "128/256", IKM).returncode, 0)
                done = t.qtu(*words, umask=umask)
                self.assertEqual(done.returncode, 0, done)
                self.assertEqual(oct(t.mode(written)), oct(mode))
                want = record() if words[0] == "keygen" else STRIPPED
                self.assertEqual(t.read(written), want)
                self.assertEqual([n for n in t.names() if not n.endswith(".target")], [])


class Unprivileged(unittest.TestCase):
    """Runs qtu as an unprivileged owner, as most users run it: root reads a
    file whatever its mode."""

    def setUp(self):
        self.copy = None
        if os.geteuid() != 0:
            self.user = None  # already unprivileged
            return
        self.user = UNPRIVILEGED
        # A copy the unprivileged user can reach, wherever the build is.
        self.copy = tempfile.TemporaryDirectory(prefix="qtu-binary-")
        os.chmod(self.copy.name, 0o755)
        self.binary = os.path.join(self.copy.name, "qtu")
        shutil.copy2(QTU, self.binary)
        probe = subprocess.run(["sh", "-c", "exit 0"], preexec_fn=self.drop, capture_output=True)
        if probe.returncode != 0:
            self.skipTest("cannot run a process as an unprivileged user here")

    def tearDown(self):
        if self.copy is not None:
            self.copy.cleanup()

    def drop(self):
        os.setgroups([])
        os.setgid(UNPRIVILEGED)
        os.setuid(UNPRIVILEGED)

    def token_path(self, t):
        if self.user is not None:
            os.chmod(t.path, 0o755)
            for path in (t.path, t.targets):
                os.chown(path, UNPRIVILEGED, UNPRIVILEGED)
        return t

    def run_qtu(self, t, *words, umask=None):
        return t.qtu(*words, umask=umask, user=self.user,
                     binary=self.binary if self.user is not None else None)

    def test_the_owner_reads_back_what_keygen_wrote_under_umask_0777(self):
        with TokenPath() as t:
            self.token_path(t)
            made = self.run_qtu(t, "keygen", "alpha", "128/256", IKM, umask=0o777)
            self.assertEqual((made.stdout, made.returncode), (PK_LINE, 0))
            shown = self.run_qtu(t, "info", "alpha")
            self.assertEqual(shown.stderr, b"")
            self.assertEqual(shown.returncode, 0, shown)
            self.assertIn(b"Secret Key: " + SK.hex().encode() + b"\n", shown.stdout)

    def test_a_file_that_cannot_be_opened_is_unreadable_not_unknown(self):
        with TokenPath() as t:
            self.token_path(t)
            path = os.path.join(t.targets, "alpha.target")
            with open(path, "wb") as f:
                f.write(record())
            os.chmod(path, 0o200)  # neither the owner nor others may read
            for words, out, status in [
                (["info", "alpha"], b"No target file found - target unknown.\n", 1),
                (["verify", "alpha", "A" * 88], b"Invalid target alpha\n", 255),
            ]:
                with self.subTest(words=words[0]):
                    done = self.run_qtu(t, *words)
                    self.assertEqual(done.stdout, out)
                    self.assertEqual(done.stderr, f"Target file {path} is damaged or "
                                                  "unreadable.\n".encode())
                    self.assertEqual(done.returncode, status)


def free_pid_run(count):
    """A process number below pid_max that starts a run of count numbers no
    process of this namespace uses."""
    with open("/proc/sys/kernel/pid_max") as f:
        pid_max = int(f.read())
    for start in range(pid_max - 2 * count, pid_max // 2, -count):
        if not any(os.path.exists(f"/proc/{p}") for p in range(start, start + count)):
            return start
    return None


class LiveWriterInAnotherPidNamespace(unittest.TestCase):
    DELAY_US = 4_000_000

    def test_a_writer_held_before_its_rename_keeps_its_file(self):
        if not have("strace"):
            self.skipTest("strace is not installed")
        if not have("unshare"):
            self.skipTest("unshare is not installed")
        trial = subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", "true"],
                               capture_output=True)
        if trial.returncode != 0:
            self.skipTest(f"no new pid namespace here: {trial.stderr.decode().strip()}")
        # Process numbers in the new namespace that no process out here has,
        # so that a check by number takes the writer for dead.
        start = free_pid_run(64)
        set_pid = f"echo {start} > /proc/sys/kernel/ns_last_pid 2>/dev/null; " if start else ""
        with TokenPath() as t, tempfile.TemporaryDirectory() as logs:
            self.assertEqual(t.qtu("keygen", "shop", "128/256", IKM).returncode, 0)
            log = os.path.join(logs, "trace")
            renames = "renameat,renameat2,rename"
            writer = subprocess.Popen(
                ["unshare", "--pid", "--fork", "--mount-proc", "sh", "-c",
                 set_pid + 'exec strace -o "$0" -e trace=' + renames + " -e inject=" + renames
                 + f":delay_enter={self.DELAY_US} " + '"$@"',
                 log, QTU, "keygen", "shop", "64/128", IKM],
                env=dict(t.env, **ENV_UNDER_TRACER), stdout=subprocess.PIPE,
                stderr=subprocess.PIPE)
            try:
                hidden = self.wait_for_hidden(t, writer)
                other = t.qtu("keygen", "other", "128/256", IKM)
                self.assertEqual((other.stdout, other.returncode), (PK_LINE, 0), other)
                self.assertIn(hidden, t.names(), "the live writer's file was removed")
                out, err = writer.communicate(timeout=TIMEOUT)
            finally:
                if writer.poll() is None:
                    writer.kill()
                    writer.communicate()
            if writer.returncode != 0 and b"ptrace" in err:
                self.skipTest("strace cannot trace here")
            self.assertEqual((out, writer.returncode), (PK_LINE, 0), err)
            self.assertEqual(t.read("shop.target"), record(id_bits=64, hash_bits=128))
            self.assertEqual(t.read("other.target"), record())
            self.assertEqual(t.names(), ["other.target", "shop.target"])

    def wait_for_hidden(self, t, writer):
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            hidden = [n for n in t.names() if n.startswith(".qtu-")]
            if hidden:
                return hidden[0]
            if writer.poll() is not None:
                out, err = writer.communicate()
                self.fail(f"the writer ended before its rename: {writer.returncode} {out} {err}")
            time.sleep(0.01)
        self.fail("the writer never linked its hidden file")


class InjectedFailures(unittest.TestCase):
    # (what, an old alpha first, words, strace injection, stdout, status,
    # alpha afterwards). fsync 1 is the file's, fsync 2 the directory's.
    CASES = [
        ("file sync fails", True, ["keygen", "alpha", "64/128", IKM],
         "fsync:error=EIO:when=1", PK_LINE + WRITE_FAILED, 1, record()),
        ("hidden link fails", True, ["keygen", "alpha", "64/128", IKM],
         "linkat:error=EIO:when=2", PK_LINE + WRITE_FAILED, 1, record()),
        ("rename fails", True, ["keygen", "alpha", "64/128", IKM],
         "renameat,renameat2,rename:error=EIO", PK_LINE + WRITE_FAILED, 1, record()),
        ("strip's rename fails", True, ["strip", "alpha", "alpha"],
         "renameat,renameat2,rename:error=EIO", WRITE_FAILED, 1, record()),
        ("directory sync fails after a new name", False, ["keygen", "alpha", "64/128", IKM],
         "fsync:error=EIO:when=2", PK_LINE + NOT_SYNCED, 3, record(id_bits=64, hash_bits=128)),
        ("directory sync fails after the rename", True, ["keygen", "alpha", "64/128", IKM],
         "fsync:error=EIO:when=2", PK_LINE + NOT_SYNCED, 3, record(id_bits=64, hash_bits=128)),
        ("directory sync fails after strip's rename", True, ["strip", "alpha", "alpha"],
         "fsync:error=EIO:when=2", NOT_SYNCED, 3, STRIPPED),
        ("nothing fails", True, ["strip", "alpha", "alpha"],
         "fsync:error=EIO:when=3", stripped_msg("alpha", "alpha"), 0, STRIPPED),
    ]

    def test_each_failure_says_what_state_it_left(self):
        if not have("strace"):
            self.skipTest("strace is not installed")
        for what, old, words, inject, out, status, after in self.CASES:
            with self.subTest(what), TokenPath() as t, tempfile.TemporaryDirectory() as logs:
                if old:
                    self.assertEqual(t.qtu("keygen", "alpha", "128/256", IKM).returncode, 0)
                t.env.update(ENV_UNDER_TRACER)
                log = os.path.join(logs, "trace")
                done = t.qtu(*words, prefix=["strace", "-o", log, "-e", "inject=" + inject])
                if done.returncode != 0 and b"ptrace" in done.stderr:
                    self.skipTest("strace cannot trace here")
                self.assertEqual((done.stdout, done.stderr, done.returncode), (out, b"", status))
                self.assertEqual(t.read("alpha.target"), after)
                self.assertEqual(t.names(), ["alpha.target"])


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    QTU = os.path.abspath(sys.argv.pop())
    unittest.main(verbosity=2)
