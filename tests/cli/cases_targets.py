"""The target store and the commands keygen, info, strip and list."""

import atexit
import errno
import os
import stat
import subprocess
import tempfile

from known_answers import load_vectors


V = load_vectors()
IKM = V["ikm"]
SK = bytes.fromhex(V["secret_key"])
PK = bytes.fromhex(V["public_key"])


def spaced(data):
    return "".join(f"{b:02x} " for b in data)


PK_LINE = "Public Key: " + spaced(PK) + "\n"


def record(has=1, id_bits=128, hash_bits=256, sk=SK, pk=PK):
    return (bytes([0, has]) + id_bits.to_bytes(2, "little") + hash_bits.to_bytes(2, "little")
            + sk + pk)


ZERO_SK = bytes(32)
TARGET = "targets/alpha.target"
HEADING = ("Listing all targets - you have secret keys for, and can issue tokens for, "
           "targets marked with (*)\n\n")
OPEN_FAILED = "Could not open target file. Exiting.\n"
WRITE_FAILED = "Could not write target file. Exiting.\n"
ID_RANGE = ("Invalid Token Format Specifier: number of ID bits must be between 1 and 256 "
            "inclusive\n")
HASH_RANGE = ("Invalid Token Format Specifier: number of hash bits must be between 1 and 256 "
              "inclusive\n")
BOTH_NUMBERS = ("Invalid Token Format Specifier: it needs both numbers, ID bits and hash bits, "
                "e.g. 128/256\n")
IKM_LENGTH = "If providing IKM, it must be 32 bytes (64 hexadecimal digits)\n"
NO_TARGET = "No target file found - target unknown.\n"
UNKNOWN_INPUT = "Unknown input target. Exiting.\n"
SECRET_HEAD = ("Secret Key and Public Key available - can verify, request, and sign for this "
               "target.\n")
PUBLIC_HEAD = "Public Key available - can verify and request for this target\n"


def damaged(name):
    return f"Target file @PATH@/targets/{name}.target is damaged or unreadable.\n"


def tfs_line(id_bits, hash_bits):
    return (f"Token Format Specifier: {id_bits}/{hash_bits} "
            f"({id_bits} ID bits, {hash_bits} hash bits)\n")


def stripped_msg(out, src):
    return f"Public-Key-only target {out} succesfully created from original target {src}.\n"


def expect_file(rel, want, mode=None):
    def check(ctx, result):
        got = ctx.read(rel)
        assert got == want, f"{rel}: want {want.hex()}, got {got.hex()}"
        if mode is not None:
            got_mode = stat.S_IMODE(os.stat(os.path.join(ctx.path, rel)).st_mode)
            assert got_mode == mode, f"{rel}: mode {oct(got_mode)}, want {oct(mode)}"
        left = sorted(os.listdir(os.path.join(ctx.path, "targets")))
        assert all(n.endswith(".target") for n in left), f"stray files: {left}"
    return check


def expect_targets(*names):
    def check(ctx, result):
        got = sorted(os.listdir(os.path.join(ctx.path, "targets")))
        assert got == sorted(names), f"targets holds {got}, want {sorted(names)}"
    return check


def check_fresh_keygen(ctx, result):
    data = ctx.read(TARGET)
    assert len(data) == 134, f"length {len(data)}"
    assert data[:6] == bytes([0, 1, 0x80, 0, 0, 1]), data[:6].hex()
    assert data[6:38] != ZERO_SK, "no secret key"
    mode = stat.S_IMODE(os.stat(os.path.join(ctx.path, TARGET)).st_mode)
    assert mode == 0o600, oct(mode)
    # A second random target must not repeat the first one's keys.
    assert ctx.qtu("keygen", "beta").returncode == 0
    assert ctx.read("targets/beta.target")[6:] != data[6:], "randomness repeated"


def check_random_format(ctx, result):
    head = ctx.read(TARGET)[:6]
    assert head == bytes([0, 1, 64, 0, 128, 0]), head.hex()


