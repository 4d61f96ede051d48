#!/usr/bin/env python3
"""qtu-redeem against real stores, from outside, as several processes.

Usage: test_redeem_stores.py QTU QTU_REDEEM MAKE_TOKENS CHECK ENGINE

CHECK is one of
  concurrency     several redeemers given the same tokens in different orders
                  (streams over all CPUs and on one, and one-token runs): over
                  all their answers every valid token gets exactly one 0, every
                  other answer to it is 5, and the store holds exactly them
  crashes         redeemers killed with SIGKILL at random moments: every token
                  that got a 0 is found spent, no token ever gets two 0s
  server_stopped  (postgres) the server stopped mid-stream: status 1 and a
                  message, no 0 after it, every 0 given recorded
  failures        (sqlite) an unwritable store directory, a locked and a
                  damaged database, a full disk
  retire          the README's commands that list the keys and drop the records
                  of a retired key, run as written
ENGINE is sqlite or postgres (a private server, pg_server.sh; exit 77 where
PostgreSQL is missing).
"""

import base64
import os
import random
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PG_SERVER = os.path.join(HERE, "pg_server.sh")
SKIP = 77
LENGTH_LINE = b"Target token length 88\n"


class Skip(Exception):
    pass


class Setup:
    """A token path with the target shop, tokens of it, and a store."""

    def __init__(self, qtu, redeem, make_tokens, engine, work):
        self.qtu, self.redeem_binary, self.engine, self.work = qtu, redeem, engine, work
        self.path = os.path.join(work, "path")
        os.makedirs(os.path.join(self.path, "targets"))
        self.env = dict(os.environ, QUILLMERE_TOKEN_PATH=self.path)
        self.env.pop("QUILLMERE_SPENT_STORE", None)
        made = subprocess.run([qtu, "keygen", "shop", "128/256", "5a" * 32], env=self.env,
                              capture_output=True)
        assert made.returncode == 0, made
        self.target = os.path.join(self.path, "targets", "shop.target")
        self.make_tokens = make_tokens
        self.server = None
        if engine == "postgres":
            started = subprocess.run([PG_SERVER, "start"], capture_output=True, text=True)
            if started.returncode == SKIP:
                raise Skip(started.stderr.strip())
            assert started.returncode == 0, started.stderr
            self.server, self.store = started.stdout.split()
        else:
            self.store = os.path.join(self.path, "spent.sqlite")

    def tokens(self, count, seed):
        made = subprocess.run([self.make_tokens, self.target, str(count), str(seed)],
                              capture_output=True, text=True, check=True)
        return made.stdout.split()

    def command(self, *words, one_cpu=False):
        pin = ["taskset", "-c", "0"] if one_cpu and shutil.which("taskset") else []
        return pin + [self.redeem_binary, "--store", self.store, "shop", *words]

    def spent_ids(self, target=None):
        """The Token IDs (bytes) recorded for the public key of target (shop's)."""
        with open(target or self.target, "rb") as f:
            public_key = f.read()[38:134]
        if self.engine == "sqlite":
            if not os.path.exists(self.store):
                return set()
            db = sqlite3.connect(self.store)
            rows = db.execute("SELECT token_id FROM spent_tokens JOIN spent_keys USING (key_id) "
                              "WHERE public_key = ?", (public_key,)).fetchall()
            db.close()
            return {bytes(r[0]) for r in rows}
        query = ("SELECT encode(token_id, 'hex') FROM spent_tokens JOIN spent_keys "
                 "USING (key_id) WHERE public_key = decode(:'pk', 'hex')")
        out = subprocess.run(["psql", "-X", "-At", self.store, "-v", "pk=" + public_key.hex()],
                             input=query, capture_output=True, text=True)
        assert out.returncode == 0, out.stderr
        return {bytes.fromhex(line) for line in out.stdout.split()}

    def close(self):
        if self.server:
            subprocess.run([PG_SERVER, "stop", self.server])


