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
  settings        the store's setting cannot split it or swap it: SQLite files
                  reached by two names, damaged, owned or writable by others, copied
                  without their -wal file, and a backup taken while redeemers run;
                  PostgreSQL per-user schemas and search_path, a held lock and a
                  stalled server, TCP without TLS, a lowered synchronous_commit
  keys            several keys per redeemer (--also) and retiring a key
  failover        (postgres) a primary with a synchronous standby: redeemers run
                  through a multi-host URI, the primary is killed (SIGKILL, every
                  process of it) at a random moment, the standby is promoted, and
                  every token that got a 0 is found spent there
  retire          the stores guide's commands that list the keys and drop the records
                  of a retired key, run as written
  merges          (postgres) concurrency and crashes again with merges of the recent
                  records after almost every chunk (QUILLMERE_SPENT_MERGE_RECORDS), so
                  that redeemers record beside merges and are killed during them
concurrency_merging, crashes_merging
                  (sqlite) concurrency and crashes with QUILLMERE_SPENT_MERGE_RECORDS
                  so small that nearly every transaction merges and the records
                  end in every level; then each level's count in the layout is
                  its table's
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
        self.env.pop("QUILLMERE_SPENT_MERGE_RECORDS", None)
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


def feed_and_kill(s, lines, delay, one_cpu, processes=None, pause=0.004):
    """A stream fed in bursts and killed after delay seconds (unless it ended
    before); the digits it gave."""
    process = subprocess.Popen(s.command(one_cpu=one_cpu), stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=s.env)
    if processes is not None:
        processes.append(process)
    out = bytearray()
    reader = threading.Thread(target=lambda: out.extend(process.stdout.read()))
    reader.start()

    def feed():
        try:
            for i in range(0, len(lines), 40):
                process.stdin.write(("\n".join(lines[i:i + 40]) + "\n").encode())
                process.stdin.flush()
                time.sleep(pause)
            process.stdin.close()
        except (BrokenPipeError, ValueError):
            pass

    feeder = threading.Thread(target=feed)
    feeder.start()
    try:
        process.wait(timeout=delay)
    except subprocess.TimeoutExpired:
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


def check_merges(s):
    """The checks of concurrency and crashes on a PostgreSQL store that merges
    its recent records after almost every chunk: redeemers record while
    another merges, and SIGKILL lands in merges."""
    s.env["QUILLMERE_SPENT_MERGE_RECORDS"] = "50"

    def parts():
        out = psql(s, "SELECT (SELECT count(*) FROM public.spent_recent) || ' ' || "
                      "(SELECT count(*) FROM public.spent_merged)").stdout.split()
        return int(out[0]), int(out[1])

    check_concurrency(s)
    recent, merged = parts()
    assert merged >= 1400 and recent + merged == 1500, (recent, merged)
    psql(s, "DROP SCHEMA public CASCADE; CREATE SCHEMA public")
    check_crashes(s)
    recent, merged = parts()
    assert merged > 0 and recent + merged == 2500, (recent, merged)
    print(f"ok   with merges: {merged} records merged, {recent} recent")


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
    # Found by the check that opening a store runs.
    malformed = b"the store is damaged (PRAGMA quick_check: "
    cases.append(("damaged database, one token",
                  [s.redeem_binary, "--store", damaged, "shop", valid[30]], b"", 6, b"",
                  malformed))
    # A database locked by another writer for longer than the busy timeout.
    locked = os.path.join(s.work, "locked.sqlite")
    subprocess.run([s.redeem_binary, "--store", locked, "shop"], input=b"", env=s.env,
                   check=True, capture_output=True)
    holder = sqlite3.connect(locked, isolation_level=None)
    holder.execute("BEGIN EXCLUSIVE")
    holder.execute("INSERT INTO spent_level0 VALUES (0, x'00')")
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


def read_digits(process, count):
    got = process.stdout.read(count)
    return got.decode()


class Held:
    """A stream redeemer that has answered its tokens and is kept running."""

    def __init__(self, s, argv, tokens):
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=s.env)
        self.process.stdin.write(("\n".join(tokens) + "\n").encode())
        self.process.stdin.flush()
        self.out = self.process.stdout.read(len(LENGTH_LINE) + len(tokens))

    def digits(self):
        return self.out[len(LENGTH_LINE):].decode()

    def end(self, kill=False):
        if kill:
            self.process.kill()
        else:
            self.process.stdin.close()
        self.process.wait(timeout=60)


