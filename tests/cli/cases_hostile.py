"""Hostile input: lines of every wrong length in the streams, things that are
not regular files in a target's place, names as long as a file name can be,
symbolic links in the targets directory and files left behind by a write that
was killed. Target t is the known key at 128/256.
"""

import fcntl
import os
import subprocess

from cases_checking import FIRST_LINE, LENGTH_88, TOKEN, inspect_lines
from cases_faults import (BLINDED, CODE, FACTOR, ID, INVALID_REQUEST, KEYGEN_T, NO_SECRET_KEY,
                          SHOWN, STARTED)
from cases_targets import (HEADING, IKM, NO_TARGET, OPEN_FAILED, PK_LINE, UNKNOWN_INPUT, ZERO_SK,
                           damaged, record, stripped_msg)

CASES = []

# --- One answer per line. A line without exactly L characters before its
# newline is answered once, and what follows its first L characters is never
# taken for a line of its own: the next line is answered as itself.
MB10 = 10 << 20
for what, line in [
    ("L + 1 characters", lambda valid: "x" * (len(valid) + 1)),
    ("2L + 1 characters ending in a valid one", lambda valid: "x" * (len(valid) + 1) + valid),
    ("L junk characters and then a valid line", lambda valid: "x" * len(valid) + valid),
    ("10 MB ending in a valid one", lambda valid: "x" * MB10 + valid),
    ("L - 1 characters", lambda valid: valid[:-1]),
]:
    CASES += [
        {"name": f"bverify answers a line of {what} once", "setup": [KEYGEN_T],
         "args": ["bverify", "t"], "stdin": line(TOKEN) + "\n" + TOKEN + "\n",
         "stdout": FIRST_LINE + "20", "stderr": LENGTH_88},
        {"name": f"bsign answers a line of {what} once", "setup": [KEYGEN_T],
         "args": ["bsign", "t"], "stdin": line(CODE) + "\n" + CODE + "\n",
         "stdout": BLINDED + "\n", "stderr": STARTED + INVALID_REQUEST},
    ]
CASES += [
    # A last line without a newline is one line, however long it is.
    {"name": "bverify answers an overlong last line without newline once",
     "setup": [KEYGEN_T], "args": ["bverify", "t"], "stdin": TOKEN + "\n" + "x" * 89 + TOKEN,
     "stdout": FIRST_LINE + "02", "stderr": LENGTH_88},
    {"name": "bverify answers a last line of 10 MB without newline once",
     "setup": [KEYGEN_T], "args": ["bverify", "t"], "stdin": TOKEN + "\n" + "x" * MB10,
     "stdout": FIRST_LINE + "02", "stderr": LENGTH_88},
    {"name": "bsign answers an overlong last line without newline once", "setup": [KEYGEN_T],
     "args": ["bsign", "t"], "stdin": CODE + "\n" + "x" * 65 + CODE,
     "stdout": BLINDED + "\n", "stderr": STARTED + INVALID_REQUEST},
    # Digit k answers line k for a run of mixed lines.
    {"name": "bverify digits pair with lines through overlong ones", "setup": [KEYGEN_T],
     "args": ["bverify", "t"],
     "stdin": "\n".join([TOKEN, "x" * 177, TOKEN, "x" * 89 + TOKEN, "", TOKEN]) + "\n",
     "stdout": FIRST_LINE + "020220", "stderr": LENGTH_88 * 3},
    # ireq keeps its single read: the rest of a long line is not looked at.
    {"name": "ireq refuses an overlong signature line", "setup": [KEYGEN_T],
     "args": ["ireq", "t", ID, FACTOR], "stdin": "x" + BLINDED + "\n",
     "stdout": SHOWN + "Invalid signature length\n", "status": 1},
]


# --- Things that are not regular files in a target's place: read without
# blocking, and refused as a damaged target.
def fifo(ctx):
    os.mkfifo(os.path.join(ctx.path, "targets", "x.target"))


def directory(ctx):
    os.mkdir(os.path.join(ctx.path, "targets", "x.target"))


def device(ctx):
    os.symlink("/dev/zero", os.path.join(ctx.path, "targets", "x.target"))


# A file that is there but cannot be opened at all.
def link_loop(ctx):
    os.symlink("x.target", os.path.join(ctx.path, "targets", "x.target"))