def check_no_targets_dir(ctx, result):
    assert not os.path.exists(os.path.join(ctx.path, "targets")), "targets was created"


def check_same_files(ctx, result):
    a, b = ctx.read(TARGET), ctx.read("targets/beta.target")
    assert a == b == record(id_bits=64, hash_bits=128), f"{a.hex()} / {b.hex()}"


def check_strip(ctx, result):
    alpha, beta = ctx.read(TARGET), ctx.read("targets/beta.target")
    assert beta == alpha[:1] + b"\0" + alpha[2:6] + ZERO_SK + alpha[38:], beta.hex()
    assert alpha == record(id_bits=64, hash_bits=128), "source changed"


def check_no_escape(ctx, result):
    for rel in ("escape.target", "targets/sub/alpha.target", "beta.target"):
        assert not os.path.exists(os.path.join(ctx.path, rel)), f"{rel} was written"


def trailing_slash(ctx):
    ctx.env["QUILLMERE_TOKEN_PATH"] = ctx.tmp + "/"


# --- A full disk: targets on a tmpfs that is filled to the last page. ---

MOUNTS = []


def mount_small_tmpfs():
    point = tempfile.mkdtemp(prefix="qtu-full-")
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=12k", "tmpfs", point],
                       capture_output=True)
    if r.returncode != 0:
        os.rmdir(point)
        return None
    MOUNTS.append(point)
    return point


def unmount(point):
    if point in MOUNTS:
        subprocess.run(["umount", point], check=False)
        os.rmdir(point)
        MOUNTS.remove(point)


@atexit.register
def unmount_all():
    for point in list(MOUNTS):
        unmount(point)


def can_fill_a_tmpfs():
    if os.geteuid() != 0:
        return False
    point = mount_small_tmpfs()
    if point is None:
        return False
    unmount(point)
    return True


def full_disk_setup(ctx):
    point = mount_small_tmpfs()
    assert point is not None, "mount failed"
    ctx.values["mount"] = point
    os.rmdir(os.path.join(ctx.tmp, "targets"))
    os.symlink(point, os.path.join(ctx.tmp, "targets"))
    r = ctx.qtu("keygen", "alpha", "64/128", IKM)
    assert r.returncode == 0, r
    fd = os.open(os.path.join(point, "fill"), os.O_WRONLY | os.O_CREAT)
    try:
        while True:
            os.write(fd, bytes(1024))
    except OSError as e:
        if e.errno != errno.ENOSPC:
            raise
    finally:
        os.close(fd)


def check_full_disk(ctx, result):
    point = ctx.values["mount"]
    try:
        assert ctx.read(TARGET) == record(id_bits=64, hash_bits=128), "old target not whole"
        left = sorted(os.listdir(point))
        assert left == ["alpha.target", "fill"], f"left behind: {left}"
    finally:
        unmount(point)


