#!/usr/bin/env python3
"""qtu-request's tokens, state files and secrets, beyond the transcripts.

Usage: test_request_runs.py [--mlock-ignored] QTU QTU_REQUEST QTU_REDEEM

--mlock-ignored: the programs are built with a sanitizer, whose runtime
makes mlock do nothing; the lock is then not looked for.

- tokens of both forms, with qtu bsign run here and through a stand-in for
  ssh, verify with qtu verify and bverify and redeem once with qtu-redeem;
- the state file is owner-only under any umask;
- runs killed by SIGKILL at random moments never leave a state file that
  others may read, never show a request code whose state is not on the
  disk, and never lose a state whose token was not written;
- a waiting --finish shows no Blinding Factor in /proc/PID/cmdline or
  environ, keeps the states in locked pages left out of core dumps, and a
  SIGQUIT leaves no core file.
Where the machine cannot show a fault (no core files in the working
directory, no access to another process's memory), the case is skipped
with the reason.
"""

import base64
import os
import random
import re
import resource
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

# The crash tests' search of a process's writable memory, shared.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from test_crashes import places_in_memory  # noqa: E402

QTU = QTU_REQUEST = QTU_REDEEM = None
MLOCK_IGNORED = False
TIMEOUT = 120
HEADER = ENTRY = 128
SSH_STAND_IN = "#!/bin/sh\nshift\nexec sh -c \"$*\"\n"