DAMAGED = damaged("x")
for what, setup in [("a FIFO", fifo), ("a directory", directory), ("a device", device),
                    ("a link to itself", link_loop)]:
    for args, stdin, out, err, status in [
        (["list"], "", HEADING + "x\n", DAMAGED, 0),
        (["list", "verbose"], "",
         HEADING + "x (Path: @PATH@/targets/x.target, Token Format Specifier: 0/0)\n",
         DAMAGED, 0),
        (["info", "x"], "", NO_TARGET, DAMAGED, 1),
        (["strip", "x", "y"], "", UNKNOWN_INPUT, DAMAGED, 1),
        (["ireq", "x", ID, FACTOR], BLINDED + "\n", "Invalid target x\n", DAMAGED, 1),
        (["sign", "x", CODE], "", NO_SECRET_KEY, DAMAGED, 1),
        (["bsign", "x"], CODE + "\n", NO_SECRET_KEY, DAMAGED, 1),
        (["verify", "x", TOKEN], "", "Invalid target x\n", DAMAGED, 255),
        (["inspect", "x", TOKEN], "", "Invalid target x\n", DAMAGED, 255),
        (["bverify", "x"], TOKEN + "\n", "", DAMAGED + "Invalid target x\n", 255),
    ]:
        CASES.append({"name": f"{' '.join(args[:2])} with {what} in the target's place",
                      "setup": [setup], "args": args, "stdin": stdin, "stdout": out,
                      "stderr": err, "status": status})


# --- Names as long as a file name may be: 248 bytes and ".target" make 255.
def is_record(rel, want):
    def check(ctx, result):
        got = ctx.read(rel)
        assert got == want, f"{rel[:20]}...: {got.hex()}"
        left = [n for n in os.listdir(os.path.join(ctx.path, "targets"))
                if not n.endswith(".target")]
        assert not left, f"stray files: {left}"
    return check


for length in (242, 248):
    name, copy = "a" * length, "b" * length
    CASES += [
        {"name": f"keygen of a {length}-byte name", "args": ["keygen", name, "128/256", IKM],
         "stdout": PK_LINE, "check": is_record(f"targets/{name}.target", record())},
        {"name": f"strip between {length}-byte names",
         "setup": [("qtu", ["keygen", name, "128/256", IKM])], "args": ["strip", name, copy],
         "stdout": stripped_msg(copy, name),
         "check": is_record(f"targets/{copy}.target", record(has=0, sk=ZERO_SK))},
        {"name": f"strip of a {length}-byte name in place",
         "setup": [("qtu", ["keygen", name, "128/256", IKM])], "args": ["strip", name, name],
         "stdout": stripped_msg(name, name),
         "check": is_record(f"targets/{name}.target", record(has=0, sk=ZERO_SK))},
    ]


def nothing_written(ctx, result):
    left = os.listdir(os.path.join(ctx.path, "targets"))
    assert not left, f"targets holds {left}"


CASES += [
    {"name": "keygen of a name one byte too long for a file name",
     "args": ["keygen", "a" * 249, "128/256", IKM], "stdout": PK_LINE + OPEN_FAILED,
     "status": 1, "check": nothing_written},
]


# --- Symbolic links: keygen and strip replace a link with a file of their
# own and never write through it, so the file it pointed to keeps what it
# held (for strip in place: the secret key).
def planted_link(ctx):
    with open(os.path.join(ctx.tmp, "elsewhere"), "wb") as f:
        f.write(record(id_bits=64, hash_bits=128))
    os.symlink(os.path.join(ctx.tmp, "elsewhere"),
               os.path.join(ctx.path, "targets", "real.target"))


def link_replaced(want):
    def check(ctx, result):
        path = os.path.join(ctx.path, "targets", "real.target")
        assert not os.path.islink(path), "the link was kept and written through"
        with open(path, "rb") as f:
            assert f.read() == want, "real.target"
        with open(os.path.join(ctx.tmp, "elsewhere"), "rb") as f:
            assert f.read() == record(id_bits=64, hash_bits=128), "the link's file changed"
    return check


def dangling_link(ctx):
    os.symlink(os.path.join(ctx.tmp, "nothing"), os.path.join(ctx.path, "targets", "real.target"))


def dangling_link_replaced(ctx, result):
    assert not os.path.lexists(os.path.join(ctx.tmp, "nothing")), "written through the link"
    assert not os.path.islink(os.path.join(ctx.path, "targets", "real.target")), "link kept"
    assert ctx.read("targets/real.target") == record(), "real.target"