CASES = [
    # keygen: the file and its one line.
    {"name": "keygen writes 134 bytes for 128/256, owner-only, one line",
     "args": ["keygen", "alpha"],
     "stdout": lambda ctx: "Public Key: " + spaced(ctx.read(TARGET)[38:]) + "\n",
     "check": check_fresh_keygen},
    {"name": "keygen with the known IKM writes the known keys",
     "args": ["keygen", "alpha", "128/256", IKM], "stdout": PK_LINE,
     "check": expect_file(TARGET, record(), 0o600)},
    {"name": "keygen with a random IKM takes the given format",
     "args": ["keygen", "alpha", "64/128"],
     "stdout": lambda ctx: "Public Key: " + spaced(ctx.read(TARGET)[38:]) + "\n",
     "check": check_random_format},
    {"name": "one IKM under two names gives byte-identical files",
     "setup": [("qtu", ["keygen", "alpha", "64/128", IKM])],
     "args": ["keygen", "beta", "64/128", IKM], "stdout": PK_LINE, "check": check_same_files},
    {"name": "keygen replaces an existing target whole, owner-only",
     "setup": [("write", TARGET, b"\x07" * 300),
               lambda ctx: os.chmod(os.path.join(ctx.path, TARGET), 0o644)],
     "args": ["keygen", "alpha", "128/256", IKM], "stdout": PK_LINE,
     "check": expect_file(TARGET, record(), 0o600)},
    {"name": "keygen without the targets directory fails at the open",
     "setup": [("rmdir", "targets")],
     "args": ["keygen", "alpha", "128/256", IKM], "stdout": PK_LINE + OPEN_FAILED, "status": 1,
     "check": check_no_targets_dir},
    {"name": "keygen onto a directory named like the target fails at the open",
     "setup": [("mkdir", TARGET)],
     "args": ["keygen", "alpha", "128/256", IKM], "stdout": PK_LINE + OPEN_FAILED, "status": 1,
     "check": expect_targets("alpha.target")},
    # keygen: argument rules.
    {"name": "keygen with four words is too many, name or not",
     "args": ["keygen", "alpha", "128/256", IKM, "x"],
     "stdout": "Too many arguments. Exiting.\n", "status": 1, "check": expect_targets()},
    {"name": "keygen needs a name", "args": ["keygen"], "argv0": "./qtu",
     "stderr": "A target name must be provided, e.g. ./qtu keygen [targ]\n", "status": 1},
    {"name": "the format is checked before the IKM",
     "args": ["keygen", "alpha", "0/128", "abc"], "stdout": ID_RANGE, "status": 1,
     "check": expect_targets()},
]

# Token Format Specifiers read as "%i/%i" reads them.
for tfs, id_bits, hash_bits in [
    ("0x80/0400", 128, 256),
    ("010/256", 8, 256),
    ("256/1", 256, 1),
    ("1/256", 1, 256),
    (" 12/ \t13", 12, 13),
    ("+64/0X80", 64, 128),
    ("64/128abc", 64, 128),
    ("1/2/3", 1, 2),
]:
    CASES.append({"name": f"format {tfs!r} is {id_bits}/{hash_bits}",
                  "args": ["keygen", "alpha", tfs, IKM], "stdout": PK_LINE,
                  "check": expect_file(TARGET, record(id_bits=id_bits, hash_bits=hash_bits))})

for tfs, message in [
    ("0/128", ID_RANGE),
    ("128/257", HASH_RANGE),
    ("257/0", ID_RANGE),
    ("-1/128", ID_RANGE),
    ("128/-256", HASH_RANGE),
    # "%i/%i" would read fewer than two numbers: the specifier needs both.
    ("64", BOTH_NUMBERS),           # meant as 64 ID bits
    ("0", BOTH_NUMBERS),            # not the ID-bits range message either
    ("300", BOTH_NUMBERS),
    ("08/128", BOTH_NUMBERS),       # octal stops at 8, so no "/" follows the 0
    ("128 /256", BOTH_NUMBERS),     # the "/" must follow the first number directly
    ("128/", BOTH_NUMBERS),
    ("128/ ", BOTH_NUMBERS),
    ("128/x", BOTH_NUMBERS),
    ("/128", BOTH_NUMBERS),
    ("x/128", BOTH_NUMBERS),
    ("", BOTH_NUMBERS),
    ("0/x", BOTH_NUMBERS),          # checked before the range of the first number
    ("4294967424/256", ID_RANGE),   # 2^32 + 128 must not wrap to 128
    ("128/4294967552", HASH_RANGE),  # 2^32 + 256
    ("99999999999999999999/1", ID_RANGE),
    ("0x100000080/256", ID_RANGE),
]:
    CASES.append({"name": f"format {tfs!r} is refused", "args": ["keygen", "alpha", tfs],
                  "stdout": message, "status": 1, "check": expect_targets()})