class Place:
    """A token path with the target shop, and a bin directory holding qtu
    and the ssh stand-in first in PATH."""

    def __enter__(self):
        self.dir = tempfile.TemporaryDirectory(prefix="qtu-request-runs-")
        self.root = self.dir.name
        self.path = os.path.join(self.root, "path")
        os.makedirs(os.path.join(self.path, "targets"))
        bin_dir = os.path.join(self.root, "bin")
        os.mkdir(bin_dir)
        os.symlink(QTU, os.path.join(bin_dir, "qtu"))
        with open(os.path.join(bin_dir, "ssh"), "w") as f:
            f.write(SSH_STAND_IN)
        os.chmod(os.path.join(bin_dir, "ssh"), 0o755)
        self.env = dict(os.environ, QUILLMERE_TOKEN_PATH=self.path,
                        PATH=bin_dir + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"))
        self.env.pop("QUILLMERE_SPENT_STORE", None)
        assert self.run(QTU, "keygen", "shop").returncode == 0
        return self

    def __exit__(self, *exc):
        self.dir.cleanup()

    def run(self, *argv, stdin=b"", **kw):
        return subprocess.run(list(argv), input=stdin, capture_output=True, env=self.env,
                              timeout=TIMEOUT, **kw)

    def state(self, name="state"):
        return os.path.join(self.root, name)


def entries_of(path):
    with open(path, "rb") as f:
        data = f.read()
    return data[:HEADER], [data[k:k + ENTRY] for k in range(HEADER, len(data), ENTRY)]


def token_ids(tokens, id_length=16):
    return {base64.b64decode(t)[48:48 + id_length] for t in tokens}


class Tokens(unittest.TestCase):
    def check_tokens(self, p, out, count):
        tokens = out.decode().splitlines()
        self.assertEqual(len(tokens), count)
        self.assertTrue(all(tokens), "a request got no token")
        self.assertEqual(len(set(tokens)), count, "a token came twice")
        for token in tokens[:3]:
            r = p.run(QTU, "verify", "shop", token)
            self.assertEqual((r.stdout, r.returncode), (b"Verified!\n", 0))
        text = ("\n".join(tokens) + "\n").encode()
        r = p.run(QTU, "bverify", "shop", stdin=text)
        self.assertEqual(r.stdout, b"Target token length 88\n" + b"0" * count)
        r = p.run(QTU_REDEEM, "shop", stdin=text)
        self.assertEqual(r.stdout, b"Target token length 88\n" + b"0" * count)
        r = p.run(QTU_REDEEM, "shop", stdin=text)
        self.assertEqual(r.stdout, b"Target token length 88\n" + b"5" * count)

    def test_both_forms_here_and_through_ssh_give_tokens_that_verify_and_redeem_once(self):
        for issuer in (["qtu", "bsign", "shop"], ["ssh", "issuer", "qtu", "bsign", "shop"]):
            with self.subTest(issuer=issuer[0]), Place() as p:
                r = p.run(QTU_REQUEST, "shop", "700", "--", *issuer)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.check_tokens(p, r.stdout, 700)
            with self.subTest(issuer=issuer[0], form="two steps"), Place() as p:
                codes = p.run(QTU_REQUEST, "shop", "300", "--state", p.state())
                self.assertEqual(codes.returncode, 0, codes.stderr)
                signed = p.run(*issuer, stdin=codes.stdout)
                r = p.run(QTU_REQUEST, "--finish", p.state(), stdin=signed.stdout)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.check_tokens(p, r.stdout, 300)
                self.assertFalse(os.path.exists(p.state()))


class HangUp(unittest.TestCase):
    def test_an_issuer_that_stops_reading_is_told_and_its_answers_kept(self):
        # head takes two lines and ends: the later requests meet a closed pipe.
        with Place() as p:
            r = p.run(QTU_REQUEST, "shop", "3000", "--", "sh", "-c",
                      "head -n 2 | qtu bsign shop 2>/dev/null")
            lines = r.stdout.decode().split("\n")
            self.assertEqual(len(lines), 3001)
            self.assertTrue(all(lines[:2]) and not any(lines[2:]), r.stdout[:300])
            err = r.stderr.decode()
            self.assertRegex(err, r"^The issuer stopped reading after \d+ of 3000 requests\.\n"
                                  r"The issuer's answers ended with 2998 of 3000 requests "
                                  r"unanswered\.\n2 tokens obtained, 0 answers refused, 2998 "
                                  r"requests without a token\.\n$")
            self.assertEqual(r.returncode, 1)


class Progress(unittest.TestCase):
    def test_a_terminal_gets_a_progress_line_once_a_run_takes_a_second(self):
        if subprocess.run(["sh", "-c", "command -v script"], capture_output=True).returncode:
            self.skipTest("script (util-linux) is missing: no terminal to run under")
        with Place() as p:
            typescript = p.state("typescript")
            command = (f"'{QTU_REQUEST}' shop 5 -- sh -c 'sleep 1.5; exec qtu bsign shop "
                       f"2>/dev/null' > '{p.state('tokens')}'")
            r = p.run("script", "-qec", command, typescript)
            self.assertEqual(r.returncode, 0, r.stdout)
            with open(typescript, "rb") as f:
                shown = f.read()
            self.assertIn(b"\r5 of 5 requests answered, 5 tokens", shown)
            self.assertIn(b"tokens\r\n5 tokens obtained, 0 answers refused, "
                          b"0 requests without a token.\r\n", shown)


class StateFiles(unittest.TestCase):
    def test_owner_only_under_any_umask(self):
        with Place() as p:
            for mask in (0o000, 0o022, 0o002, 0o077, 0o277, 0o777):
                name = f"state-{mask:o}"
                r = p.run(QTU_REQUEST, "shop", "3", "--state", p.state(name),
                          preexec_fn=lambda m=mask: os.umask(m))
                self.assertEqual(r.returncode, 0, r.stderr)
                mode = stat.S_IMODE(os.stat(p.state(name)).st_mode)
                self.assertEqual(mode, 0o600, f"umask {mask:o}: mode {mode:o}")
                signed = p.run(QTU, "bsign", "shop", stdin=r.stdout)
                done = p.run(QTU_REQUEST, "--finish", p.state(name), stdin=signed.stdout)
                self.assertEqual(done.returncode, 0, done.stderr)

    def test_a_state_file_of_another_user_is_refused(self):
        if os.geteuid() != 0:
            self.skipTest("only root can give a file to another user here")
        with Place() as p:
            r = p.run(QTU_REQUEST, "shop", "2", "--state", p.state())
            self.assertEqual(r.returncode, 0)
            os.chown(p.state(), 65534, 65534)
            for mode in ("--finish", "--requests"):
                done = p.run(QTU_REQUEST, mode, p.state())
                self.assertEqual((done.returncode, done.stdout, done.stderr),
                                 (3, b"", f"The state file {p.state()} belongs to another user: "
                                          "refused.\n".encode()))

    def test_killed_state_runs_show_no_code_before_its_state_is_on_disk(self):
        with Place() as p:
            for attempt in range(12):
                path = p.state(f"state-{attempt}")
                out_path = p.state(f"codes-{attempt}")
                with open(out_path, "wb") as out:
                    proc = subprocess.Popen([QTU_REQUEST, "shop", "20000", "--state", path],
                                            stdout=out, stderr=subprocess.DEVNULL, env=p.env)
                    time.sleep(random.uniform(0, 0.4))
                    proc.kill()
                    proc.wait()
                if not os.path.exists(path):
                    continue
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
                with open(out_path, "rb") as f:
                    shown = [line for line in f.read().split(b"\n") if len(line) == 64]
                if not shown:
                    continue
                header, entries = entries_of(path)
                self.assertEqual(header[8], 1, "codes were shown before the file was complete")
                stored = {base64.b64encode(e[80:128]) for e in entries}
                self.assertTrue(set(shown) <= stored, "a shown code has no state on the disk")

    def test_killed_finishes_never_lose_a_state_whose_token_was_not_written(self):
        with Place() as p:
            for attempt in range(10):
                path = p.state(f"state-{attempt}")
                codes = p.run(QTU_REQUEST, "shop", "3000", "--state", path)
                self.assertEqual(codes.returncode, 0)
                _, before = entries_of(path)
                ids = [e[48:64] for e in before]  # state: 16 + factor (32), then the ID
                signed = p.run(QTU, "bsign", "shop", stdin=codes.stdout).stdout
                out_path = p.state(f"tokens-{attempt}")
                with open(out_path, "wb") as out:
                    proc = subprocess.Popen([QTU_REQUEST, "--finish", path], stdin=subprocess.PIPE,
                                            stdout=out, stderr=subprocess.DEVNULL, env=p.env)
                    proc.stdin.write(signed)
                    proc.stdin.close()
                    time.sleep(random.uniform(0, 0.5))
                    proc.kill()
                    proc.wait()
                with open(out_path, "rb") as f:
                    lines = f.read().split(b"\n")
                written = token_ids([line for line in lines[:-1] if len(line) == 88])
                if not os.path.exists(path):
                    self.assertEqual(written, set(ids), "the file went before every token")
                    continue
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
                _, after = entries_of(path)
                waiting = {e[48:64] for e in after if e[0] == 1}
                lost = [i for i in ids if i not in written and i not in waiting]
                self.assertEqual(lost, [], f"{len(lost)} states lost without their token")
                for e in after:
                    self.assertTrue(e[0] == 1 or e == bytes(ENTRY), "an entry half wiped")

    def test_a_finish_killed_while_its_output_is_blocked_loses_no_state(self):
        # Standard output is a pipe nobody reads until the kill: the tokens
        # still in the program's buffer were never written, so their states
        # must still be in the file.
        with Place() as p:
            path = p.state()
            codes = p.run(QTU_REQUEST, "shop", "3000", "--state", path)
            _, before = entries_of(path)
            signed = p.run(QTU, "bsign", "shop", stdin=codes.stdout).stdout
            with open(p.state("answers"), "wb") as f:
                f.write(signed)
            read_end, write_end = os.pipe()
            with open(p.state("answers"), "rb") as answers:
                proc = subprocess.Popen([QTU_REQUEST, "--finish", path], stdin=answers,
                                        stdout=write_end, stderr=subprocess.DEVNULL, env=p.env)
            os.close(write_end)
            deadline = time.time() + TIMEOUT
            while time.time() < deadline:  # until it waits to write
                with open(f"/proc/{proc.pid}/wchan") as f:
                    if "pipe" in f.read():
                        break
                time.sleep(0.05)
            time.sleep(0.2)
            proc.kill()
            proc.wait()
            with os.fdopen(read_end, "rb") as f:
                lines = f.read().split(b"\n")
            written = token_ids([line for line in lines[:-1] if len(line) == 88])
            self.assertLess(len(written), 3000, "the pipe took every token: nothing was held back")
            _, after = entries_of(path)
            waiting = {e[48:64] for e in after if e[0] == 1}
            lost = [e[48:64] for e in before if e[48:64] not in written | waiting]
            self.assertEqual(lost, [], f"{len(lost)} states wiped before their token was written")


def allow_core_dumps():
    resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))