def redeem_stream(s, store, tokens, target="shop", extra=(), timeout=120):
    return subprocess.run([s.redeem_binary, "--store", store, target, *extra],
                          input=("\n".join(tokens) + "\n").encode(), capture_output=True,
                          env=s.env, timeout=timeout)


def damage_a_leaf_of(path, table):
    """Points a cell of a leaf page of table where a lookup misses its rows."""
    db = sqlite3.connect(path)
    leaves = [r[0] for r in db.execute("SELECT pageno FROM dbstat WHERE name = ? AND "
                                       "pagetype = 'leaf' ORDER BY pageno", (table,))]
    db.close()
    assert len(leaves) >= 3, f"{table} is too small to damage"
    with open(path, "r+b") as f:
        data = bytearray(f.read())
        page_size = int.from_bytes(data[16:18], "big")
        base = (leaves[len(leaves) // 2] - 1) * page_size
        cells = int.from_bytes(data[base + 3:base + 5], "big")
        pointer = base + 8 + 2 * (cells // 2)
        data[pointer:pointer + 2] = (page_size - 20).to_bytes(2, "big")
        f.seek(0)
        f.write(data)


def damage_a_leaf(path):
    """Points a cell of a leaf page of the tokens' index (one that holds
    records) where a lookup misses its rows without any error: the damage
    PRAGMA quick_check finds."""
    with open(path, "r+b") as f:
        data = bytearray(f.read())
        page_size = int.from_bytes(data[16:18], "big")
        leaves = [p for p in range(1, len(data) // page_size) if data[p * page_size] == 0x0a
                  and int.from_bytes(data[p * page_size + 3:p * page_size + 5], "big") > 1]
        assert len(leaves) >= 3, "the store is too small to damage"
        base = leaves[2] * page_size
        cells = int.from_bytes(data[base + 3:base + 5], "big")
        pointer = base + 8 + 2 * (cells // 2)
        data[pointer:pointer + 2] = (page_size - 20).to_bytes(2, "big")
        f.seek(0)
        f.write(data)


def sqlite_settings(s):
    """(name, failure or None) for each SQLite setting fault."""
    results = []
    tokens = s.tokens(3000, 21)
    work = os.path.join(s.work, "settings")
    os.mkdir(work, 0o700)

    def refused(result, why):
        return (result.returncode == 1 and result.stdout == b"" and
                result.stderr.startswith(b"Could not open spent-token store: ") and
                why.encode() in result.stderr and result.stderr.count(b"\n") == 1)

    # 1. Two names of one file: a redeemer on each at once.
    store, second = os.path.join(work, "linked.sqlite"), os.path.join(work, "second.sqlite")
    first = Held(s, [s.redeem_binary, "--store", store, "shop"], tokens[:200])
    os.link(store, second)
    other = redeem_stream(s, second, tokens[:200])
    first.end()
    again = redeem_stream(s, store, tokens[:200])
    zeros = first.digits().count("0") + other.stdout[len(LENGTH_LINE):].count(b"0")
    fine = zeros <= 200 and refused(other, "more than one name") and refused(again,
                                                                               "more than one name")
    results.append(("a store reached by two hard-linked names",
                    None if fine else f"{zeros} zeros for 200 tokens; {other.stderr[:200]!r}"))

    # 3. A damaged page that hides records.
    store = os.path.join(work, "damaged.sqlite")
    filled = redeem_stream(s, store, tokens)
    assert filled.returncode == 0, filled
    damage_a_leaf(store)
    again = redeem_stream(s, store, tokens)
    zeros = again.stdout[len(LENGTH_LINE):].count(b"0")
    fine = zeros == 0 and refused(again, "the store is damaged (PRAGMA quick_check: ")
    results.append(("a damaged page that hides records",
                    None if fine else f"status {again.returncode}, {zeros} tokens got 0 again"))

    # 4. A damaged page of a larger level, found once its check comes due
    # (here made due at once by the layout's count of unchecked records, and
    # no merge that could write over the damaged page first, as merges do
    # when they come before the check: the damage then becomes lost records
    # that no check sees): the redeemer fails, and so does the next one.
    store = os.path.join(work, "damaged-level.sqlite")
    merging = dict(s.env, QUILLMERE_SPENT_MERGE_RECORDS="2")
    filled = subprocess.run([s.redeem_binary, "--store", store, "shop"], env=merging,
                            input=("\n".join(tokens[:1000]) + "\n").encode(),
                            capture_output=True, timeout=120)
    assert filled.returncode == 0, filled
    subprocess.run(["sqlite3", store, "PRAGMA wal_checkpoint(TRUNCATE)"], check=True,
                   capture_output=True)
    damage_a_leaf_of(store, "spent_level2")
    subprocess.run(["sqlite3", store, "UPDATE spent_layout SET unchecked = records WHERE level = 2"],
                   check=True, capture_output=True)
    no_merges = dict(s.env, QUILLMERE_SPENT_MERGE_RECORDS="1000000")
    found = []
    for start in (1000, 2000):
        more = subprocess.run([s.redeem_binary, "--store", store, "shop"], env=no_merges,
                              input=("\n".join(tokens[start:start + 1000]) + "\n").encode(),
                              capture_output=True, timeout=120)
        found.append(more.returncode == 1 and more.stderr.count(b"\n") == 1 and
                     (b"the store is damaged (PRAGMA quick_check: " in more.stderr or
                      b"database disk image is malformed" in more.stderr))
    results.append(("a damaged page of a merged level, found by its check",
                    None if all(found) else f"{found}: {more.returncode} {more.stderr!r}"))

    # 6. Owned or writable by others, or in a directory others may write.
    for name, change, why in [
            ("writable by its group", lambda p: os.chmod(p, 0o620), "writable by group or others"),
            ("writable by others", lambda p: os.chmod(p, 0o602), "writable by group or others"),
            ("in a directory others may write", lambda p: os.chmod(os.path.dirname(p), 0o1777),
             "its directory is writable by others"),
            ("owned by another user", lambda p: os.chown(p, 65534, -1), "owned by another user")]:
        if name == "owned by another user" and os.geteuid() != 0:
            print("skip a store owned by another user: not run as root")
            continue
        directory = os.path.join(work, name.replace(" ", "-"))
        os.mkdir(directory, 0o700)
        store = os.path.join(directory, "spent.sqlite")
        assert redeem_stream(s, store, tokens[:10]).returncode == 0
        change(store)
        again = redeem_stream(s, store, tokens[:10])
        zeros = again.stdout[len(LENGTH_LINE):].count(b"0")
        results.append((f"a store {name}", None if zeros == 0 and refused(again, why) else
                        f"status {again.returncode}, {zeros} zeros, {again.stderr[:200]!r}"))

    # 8. A copy taken while a redeemer ran, without its -wal file, as a
    # store of the earlier code had it (the tables only in the WAL).
    store = os.path.join(work, "copied.sqlite")
    made = sqlite3.connect(store)
    made.execute("PRAGMA journal_mode=WAL")
    made.close()
    os.chmod(store, 0o600)
    again = redeem_stream(s, store, tokens[:10])
    zeros = again.stdout[len(LENGTH_LINE):].count(b"0")
    results.append(("a copy without its -wal file", None if zeros == 0 and refused(
        again, "holds no spent-token tables") else f"status {again.returncode}, {zeros} zeros"))

    # The documented backup, taken while redeemers run, holds every token
    # answered 0 before it began, passes the check and serves as the store.
    store = os.path.join(work, "live.sqlite")
    backup = os.path.join(work, "backup.sqlite")
    before = Held(s, [s.redeem_binary, "--store", store, "shop"], tokens[:1000])
    during = subprocess.Popen([s.redeem_binary, "--store", store, "shop"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=s.env)
    feeder = threading.Thread(target=lambda: during.communicate(
        ("\n".join(tokens[1000:]) + "\n").encode(), timeout=120))
    feeder.start()
    copied = subprocess.run(["sqlite3", store, f"VACUUM INTO '{backup}'"], capture_output=True)
    checked = subprocess.run(["sqlite3", backup, "PRAGMA quick_check"], capture_output=True)
    feeder.join()
    before.end()
    restored = redeem_stream(s, backup, tokens[:1000])
    fine = (before.digits() == "0" * 1000 and copied.returncode == 0 and
            checked.stdout == b"ok\n" and restored.returncode == 0 and
            restored.stdout == LENGTH_LINE + b"5" * 1000)
    results.append(("a backup with VACUUM INTO while redeemers run",
                    None if fine else f"{copied.stderr!r} {checked.stdout!r} "
                                      f"{restored.stdout[:60]!r} {restored.stderr!r}"))
    return results


def psql(s, sql, uri=None, check=True):
    done = subprocess.run(["psql", "-X", "-At", "-v", "ON_ERROR_STOP=1", uri or s.store],
                          input=sql, capture_output=True, text=True, env=s.env)
    assert not check or done.returncode == 0, done.stderr
    return done


def with_query(uri, *parameters):
    return uri + ("&" if "?" in uri else "?") + "&".join(parameters)


def user_uri(uri, user):
    return uri.replace("postgresql://qtu@", f"postgresql://{user}@", 1)


def server_processes(directory):
    """The process ids of the server whose data directory is directory/data."""
    with open(os.path.join(directory, "data", "postmaster.pid")) as f:
        postmaster = int(f.readline())
    found = [postmaster]
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == postmaster:
                        found.append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    return found


def postgres_settings(s):
    results = []
    if not shutil.which("psql"):
        raise Skip("the psql command is not installed")
    tokens = s.tokens(400, 22)

    def zeros(result):
        return result.stdout[len(LENGTH_LINE):].count(b"0")

    # 2. Per-user schemas, as PostgreSQL recommends them, and search_path
    # set to the session's temporary schema.
    psql(s, "CREATE ROLE r1 LOGIN; CREATE ROLE r2 LOGIN; "
            "CREATE SCHEMA AUTHORIZATION r1; CREATE SCHEMA AUTHORIZATION r2; "
            "GRANT CREATE ON SCHEMA public TO r1; "
            "ALTER DEFAULT PRIVILEGES FOR ROLE r1 GRANT SELECT, INSERT ON TABLES TO r2")
    one = redeem_stream(s, user_uri(s.store, "r1"), tokens[:100])
    two = redeem_stream(s, user_uri(s.store, "r2"), tokens[:100])
    count = zeros(one) + zeros(two)
    results.append(("per-user schemas", None if count == 100 and one.returncode == 0 and
                    two.returncode == 0 else f"{count} zeros for 100 tokens {two.stderr!r}"))
    temp = with_query(s.store, "options=-csearch_path%3Dpg_temp")
    three = redeem_stream(s, temp, tokens[:100])
    four = redeem_stream(s, temp, tokens[100:200])
    five = redeem_stream(s, s.store, tokens[100:200])
    count = zeros(three) + zeros(four) + zeros(five)
    results.append(("search_path=pg_temp", None if count == 100 else
                    f"{count} zeros for 200 tokens of which 100 were new {three.stderr!r}"))

    # 4. A held table lock, and a server that stops answering.
    locker = subprocess.Popen(["psql", "-X", "-q", "-At", s.store], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True, env=s.env)
    locker.stdin.write("BEGIN; LOCK TABLE public.spent_tokens IN ACCESS EXCLUSIVE MODE; "
                       "SELECT 'locked';\n")
    locker.stdin.flush()
    assert locker.stdout.readline().strip() == "locked"
    started = time.monotonic()
    try:
        # The default lock_timeout, 10 s.
        waited = subprocess.run([s.redeem_binary, "--store", s.store, "shop", tokens[200]],
                                capture_output=True, env=s.env, timeout=30)
        fine = (waited.returncode == 6 and waited.stdout == b"" and
                waited.stderr.startswith(b"Could not ") and waited.stderr.count(b"\n") == 1 and
                b"lock timeout" in waited.stderr)
        result = None if fine else f"{waited}"
    except subprocess.TimeoutExpired:
        result = "no answer within 30 s"
    locker.stdin.write("ROLLBACK;\n")
    locker.stdin.close()
    locker.wait(timeout=30)
    results.append(("a held table lock", result))
    process = subprocess.Popen([s.redeem_binary, "--store",
                                with_query(s.store, "statement_timeout=1000"), "shop"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=s.env)
    process.stdin.write((tokens[201] + "\n").encode())
    process.stdin.flush()
    first = process.stdout.read(len(LENGTH_LINE) + 1)
    stopped = server_processes(s.server)
    for pid in stopped:
        os.kill(pid, signal.SIGSTOP)
    try:
        out, err = process.communicate((tokens[202] + "\n").encode(), timeout=30)
        fine = (first == LENGTH_LINE + b"0" and out == b"" and process.returncode == 1 and
                err == b"Could not record spent tokens: PostgreSQL: the server did not answer "
                       b"within 6000 ms\n")
        result = None if fine else f"{first!r} {out!r} {err!r} {process.returncode}"
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        result = "no answer within 30 s"
    finally:
        for pid in stopped:
            os.kill(pid, signal.SIGCONT)
    results.append(("a stalled server", result))

    # 7. TCP to a server named as another machine (reached on loopback
    # through hostaddr), and a lowered synchronous_commit.
    started = subprocess.run([PG_SERVER, "start", "tcp"], capture_output=True, text=True)
    assert started.returncode == 0, started.stderr
    tcp_server, tcp_uri = started.stdout.split()
    try:
        port = tcp_uri.rsplit(":", 1)[1].split("/")[0]
        named = f"postgresql://qtu@db.example:{port}/postgres?hostaddr=127.0.0.1"
        plain = redeem_stream(s, named, tokens[300:310])
        fine = (plain.returncode == 1 and zeros(plain) == 0 and
                plain.stderr.startswith(b"Could not open spent-token store: PostgreSQL: ") and
                b"SSL" in plain.stderr)
        results.append(("TCP beyond this machine needs TLS", None if fine else f"{plain}"))
        told = redeem_stream(s, named + "&sslmode=disable", tokens[300:310])
        fine = (told.returncode == 0 and zeros(told) == 10 and told.stderr ==
                b"Warning: the spent-token store is reached over the network with "
                b"sslmode=disable: anyone on the path could answer for its server.\n")
        results.append(("an explicit sslmode=disable is warned of", None if fine else f"{told}"))
    finally:
        subprocess.run([PG_SERVER, "stop", tcp_server])
    # A schema of the store's own choosing holds a store apart.
    psql(s, "CREATE SCHEMA other")
    apart = redeem_stream(s, with_query(s.store, "schema=other"), tokens[:10])
    rows = psql(s, "SELECT count(*) FROM other.spent_tokens", check=False).stdout.strip()
    results.append(("schema=other holds a store apart", None if zeros(apart) == 10 and
                    rows == "10" else f"{apart.stderr!r} {rows!r}"))
    # Last, as its trigger stays: a session whose synchronous_commit is
    # below on cannot insert.
    psql(s, "CREATE FUNCTION public.durable() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
            "IF current_setting('synchronous_commit') NOT IN ('on', 'remote_apply') THEN "
            "RAISE EXCEPTION 'synchronous_commit is %', current_setting('synchronous_commit'); "
            "END IF; RETURN NEW; END $$; "
            "CREATE TRIGGER durable BEFORE INSERT ON public.spent_recent "
            "FOR EACH ROW EXECUTE FUNCTION public.durable()")
    for n, level in enumerate(("local", "remote_write", "off")):
        uri = with_query(s.store, f"options=-csynchronous_commit%3D{level}")
        done = redeem_stream(s, uri, tokens[320 + 10 * n:330 + 10 * n])
        results.append((f"synchronous_commit={level} is raised to on",
                        None if done.returncode == 0 and zeros(done) == 10 else
                        f"{done.stderr!r}"))
    return results


def check_keys(s):
    """Several keys per redeemer, then the rotation of one of them."""
    other = os.path.join(s.path, "targets", "other.target")
    made = subprocess.run([s.qtu, "keygen", "other", "128/256", "6c" * 32], env=s.env,
                          capture_output=True)
    assert made.returncode == 0, made

    def of(target, count, seed):
        return subprocess.run([s.make_tokens, target, str(count), str(seed)], capture_output=True,
                              text=True, check=True).stdout.split()

    def digits(result, lines):
        assert result.returncode == 0 and result.stderr == b"", result.stderr
        return stream_digits(result, lines)

    both = ["--also", "other"]
    # The same seeds: the same Token IDs under two keys, two tokens each.
    mine, theirs = of(s.target, 600, 31), of(other, 600, 31)
    assert [token_id(t) for t in mine] == [token_id(t) for t in theirs]
    assert digits(redeem_stream(s, s.store, mine, extra=both), mine) == "0" * 600
    assert digits(redeem_stream(s, s.store, theirs, extra=both), theirs) == "0" * 600
    assert s.spent_ids() == s.spent_ids(other) == {token_id(t) for t in mine}
    print("ok   tokens of either key alone, the same Token IDs under two keys two tokens each")

    rng = random.Random(5)
    fresh = of(s.target, 700, 32) + of(other, 700, 33)
    bad = invalid(fresh[:50])
    rng.shuffle(fresh)
    lines = fresh + bad
    rng.shuffle(lines)
    got = digits(redeem_stream(s, s.store, lines, extra=both), lines)
    want = "".join("1" if t in bad else "0" for t in lines)
    assert got == want, "a mixed stream"
    again = mine + theirs + fresh
    rng.shuffle(again)
    assert digits(redeem_stream(s, s.store, again, extra=["--also", "other"]), again) == \
        "5" * len(again)
    print("ok   a stream of both keys mixed at random, and each of its tokens spent afterwards")

    # Two redeemers at once with the keys in different orders.
    shared = of(s.target, 800, 34) + of(other, 800, 35)
    orders = [(["shop", "--also", "other"], shared[:]), (["other", "--also", "shop"], shared[:])]
    for _, tokens in orders:
        rng.shuffle(tokens)
    results = [None, None]

    def run(k):
        words, tokens = orders[k]
        results[k] = subprocess.run([s.redeem_binary, "--store", s.store, *words],
                                    input=("\n".join(tokens) + "\n").encode(),
                                    capture_output=True, env=s.env, timeout=300)

    threads = [threading.Thread(target=run, args=(k,)) for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    zeros = {t: 0 for t in shared}
    for (_, tokens), result in zip(orders, results):
        for line, digit in zip(tokens, digits(result, tokens)):
            assert digit in "05", digit
            zeros[line] += digit == "0"
    assert set(zeros.values()) == {1}, "a token got no 0 or two"
    print("ok   two redeemers at once, keys in different orders: every token one 0")

    # other gets a new key; the old one is retired from the store.
    old = os.path.join(s.work, "old.target")
    shutil.copyfile(other, old)
    with open(old, "rb") as f:
        old_key = f.read()[38:134].hex()
    made = subprocess.run([s.qtu, "keygen", "other", "128/256", "7e" * 32], env=s.env,
                          capture_output=True)
    assert made.returncode == 0, made
    listed = subprocess.run([s.redeem_binary, "--store", s.store, "--keys"],
                            capture_output=True, env=s.env, text=True)
    assert listed.returncode == 0 and f"{old_key} 2100\n" in listed.stdout, listed
    retired = subprocess.run([s.redeem_binary, "--store", s.store, "--retire", old_key],
                             capture_output=True, env=s.env, text=True)
    assert (retired.returncode, retired.stdout) == (
        0, "Retired the key: 2100 spent-token records removed.\n"), retired
    assert s.spent_ids(old) == set() and len(s.spent_ids()) == 2100
    refused = redeem_stream(s, s.store, theirs, extra=both)
    assert digits(refused, theirs) == "1" * 600, "a token of the retired key was accepted"
    assert digits(redeem_stream(s, s.store, mine, extra=both), mine) == "5" * 600
    print("ok   the old key retired: its records gone, its tokens refused by the redeemer "
          "that no longer holds it, the other key's records kept")


def check_failover(s):
    if s.engine != "postgres":
        raise Skip("the failover test is for PostgreSQL")
    started = subprocess.run([PG_SERVER, "standby", s.server], capture_output=True, text=True)
    assert started.returncode == 0, started.stderr
    standby, standby_uri = started.stdout.split()
    try:
        primary_dir = s.server
        uri = (f"postgresql://qtu@/postgres?host={primary_dir},{standby}&port=5432,5432"
               "&target_session_attrs=read-write")
        s.store = uri
        valid = s.tokens(3000, 41)
        rng = random.Random()
        seed = rng.randrange(1 << 30)
        rng.seed(seed)
        zeros = {t: 0 for t in valid}
        runs = []
        for k in range(3):
            lines = valid[:]
            rng.shuffle(lines)
            runs.append((lines, k == 1))
        got = [None] * len(runs)
        processes = []  # each ends by itself once its server is gone

        def go(k):
            got[k] = feed_and_kill(s, runs[k][0], 600, runs[k][1], processes, pause=0.03)

        threads = [threading.Thread(target=go, args=(k,)) for k in range(len(runs))]
        for t in threads:
            t.start()
        delay = rng.uniform(0.2, 1.5)
        time.sleep(delay)
        for pid in server_processes(primary_dir):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for t in threads:
            t.join()
        promoted = subprocess.run([PG_SERVER, "promote", standby], capture_output=True, text=True)
        assert promoted.returncode == 0, promoted.stderr
        s.store = standby_uri
        spent = s.spent_ids()
        for lines, digits in zip([r[0] for r in runs], got):
            for line, digit in zip(lines, digits):
                assert digit in "05", f"digit {digit!r} for a valid token"
                if digit == "0":
                    zeros[line] += 1
                    assert token_id(line) in spent, f"{line} got a 0 and is not on the standby"
        answered = sum(zeros.values())
        # The redeemers pointed at the promoted standby through the same URI.
        s.store = uri
        final = subprocess.run(s.command(), input=("\n".join(valid) + "\n").encode(),
                               capture_output=True, env=s.env, timeout=300)
        assert final.returncode == 0, final.stderr
        for line, digit in zip(valid, stream_digits(final, valid)):
            zeros[line] += digit == "0"
        assert max(zeros.values()) == 1, "a token got two 0s"
        assert s.spent_ids() == {token_id(t) for t in valid}
        # A commit under way when the primary died may have reached the
        # standby without its 0 being given: that token answers 5 since.
        unanswered = sum(1 for n in zeros.values() if n == 0)
        print(f"ok   primary killed after {delay:.2f} s (seed {seed}) with {answered} tokens "
              f"answered 0: every one of them spent on the promoted standby, no token two 0s; "
              f"{unanswered} recorded without their 0 delivered")
    finally:
        subprocess.run([PG_SERVER, "stop", standby])


def check_settings(s):
    results = sqlite_settings(s) if s.engine == "sqlite" else postgres_settings(s)
    for name, failure in results:
        print(f"{'ok  ' if failure is None else 'FAIL'} {name}")
        if failure is not None:
            print(f"     {failure}")
    assert all(failure is None for _, failure in results)


# The blocks of the stores guide that this check runs as written, by their
# first lines, with the engine each one is for (test_readme.py accepts
# exactly these as run here).
GUIDE = os.path.join(HERE, "..", "..", "doc", "stores.md")
RETIRE_BLOCKS = {
    "# Rotation: verifiers accept the old key beside the new one.": "both",
    "# Once no token of the old key is left: its records go.": "both",
    "# A consistent copy of an SQLite store while redeemers run, and its check.": "sqlite",
}


def readme_block(first_line):
    """The text of the one ```sh block of the guide that begins with first_line."""
    with open(GUIDE, encoding="utf-8") as file:
        text = file.read()
    found = [block for block in re.findall(r"^```sh\n(.*?)^```$", text, flags=re.M | re.S)
             if block.split("\n", 1)[0] == first_line]
    assert len(found) == 1, f"{len(found)} blocks of doc/stores.md begin with {first_line!r}"
    return found[0]


def run_readme_block(s, first_line, cwd, **variables):
    """The block in bash with errexit and pipefail, qtu and qtu-redeem on PATH."""
    path = os.pathsep.join([os.path.dirname(s.qtu), os.path.dirname(s.redeem_binary),
                            s.env["PATH"]])
    env = dict(s.env, PATH=path, **variables)
    done = subprocess.run(["bash", "-euo", "pipefail", "-c", readme_block(first_line)],
                          cwd=cwd, env=env, capture_output=True, text=True)
    assert done.returncode == 0, f"guide block {first_line!r}: {done}"
    return done.stdout


def check_retire(s):
    """The stores guide's rotation, retirement and backup, run as written: the
    old key accepted beside the new one, then its records dropped: its tokens
    are refused by the redeemer that no longer holds it and redeem anew
    under one that does, another key's stay spent."""
    needed = "sqlite3" if s.engine == "sqlite" else "psql"
    if not shutil.which(needed):
        raise Skip(f"the {needed} command is not installed")
    blocks = iter(RETIRE_BLOCKS)
    rotation, retirement, backup = next(blocks), next(blocks), next(blocks)
    targets = os.path.join(s.path, "targets")
    other = os.path.join(targets, "other.target")
    made = subprocess.run([s.qtu, "keygen", "other", "128/256", "6c" * 32], env=s.env,
                          capture_output=True)
    assert made.returncode == 0 and os.path.exists(other), made
    mine = s.tokens(3, 6)
    theirs = subprocess.run([s.make_tokens, other, "3", "6"], capture_output=True, text=True,
                            check=True).stdout.split()

    def redeem(words, tokens):
        r = subprocess.run([s.redeem_binary, "--store", s.store, *words],
                           input=("\n".join(tokens) + "\n").encode(), capture_output=True,
                           env=s.env)
        assert r.returncode == 0, r
        return r.stdout[len(LENGTH_LINE):].decode()

    def public_key(path):
        with open(path, "rb") as f:
            return f.read()[38:134].hex()

    assert redeem(["other"], theirs) == "000"
    old = os.path.join(s.work, "old.target")
    shutil.copyfile(s.target, old)
    readme = os.path.join(s.work, "readme")
    os.makedirs(readme)
    with open(os.path.join(readme, "tokens"), "w") as f:
        f.write("\n".join(mine) + "\n")
    said = run_readme_block(s, rotation, readme, store=s.store, new_ikm="7d" * 32)
    assert said.endswith("Target token length 88\n000"), said
    assert public_key(s.target) != public_key(old), "shop has no new key"
    assert redeem(["shop", "--also", "shop-old"], mine) == "555"
    said = run_readme_block(s, retirement, readme, store=s.store)
    listed = sorted([f"{public_key(old)} 3", f"{public_key(other)} 3"])
    assert said == "\n".join(listed) + "\nRetired the key: 3 spent-token records removed.\n", said
    assert s.spent_ids(old) == set(), "the retired key's records are still there"
    assert len(s.spent_ids(other)) == 3, "another key's records went too"
    assert redeem(["other"], theirs) == "555", "another key's tokens redeem anew"
    assert redeem(["shop"], mine) == "111", "a token of the retired key was accepted"
    shutil.copyfile(old, os.path.join(targets, "old.target"))
    assert redeem(["shop", "--also", "old"], mine) == "000", "the retired records stayed"
    if s.engine == "sqlite":
        copy = os.path.join(s.work, "backup.sqlite")
        said = run_readme_block(s, backup, readme, store=s.store, backup=copy)
        assert said == "ok\n", said
        s.store = copy
        assert len(s.spent_ids(other)) == 3 and redeem(["other"], theirs) == "555"
    print("ok   the guide's rotation and retirement, run as written, drop that key's records "
          "and no other" + (", and its backup holds them all" if s.engine == "sqlite" else ""))


CHECKS = {"failover": check_failover, "keys": check_keys, "settings": check_settings,
          "retire": check_retire, "concurrency": check_concurrency, "crashes": check_crashes,
          "server_stopped": check_server_stopped, "failures": check_failures,
          "merges": check_merges}


MERGE_RECORDS = "2"  # level shares of 2 and 128 records
LEVELS = 3


def check_levels(s):
    """The levels above level 0 hold records; the layout's counts are the
    tables' own."""
    db = sqlite3.connect(s.store)
    rows = [db.execute(f"SELECT count(*) FROM spent_level{n}").fetchone()[0]
            for n in range(LEVELS)]
    counted = [r[0] for r in db.execute("SELECT records FROM spent_layout ORDER BY level")]
    assert db.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
    db.close()
    assert counted == rows, f"layout counts {counted}, tables hold {rows}"
    assert all(n > 0 for n in rows[1:]), f"levels hold {rows}"
    print(f"ok   records by level {rows}, as the layout counts them")


def merging(check):
    def run(s):
        if s.engine != "sqlite":
            raise Skip("the levels are SQLite's")
        s.env["QUILLMERE_SPENT_MERGE_RECORDS"] = MERGE_RECORDS
        check(s)
        check_levels(s)
    return run


CHECKS["concurrency_merging"] = merging(check_concurrency)
CHECKS["crashes_merging"] = merging(check_crashes)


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