for ikm in [IKM[:63], IKM + "6", ""]:
    CASES.append({"name": f"an IKM of {len(ikm)} characters is refused",
                  "args": ["keygen", "alpha", "128/256", ikm], "stderr": IKM_LENGTH,
                  "status": 1, "check": expect_targets()})

CASES += [
    {"name": "a name with a slash is never created by keygen",
     "setup": [("mkdir", "targets/sub")],
     "args": ["keygen", "sub/alpha", "128/256", IKM], "stdout": PK_LINE + OPEN_FAILED,
     "status": 1, "check": check_no_escape},
    {"name": "a name leading out of targets is never created by keygen",
     "args": ["keygen", "../escape", "128/256", IKM], "stdout": PK_LINE + OPEN_FAILED,
     "status": 1, "check": check_no_escape},

    # info
    {"name": "info shows both keys of a secret-key target",
     "setup": [("qtu", ["keygen", "alpha", "64/128", IKM])], "args": ["info", "alpha", "more"],
     "stdout": SECRET_HEAD + "Secret Key: " + SK.hex() + "\n" + "Public Key: " + PK.hex() + "\n"
               + tfs_line(64, 128)},
    {"name": "info shows the public key of a public-key-only target",
     "setup": [("write", TARGET, record(has=0, sk=ZERO_SK))], "args": ["info", "alpha"],
     "stdout": PUBLIC_HEAD + "Public Key: " + PK.hex() + "\n" + tfs_line(128, 256)},
    {"name": "info on byte 1 = 5 shows only the format",
     "setup": [("write", TARGET, record(has=5, id_bits=3, hash_bits=200))],
     "args": ["info", "alpha"], "stdout": tfs_line(3, 200)},
    {"name": "info reads only the first 134 bytes",
     "setup": [("write", TARGET, record(has=0, sk=ZERO_SK) + b"\xff" * 50)],
     "args": ["info", "alpha"],
     "stdout": PUBLIC_HEAD + "Public Key: " + PK.hex() + "\n" + tfs_line(128, 256)},
    {"name": "info on an unknown target", "args": ["info", "nobody"], "stdout": NO_TARGET,
     "status": 1},
    {"name": "info needs a name", "args": ["info"],
     "stderr": "A target name must be provided, e.g. qtu info [targ]\n", "status": 1},
    {"name": "info does not follow a name out of targets",
     "setup": [("write", "alpha.target", record())],
     "args": ["info", "../alpha"], "stdout": NO_TARGET, "status": 1},
]

DAMAGED = [
    ("133 bytes", record()[:133]),
    ("an empty file", b""),
    ("id bits 0", record(id_bits=0)),
    ("id bits 257", record(id_bits=257)),
    ("hash bits 0", record(hash_bits=0)),
    ("hash bits 65535", record(hash_bits=0xffff)),
]
for what, data in DAMAGED:
    CASES.append({"name": f"info refuses a damaged record: {what}",
                  "setup": [("write", TARGET, data)], "args": ["info", "alpha"],
                  "stdout": NO_TARGET, "stderr": damaged("alpha"), "status": 1})