class Secrets(unittest.TestCase):
    def start_finish(self, p, cwd):
        codes = p.run(QTU_REQUEST, "shop", "40", "--state", p.state())
        self.assertEqual(codes.returncode, 0)
        _, entries = entries_of(p.state())
        signed = p.run(QTU, "bsign", "shop", stdin=codes.stdout).stdout.split(b"\n")
        proc = subprocess.Popen([QTU_REQUEST, "--finish", p.state()], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=p.env,
                                cwd=cwd, preexec_fn=allow_core_dumps)
        # One answer, then it waits with the other 39 states loaded.
        proc.stdin.write(signed[0] + b"\n")
        proc.stdin.flush()
        self.assertEqual(len(proc.stdout.readline()), 89)
        return proc, [e[16:48] for e in entries[1:]], [e[16:80] for e in entries[1:]]

    def test_a_waiting_finish_shows_no_factor_and_keeps_its_states_locked_and_undumped(self):
        with Place() as p, tempfile.TemporaryDirectory(prefix="qtu-request-core-") as cwd:
            proc, factors, states = self.start_finish(p, cwd)
            try:
                for name in ("cmdline", "environ"):
                    with open(f"/proc/{proc.pid}/{name}", "rb") as f:
                        shown = f.read()
                    for factor in factors:
                        self.assertNotIn(factor, shown)
                        self.assertNotIn(factor.hex().encode(), shown)
                        self.assertNotIn(base64.b64encode(factor)[:40], shown)
                try:
                    places = places_in_memory(proc.pid, states[5])
                except PermissionError:
                    self.skipTest("no access to another process's memory here")
                self.assertGreaterEqual(len(places), 1, "the state is not in memory at all")
                for flags in places:
                    self.assertIn("dd", flags, "a state can reach a core dump")
                    if not MLOCK_IGNORED:
                        self.assertIn("lo", flags, "a state can reach swap")
            finally:
                proc.send_signal(signal.SIGQUIT)
                proc.wait(timeout=TIMEOUT)
                for stream in (proc.stdin, proc.stdout, proc.stderr):
                    stream.close()
            self.assertEqual(proc.returncode, -signal.SIGQUIT)
            with open("/proc/sys/kernel/core_pattern") as f:
                pattern = f.read().strip()
            if pattern.startswith("|") or "/" in pattern:
                self.skipTest(f"core files are not written to the working directory: {pattern}")
            self.assertEqual(os.listdir(cwd), [], "a core file may hold the states")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--mlock-ignored":
        MLOCK_IGNORED = True
        del sys.argv[1]
    QTU, QTU_REQUEST, QTU_REDEEM = (os.path.abspath(a) for a in sys.argv[1:4])
    del sys.argv[1:4]
    unittest.main(verbosity=2)