CASES += [
    {"name": "strip in place on a linked target leaves the linked file's secret key",
     "setup": [planted_link], "args": ["strip", "real", "real"],
     "stdout": stripped_msg("real", "real"),
     "check": link_replaced(record(has=0, sk=ZERO_SK, id_bits=64, hash_bits=128))},
    {"name": "keygen onto a linked target replaces the link",
     "setup": [planted_link], "args": ["keygen", "real", "128/256", IKM], "stdout": PK_LINE,
     "check": link_replaced(record())},
    {"name": "keygen onto a dangling link replaces the link",
     "setup": [dangling_link], "args": ["keygen", "real", "128/256", IKM], "stdout": PK_LINE,
     "check": dangling_link_replaced},
]


# --- What a killed write left behind: a regular file under a hidden name of
# the exact form ".qtu-<pid>-<n>" whose lock nobody holds. The next write
# removes it whatever process number it names (a number means nothing in
# another pid namespace or on another host); a file whose lock a writer
# holds stays, and so does every other name, targets whose names only begin
# like a leftover among them.
def dead_pid():
    child = subprocess.Popen(["true"])
    child.wait()
    return child.pid


def leftovers(ctx):
    targets = os.path.join(ctx.path, "targets")
    dead, live = dead_pid(), os.getpid()
    removed = [f".qtu-{dead}-0", f".qtu-{live}-0", f".qtu-{live}-999"]
    kept = [f".qtu-{dead}-shop", f".qtu-{dead}-0.target", f".qtu-{dead}-0x", f".qtu-{dead}-",
            f".qtu--0", ".qtu-notapid", f".qtu-0{dead}-0", f".qtu-{dead}-01",
            f".qtu-{dead}-1000", ".qtu-0-0", ".qtu-2147483648-0", f".qtu-{dead}-0-0"]
    locked = f".qtu-{live}-1"
    for name in removed + kept + [locked, "elsewhere"]:
        with open(os.path.join(targets, name), "wb") as f:
            f.write(record())
    # Of the exact form but no regular file: a directory and a link.
    os.mkdir(os.path.join(targets, f".qtu-{dead}-2"))
    os.symlink("elsewhere", os.path.join(targets, f".qtu-{dead}-3"))
    # The lock of a writer that still runs, here held by this process.
    fd = os.open(os.path.join(targets, locked), os.O_RDONLY)
    fcntl.flock(fd, fcntl.LOCK_EX)
    ctx.values["lock"] = fd
    ctx.values["kept"] = kept + [locked, "elsewhere", f".qtu-{dead}-2", f".qtu-{dead}-3"]


def check_leftovers(ctx, result):
    os.close(ctx.values["lock"])
    targets = os.path.join(ctx.path, "targets")
    left = sorted(os.listdir(targets))
    want = sorted(ctx.values["kept"] + ["alpha.target"])
    assert left == want, f"targets holds {left}, want {want}"
    for name in ctx.values["kept"]:
        if os.path.isfile(os.path.join(targets, name)):
            assert ctx.read(f"targets/{name}") == record(), f"{name} changed"


CASES += [
    {"name": "keygen removes only unlocked files of the exact leftover form",
     "setup": [leftovers], "args": ["keygen", "alpha", "128/256", IKM], "stdout": PK_LINE,
     "check": check_leftovers},
]


# --- One token, several texts: the unused low bits of the character before
# the padding are not looked at. Each spelling verifies, and inspect shows
# the canonical texts of the parts whatever spelling it was given.
ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
LAST = ALPHABET.index(TOKEN[85])
SPELLINGS = [TOKEN[:85] + ALPHABET[(LAST & ~15) | low] + "==" for low in range(16)]
assert len(set(SPELLINGS)) == 16 and TOKEN in SPELLINGS
for spelling in SPELLINGS:
    CASES.append({"name": f"verify accepts the spelling ending {spelling[-4:]}",
                  "setup": [KEYGEN_T], "args": ["verify", "t", spelling],
                  "stdout": "Verified!\n"})
OTHER_SPELLING = next(spelling for spelling in SPELLINGS if spelling != TOKEN)
CASES.append({"name": "inspect of another spelling shows the canonical texts",
              "setup": [KEYGEN_T], "args": ["inspect", "t", OTHER_SPELLING],
              "stdout": inspect_lines("t", TOKEN)})