CASES += [
    {"name": "info refuses a directory named like a target",
     "setup": [("mkdir", TARGET)], "args": ["info", "alpha"],
     "stdout": NO_TARGET, "stderr": damaged("alpha"), "status": 1},

    # strip
    {"name": "strip copies a target without its secret key",
     "setup": [("qtu", ["keygen", "alpha", "64/128", IKM])], "args": ["strip", "alpha", "beta"],
     "stdout": stripped_msg("beta", "alpha"), "check": check_strip},
    {"name": "strip refuses a public-key-only target with status 2",
     "setup": [("write", "targets/beta.target", record(has=0, sk=ZERO_SK))],
     "args": ["strip", "beta", "gamma", "ignored"],
     "stdout": "Target beta already lacks a Secret Key - only targets with Secret Keys can be "
               "stripped.\n",
     "status": 2, "check": expect_targets("beta.target")},
    {"name": "strip in place makes a target public-key-only",
     "setup": [("qtu", ["keygen", "alpha", "64/128", IKM])], "args": ["strip", "alpha", "alpha"],
     "stdout": stripped_msg("alpha", "alpha"),
     "check": expect_file(TARGET, record(has=0, id_bits=64, hash_bits=128, sk=ZERO_SK))},
    {"name": "strip takes byte 1 = 5 as a secret key",
     "setup": [("write", TARGET, record(has=5))], "args": ["strip", "alpha", "beta"],
     "stdout": stripped_msg("beta", "alpha"),
     "check": expect_file("targets/beta.target", record(has=0, sk=ZERO_SK))},
    {"name": "strip of an unknown target", "args": ["strip", "nobody", "beta"],
     "stdout": UNKNOWN_INPUT, "status": 1, "check": expect_targets()},
    {"name": "strip refuses a damaged source",
     "setup": [("write", TARGET, record()[:100])], "args": ["strip", "alpha", "beta"],
     "stdout": UNKNOWN_INPUT, "stderr": damaged("alpha"), "status": 1,
     "check": expect_targets("alpha.target")},
    {"name": "strip refuses a directory as source",
     "setup": [("mkdir", TARGET)], "args": ["strip", "alpha", "beta"],
     "stdout": UNKNOWN_INPUT, "stderr": damaged("alpha"), "status": 1},
    {"name": "strip onto a directory named like the output fails at the open",
     "setup": [("qtu", ["keygen", "alpha", "64/128", IKM]), ("mkdir", "targets/beta.target")],
     "args": ["strip", "alpha", "beta"],
     "stdout": "Could not open output target file. Exiting.\n", "status": 1,
     "check": expect_targets("alpha.target", "beta.target")},
    {"name": "strip needs two names", "args": ["strip", "alpha"],
     "stderr": "Two target names must be provided, e.g. qtu strip [targin] [targout]\n",
     "status": 1},
    {"name": "strip never writes a name with a slash",
     "setup": [("qtu", ["keygen", "alpha", "64/128", IKM])], "args": ["strip", "alpha", "../beta"],
     "stdout": "Could not open output target file. Exiting.\n", "status": 1,
     "check": check_no_escape},
    {"name": "strip never reads a name with a slash",
     "setup": [("write", "alpha.target", record())], "args": ["strip", "../alpha", "beta"],
     "stdout": UNKNOWN_INPUT, "status": 1, "check": expect_targets()},

    # list
    {"name": "list sorts by bytes and passes over other names",
     "setup": [("write", "targets/a.target", record()),
               ("write", "targets/a-b.target", record(has=0, sk=ZERO_SK)),
               ("write", "targets/B.target", record(has=5)),
               ("write", "targets/b.txt", record())],
     "args": ["list"], "stdout": HEADING + "B (*)\na-b\na (*)\n"},
    {"name": "list shows an entry named .target with an empty name",
     "setup": [("write", "targets/.target", record())], "args": ["list", "plain"],
     "stdout": HEADING + " (*)\n"},
    {"name": "list of an empty directory", "args": ["list"], "stdout": HEADING},
    {"name": "list without the targets directory", "setup": [("rmdir", "targets")],
     "args": ["list", "verbose"], "stdout": HEADING,
     "stderr": "Could not list directory at token path.\n", "status": 1},
    {"name": "list verbose shows the path exactly as built",
     "setup": [trailing_slash, ("qtu", ["keygen", "alpha", "64/128", IKM])],
     "args": ["list", "verbose", "extra"],
     "stdout": lambda ctx: HEADING + f"alpha (*) (Path: {ctx.tmp}//targets/alpha.target, "
                                     "Token Format Specifier: 64/128)\n"},
    {"name": "list shows an unloadable entry without another's bytes",
     "setup": [("write", "targets/a.target", record(id_bits=64, hash_bits=128)),
               ("write", "targets/b.target", record()[:20]),
               ("mkdir", "targets/c.target")],
     "args": ["list", "verbose"],
     "stdout": HEADING
     + "a (*) (Path: @PATH@/targets/a.target, Token Format Specifier: 64/128)\n"
     + "b (Path: @PATH@/targets/b.target, Token Format Specifier: 0/0)\n"
     + "c (Path: @PATH@/targets/c.target, Token Format Specifier: 0/0)\n",
     "stderr": damaged("b") + damaged("c")},
]