def token_id(text):
    return base64.b64decode(text)[48:]


def invalid(tokens):
    """Each token's signature with the next token's Token ID: valid points, wrong pairings."""
    return [a[:64] + b[64:] for a, b in zip(tokens, tokens[1:] + tokens[:1])]


def stream_digits(result, lines):
    assert result.stdout.startswith(LENGTH_LINE), result.stdout[:100]
    digits = result.stdout[len(LENGTH_LINE):].decode()
    assert len(digits) == len(lines), f"{len(digits)} digits for {len(lines)} lines"
    return digits


def check_concurrency(s):
    valid = s.tokens(1500, 1)
    bad = invalid(valid[:100])
    rng = random.Random(7)
    jobs = []
    for n in range(5):
        lines = valid + bad + rng.sample(valid, 150)  # some tokens twice in one stream
        rng.shuffle(lines)
        path = os.path.join(s.work, f"in{n}")
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        jobs.append((lines, path, n % 2 == 1))
    singles = [rng.sample(valid, 40) for _ in range(2)]
    answers = {t: [] for t in valid + bad}
    results = [None] * len(jobs)

    def run_stream(k):
        lines, path, one_cpu = jobs[k]
        with open(path, "rb") as f:
            results[k] = subprocess.run(s.command(one_cpu=one_cpu), stdin=f,
                                        capture_output=True, env=s.env, timeout=300)

    single_answers = [[] for _ in singles]

    def run_singles(k):
        for t in singles[k]:
            r = subprocess.run(s.command(t), capture_output=True, env=s.env, timeout=60)
            single_answers[k].append((t, str(r.returncode), r))

    threads = [threading.Thread(target=run_stream, args=(k,)) for k in range(len(jobs))]
    threads += [threading.Thread(target=run_singles, args=(k,)) for k in range(len(singles))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for (lines, _, _), result in zip(jobs, results):
        assert result.returncode == 0 and result.stderr == b"", (result.returncode,
                                                                 result.stderr[:300])
        for line, digit in zip(lines, stream_digits(result, lines)):
            answers[line].append(digit)
    for k in range(len(singles)):
        for t, status, r in single_answers[k]:
            want = {"0": b"Redeemed!\n", "5": b"Already redeemed!\n"}.get(status)
            assert r.stdout == want and r.stderr == b"", (status, r.stdout, r.stderr)
            answers[t].append(status)
    for t in valid:
        got = answers[t]
        assert got.count("0") == 1 and set(got) <= {"0", "5"}, f"{t}: answers {got}"
    for t in bad:
        assert set(answers[t]) == {"1"}, f"{t}: answers {answers[t]}"
    assert s.spent_ids() == {token_id(t) for t in valid}, "the store does not hold the valid tokens"
    print(f"ok   {len(jobs)} streams and {len(singles)} one-token runners: each of "
          f"{len(valid)} tokens redeemed exactly once")


def feed_and_kill(s, lines, delay, one_cpu):
    """A stream fed in bursts and killed after delay seconds; the digits it gave."""
    process = subprocess.Popen(s.command(one_cpu=one_cpu), stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=s.env)
    out = bytearray()
    reader = threading.Thread(target=lambda: out.extend(process.stdout.read()))
    reader.start()

    def feed():
        try:
            for i in range(0, len(lines), 40):
                process.stdin.write(("\n".join(lines[i:i + 40]) + "\n").encode())
                process.stdin.flush()
                time.sleep(0.004)
            process.stdin.close()
        except (BrokenPipeError, ValueError):
            pass

    feeder = threading.Thread(target=feed)
    feeder.start()
    time.sleep(delay)
    process.send_signal(signal.SIGKILL)
    process.wait()
    feeder.join()
    reader.join()
    text = bytes(out)
    if not text.startswith(LENGTH_LINE):
        return ""
    digits = text[len(LENGTH_LINE):].decode()
    assert len(digits) <= len(lines)
    return digits


def check_crashes(s):
    valid = s.tokens(2500, 2)
    rng = random.Random(11)
    zeros = {t: 0 for t in valid}
    killed_with_answers = 0
    for round_number in range(10):
        runs = []
        for k in range(2):
            lines = valid[:]
            rng.shuffle(lines)
            runs.append((lines, rng.uniform(0.02, 0.5), k == 1))
        got = [None] * len(runs)

        def go(k):
            got[k] = feed_and_kill(s, *runs[k])

        threads = [threading.Thread(target=go, args=(k,)) for k in range(len(runs))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        spent = s.spent_ids()
        for (lines, _, _), digits in zip(runs, got):
            killed_with_answers += 0 < len(digits) < len(lines)
            for line, digit in zip(lines, digits):
                assert digit in "05", f"digit {digit!r} for a valid token"
                if digit == "0":
                    zeros[line] += 1
                    assert token_id(line) in spent, f"{line} got a 0 and is not spent"
        twice = [t for t, n in zeros.items() if n > 1]
        assert not twice, f"{len(twice)} tokens got two 0s, e.g. {twice[0]}"
    final = subprocess.run(s.command(), input=("\n".join(valid) + "\n").encode(),
                           capture_output=True, env=s.env, timeout=300)
    assert final.returncode == 0, final.stderr
    for line, digit in zip(valid, stream_digits(final, valid)):
        if digit == "0":
            zeros[line] += 1
    assert max(zeros.values()) == 1 or not zeros, "a token got two 0s"
    assert s.spent_ids() == {token_id(t) for t in valid}
    if s.engine == "sqlite":
        db = sqlite3.connect(s.store)
        assert db.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
        db.close()
    unanswered = sum(1 for n in zeros.values() if n == 0)
    print(f"ok   20 redeemers killed at random ({killed_with_answers} mid-answer): no token got "
          f"two 0s, every 0 recorded; {unanswered} tokens recorded without their 0 delivered")


def check_server_stopped(s):
    if s.engine != "postgres":
        raise Skip("the server test is for PostgreSQL")
    valid = s.tokens(600, 3)
    first, later = valid[:300], valid[300:]
    process = subprocess.Popen(s.command(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=s.env)
    process.stdin.write(("\n".join(first) + "\n").encode())
    process.stdin.flush()
    got = process.stdout.read(len(LENGTH_LINE) + len(first))
    assert got == LENGTH_LINE + b"0" * len(first), got[:120]
    subprocess.run([PG_SERVER, "kill", s.server], check=True)
    try:
        process.stdin.write(("\n".join(later) + "\n").encode())
        process.stdin.close()
    except BrokenPipeError:
        pass
    rest, err = process.stdout.read(), process.stderr.read()
    status = process.wait(timeout=60)
    assert status == 1, status
    assert rest == b"", f"answers after the server stopped: {rest[:80]!r}"
    assert err.startswith(b"Could not record spent tokens: PostgreSQL: ") and \
        err.count(b"\n") == 1, err
    single = subprocess.run(s.command(later[0]), capture_output=True, env=s.env, timeout=60)
    assert single.returncode == 6 and single.stdout == b"", single
    assert single.stderr.startswith(b"Could not open spent-token store: PostgreSQL: ")
    restarted = subprocess.run([PG_SERVER, "restart", s.server], capture_output=True, text=True)
    assert restarted.returncode == 0, restarted.stderr
    assert s.spent_ids() == {token_id(t) for t in first}
    print("ok   server stopped mid-stream: status 1 with one message, no answer after it, every "
          "0 recorded")


def as_nobody():
    if os.geteuid() != 0:
        return []
    return ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"]


def check_failures(s):
    if s.engine != "sqlite":
        raise Skip("the file failures are SQLite's")
    valid = s.tokens(40, 4)
    # The target must be readable by the user that runs the redeemer.
    os.chmod(s.path, 0o755)
    os.chmod(os.path.join(s.path, "targets"), 0o755)
    os.chmod(s.target, 0o644)
    cases = []

    # An unwritable store directory.
    locked_dir = os.path.join(s.work, "readonly")
    os.mkdir(locked_dir, 0o555)
    os.chmod(s.work, 0o755)
    store = os.path.join(locked_dir, "spent.sqlite")
    denied = (f"Could not open spent-token store: {store}: Permission denied\n").encode()
    base = as_nobody() + [s.redeem_binary, "--store", store, "shop"]
    cases.append(("unwritable directory, one token", base + [valid[0]], b"", 6, b"", denied))
    cases.append(("unwritable directory, stream", base, valid[0] + "\n", 1, b"", denied))

    # A damaged database: every page after the first overwritten.
    damaged = os.path.join(s.work, "damaged.sqlite")
    fill = subprocess.run([s.redeem_binary, "--store", damaged, "shop"],
                          input=("\n".join(valid[:20]) + "\n").encode(), capture_output=True,
                          env=s.env)
    assert fill.returncode == 0, fill
    with open(damaged, "r+b") as f:
        size = f.seek(0, 2)
        f.seek(4096)
        f.write(b"\x55" * (size - 4096))
    malformed = b"database disk image is malformed"
    cases.append(("damaged database, one token",
                  [s.redeem_binary, "--store", damaged, "shop", valid[30]], b"", 6, b"",
                  malformed))
    # A database locked by another writer for longer than the busy timeout.
    locked = os.path.join(s.work, "locked.sqlite")
    subprocess.run([s.redeem_binary, "--store", locked, "shop"], input=b"", env=s.env,
                   check=True, capture_output=True)
    holder = sqlite3.connect(locked, isolation_level=None)
    holder.execute("BEGIN EXCLUSIVE")
    holder.execute("INSERT INTO spent_tokens VALUES (0, x'00')")
    lock_msg = b"Could not record spent tokens: " + locked.encode() + b": database is locked\n"
    cases.append(("locked database, one token",
                  [s.redeem_binary, "--store", locked, "shop", valid[31]], b"", 6, b"", lock_msg))
    cases.append(("locked database, stream", [s.redeem_binary, "--store", locked, "shop"],
                  valid[32] + "\n", 1, LENGTH_LINE, lock_msg))

    outcomes = [None] * len(cases)

    def run(k):
        _, argv, stdin, *_ = cases[k]
        stdin = stdin.encode() if isinstance(stdin, str) else stdin
        outcomes[k] = subprocess.run(argv, input=stdin, capture_output=True, env=s.env,
                                     timeout=120)

    threads = [threading.Thread(target=run, args=(k,)) for k in range(len(cases))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    holder.execute("ROLLBACK")
    holder.close()
    failed = False
    for (name, _, _, status, out, err), r in zip(cases, outcomes):
        good = r.returncode == status and r.stdout == out and (
            r.stderr == err if err.endswith(b"\n") else err in r.stderr and
            r.stderr.count(b"\n") == 1)
        print(f"{'ok  ' if good else 'FAIL'} {name}")
        if not good:
            failed = True
            print(f"     status {r.returncode} stdout {r.stdout[:100]!r} stderr {r.stderr!r}")
    # After the lock is gone the same tokens redeem.
    again = subprocess.run([s.redeem_binary, "--store", locked, "shop", valid[31]],
                           capture_output=True, env=s.env)
    assert again.returncode == 0, again
    failed = check_full_disk(s, valid) or failed
    assert not failed


def check_full_disk(s, valid_few):
    """A store on a tiny file system: status 1 and a message once it is full,
    every 0 given recorded. Needs a private mount namespace."""
    if not shutil.which("unshare"):
        print("skip full disk: unshare is missing")
        return False
    tokens = s.tokens(4000, 5)
    disk = os.path.join(s.work, "disk")
    os.mkdir(disk)
    saved = os.path.join(s.work, "saved")
    os.mkdir(saved)
    with open(os.path.join(s.work, "full.in"), "w") as f:
        f.write("\n".join(tokens) + "\n")
    # On one CPU each chunk is committed alone, so some commits fit.
    pin = "taskset -c 0 " if shutil.which("taskset") else ""
    script = (f'mount -t tmpfs -o size=256k,mode=0700 tmpfs "{disk}" || exit 99; '
              f'{pin}"{s.redeem_binary}" --store "{disk}/spent.sqlite" shop '
              f'<"{s.work}/full.in" >"{s.work}/full.out" 2>"{s.work}/full.err"; '
              f'echo $? >"{s.work}/full.status"; cp "{disk}"/spent.sqlite* "{saved}"/')
    ran = subprocess.run(["unshare", "-m", "sh", "-c", script], env=s.env, capture_output=True)
    if ran.returncode == 99 or not os.path.exists(os.path.join(s.work, "full.status")):
        ran = subprocess.run(["unshare", "-rm", "sh", "-c", script], env=s.env,
                             capture_output=True)
    if ran.returncode == 99 or not os.path.exists(os.path.join(s.work, "full.status")):
        print(f"skip full disk: no private tmpfs here ({ran.stderr.decode().strip()})")
        return False
    status = open(os.path.join(s.work, "full.status")).read().strip()
    out = open(os.path.join(s.work, "full.out"), "rb").read()
    err = open(os.path.join(s.work, "full.err"), "rb").read()
    digits = out[len(LENGTH_LINE):].decode()
    db = sqlite3.connect(os.path.join(saved, "spent.sqlite"))
    spent = {bytes(r[0]) for r in db.execute("SELECT token_id FROM spent_tokens")}
    db.close()
    zeros = [t for t, d in zip(tokens, digits) if d == "0"]
    good = (status == "1" and out.startswith(LENGTH_LINE) and 0 < len(digits) < len(tokens)
            and set(digits) == {"0"} and err.startswith(b"Could not record spent tokens: ")
            and b"full" in err and err.count(b"\n") == 1
            and all(token_id(t) in spent for t in zeros))
    print(f"{'ok  ' if good else 'FAIL'} full disk: status {status} after {len(digits)} of "
          f"{len(tokens)} answers, {len(spent)} records")
    if not good:
        print(f"     stderr {err!r}")
    return not good


# The README's blocks that this check runs as written, by their first lines,
# with the engine each one is for (test_readme.py accepts exactly these as
# run here).
README = os.path.join(HERE, "..", "..", "README.md")
RETIRE_BLOCKS = {
    "for t in $(qtu list | tail -n +3 | sed 's/ (\\*)$//'); do": "sqlite",
    "# SQLite: the records of the key $pk dropped in one transaction.": "sqlite",
    "# PostgreSQL: psql reads the key $pk as a quoted variable.": "postgres",
}


def readme_block(first_line):
    """The text of the one ```sh block of the README that begins with first_line."""
    with open(README, encoding="utf-8") as file:
        text = file.read()
    found = [block for block in re.findall(r"^```sh\n(.*?)^```$", text, flags=re.M | re.S)
             if block.split("\n", 1)[0] == first_line]
    assert len(found) == 1, f"{len(found)} README blocks begin with {first_line!r}"
    return found[0]


def run_readme_block(s, first_line, cwd, **variables):
    """The block in bash with errexit and pipefail, qtu on PATH."""
    env = dict(s.env, PATH=os.path.dirname(s.qtu) + os.pathsep + s.env["PATH"], **variables)
    done = subprocess.run(["bash", "-euo", "pipefail", "-c", readme_block(first_line)],
                          cwd=cwd, env=env, capture_output=True, text=True)
    assert done.returncode == 0, f"README block {first_line!r}: {done}"
    return done.stdout


def check_retire(s):
    """The README's commands that list the keys and drop a retired key's
    records, run as written after shop got a new key: the old key's tokens
    redeem anew, another key's stay spent."""
    needed = "sqlite3" if s.engine == "sqlite" else "psql"
    if not shutil.which(needed):
        raise Skip(f"the {needed} command is not installed")
    targets = os.path.join(s.path, "targets")
    other = os.path.join(targets, "other.target")
    made = subprocess.run([s.qtu, "keygen", "other", "128/256", "6c" * 32], env=s.env,
                          capture_output=True)
    assert made.returncode == 0 and os.path.exists(other), made
    mine = s.tokens(3, 6)
    theirs = subprocess.run([s.make_tokens, other, "3", "6"], capture_output=True, text=True,
                            check=True).stdout.split()

    def redeem(target, tokens):
        r = subprocess.run([s.redeem_binary, "--store", s.store, target],
                           input=("\n".join(tokens) + "\n").encode(), capture_output=True,
                           env=s.env)
        assert r.returncode == 0, r
        return r.stdout[len(LENGTH_LINE):].decode()

    def public_key(path):
        with open(path, "rb") as f:
            return f.read()[38:134].hex()

    assert redeem("shop", mine) == "000" and redeem("other", theirs) == "000"
    # shop gets a new key; its old target is kept apart, no target of the path.
    old = os.path.join(s.work, "old.target")
    shutil.copyfile(s.target, old)
    made = subprocess.run([s.qtu, "keygen", "shop", "128/256", "7d" * 32], env=s.env,
                          capture_output=True)
    assert made.returncode == 0, made
    retired, kept, new = public_key(old), public_key(other), public_key(s.target)
    assert len({retired, kept, new}) == 3
    readme = os.path.join(s.work, "readme")
    os.makedirs(readme)
    if s.engine == "sqlite":
        listed = run_readme_block(s, next(iter(RETIRE_BLOCKS)), readme)
        with open(os.path.join(readme, "keys-in-use"), encoding="ascii") as f:
            in_use = f.read()
        assert in_use == "".join(k + "\n" for k in sorted([kept, new])), in_use
        assert sorted(listed.split()) == sorted([f"{retired}|3", f"{kept}|3"]), listed
    block = [line for line, engine in RETIRE_BLOCKS.items() if engine == s.engine][-1]
    run_readme_block(s, block, readme, pk=retired, store=s.store)
    shutil.copyfile(old, os.path.join(targets, "old.target"))
    assert s.spent_ids(old) == set(), "the retired key's records are still there"
    assert len(s.spent_ids(other)) == 3, "another key's records went too"
    assert redeem("other", theirs) == "555", "another key's tokens redeem anew"
    assert redeem("old", mine) == "000", "the retired key's tokens do not redeem anew"
    print("ok   the README's listing and retiring drop that key's records and no other")


CHECKS = {"retire": check_retire, "concurrency": check_concurrency, "crashes": check_crashes,
          "server_stopped": check_server_stopped, "failures": check_failures}


def main():
    if len(sys.argv) != 6 or sys.argv[4] not in CHECKS or sys.argv[5] not in ("sqlite",
                                                                              "postgres"):
        print(__doc__, file=sys.stderr)
        return 2
    qtu, redeem, make_tokens, check, engine = sys.argv[1:]
    work = tempfile.mkdtemp(prefix="qtu-redeem-stores-")
    s = None
    try:
        s = Setup(os.path.abspath(qtu), os.path.abspath(redeem), os.path.abspath(make_tokens),
                  engine, work)
        CHECKS[check](s)
    except Skip as why:
        print(f"skipped: {why}")
        return SKIP
    finally:
        if s is not None:
            s.close()
        shutil.rmtree(work, ignore_errors=True)
    print("1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