# --- Targets whose names begin like the hidden name of an unfinished write
# (".qtu-<pid>-<n>") are targets like any other: no later write removes them,
# whether or not a process of that number runs.
def dead_pid():
    child = subprocess.Popen(["true"])
    child.wait()
    return child.pid


def hidden_like_targets(ctx):
    ctx.values["names"] = [".qtu-30000-shop", f".qtu-{dead_pid()}-shop", f".qtu-{dead_pid()}-0"]
    for name in ctx.values["names"]:
        assert ctx.qtu("keygen", name, "128/256", IKM).returncode == 0, name


def hidden_like_kept(replaced=None, want=record()):
    def check(ctx, result):
        names = ctx.values["names"]
        for name in names:
            got = ctx.read(f"targets/{name}.target")
            expected = want if name == replaced else record()
            assert got == expected, f"{name}.target: {got.hex()}"
        left = sorted(os.listdir(os.path.join(ctx.path, "targets")))
        extra = {"beta.target"} if replaced is None else set()
        assert left == sorted({n + ".target" for n in names} | extra), f"targets holds {left}"
    return check


CASES += [
    {"name": "targets named like hidden files survive a keygen of another name",
     "setup": [hidden_like_targets], "args": ["keygen", "beta", "128/256", IKM],
     "stdout": PK_LINE, "check": hidden_like_kept()},
    {"name": "targets named like hidden files survive a strip",
     "setup": [hidden_like_targets], "args": ["strip", ".qtu-30000-shop", "beta"],
     "stdout": stripped_msg("beta", ".qtu-30000-shop"), "check": hidden_like_kept()},
    {"name": "a target named like a hidden file is replaced by keygen, the others kept",
     "setup": [hidden_like_targets], "args": ["keygen", ".qtu-30000-shop", "64/128", IKM],
     "stdout": PK_LINE,
     "check": hidden_like_kept(".qtu-30000-shop", record(id_bits=64, hash_bits=128))},
    {"name": "a target named like a hidden file is stripped in place, the others kept",
     "setup": [hidden_like_targets], "args": ["strip", ".qtu-30000-shop", ".qtu-30000-shop"],
     "stdout": stripped_msg(".qtu-30000-shop", ".qtu-30000-shop"),
     "check": hidden_like_kept(".qtu-30000-shop", record(has=0, sk=ZERO_SK))},
    {"name": "targets named like hidden files are listed",
     "setup": [hidden_like_targets], "args": ["list"],
     "stdout": lambda ctx: HEADING + "".join(f"{n} (*)\n" for n in sorted(
         ctx.values["names"], key=lambda n: (n + ".target").encode())),
     "check": hidden_like_kept(".qtu-30000-shop")},
]

# A write that fails on a full disk leaves the old target whole.
if can_fill_a_tmpfs():
    CASES += [
        {"name": "keygen onto a full disk keeps the old target",
         "setup": [full_disk_setup], "args": ["keygen", "alpha", "128/256", IKM],
         "stdout": PK_LINE + WRITE_FAILED, "status": 1, "check": check_full_disk},
        {"name": "strip in place onto a full disk keeps the old target",
         "setup": [full_disk_setup], "args": ["strip", "alpha", "alpha"],
         "stdout": WRITE_FAILED, "status": 1, "check": check_full_disk},
    ]
else:
    print("skip full-disk cases: no tmpfs can be mounted here")
