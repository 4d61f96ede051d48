"""Faults: damaged and oversized target files, a read-only or full targets
directory, standard output that cannot be written, lines of a megabyte, NUL
bytes and carriage returns in the streams, and arguments of 100,000
characters. Target t and alpha are the known key at 128/256; every invalid
token must be refused, never answered with "Verified!" or the digit 0.
"""

import base64
import os
import random
import subprocess

from cases_checking import (ALTERED_ID, FIRST_LINE, LENGTH_88, NOT_BASE64, TOKEN, V,
                            inspect_lines, wrong_bytes)
from cases_targets import (HASH_RANGE, HEADING, ID_RANGE, IKM, IKM_LENGTH, NO_TARGET,
                           OPEN_FAILED, PK, PK_LINE, PUBLIC_HEAD, SECRET_HEAD, SK, TARGET,
                           UNKNOWN_INPUT, WRITE_FAILED, ZERO_SK, can_fill_a_tmpfs, check_full_disk,
                           damaged, full_disk_setup, mount_small_tmpfs, record, stripped_msg,
                           tfs_line, unmount)

ID = V["token_id"]
FACTOR = V["blinding_factor"]
CODE = V["token_request_code"]
BLINDED = V["blinded_signature"]
STARTED = "Bulk signing started. Enter token requests\n"
INVALID_REQUEST = "Invalid request length\n"
SIGNING_FAILED = "Signing failed. Is the token request valid?\n"
NO_SECRET_KEY = ("Target or private key unavailable. Are you sure you have a private key for "
                 "this target?\n")
OUTPUT_FAILED = "Could not write to standard output.\n"
SHOWN = ("A Token Request Code has been generated. Provide this code to the signer. Once you "
         "have received a signature, enter it below to generate your token.\n"
         f"Token Request Code: {CODE}\nEnter your signature: ")
EXCHANGED = SHOWN + "\nToken: " + TOKEN + "\nVerified!\n"
BAD_LINE = SHOWN + "Invalid signature length\n"
KEYGEN_T = ("qtu", ["keygen", "t", "128/256", IKM])
KEYGEN_ALPHA = ("qtu", ["keygen", "alpha", "128/256", IKM])


def is_file(rel, want):
    def check(ctx, result):
        got = ctx.read(rel)
        assert got == want, f"{rel}: {got.hex()}"
    return check


def absent(rel):
    def check(ctx, result):
        assert not os.path.exists(os.path.join(ctx.path, rel)), f"{rel} was written"
    return check


CASES = []

# --- Target files of every size. Only the first 134 bytes count, and a record
# that is short or whose bit counts are out of range is damaged: reported on
# standard error, then each command's answer for an unknown target.

RANDOM = random.Random(0).randbytes(300)  # bit counts 55340/28606: out of range
# The group order r. A record that says it holds a secret key (byte 1 is 1)
# must hold one in 1..r-1: the scheme signs with no other.
R = 0x73eda753299d7d483339d80809a1d80553bda402fffe5bfeffffffff00000001


def scalar(value):
    return value.to_bytes(32, "big")


BAD_FILES = [("0 bytes", b""), ("1 byte", b"\x01"), ("133 bytes", record()[:133]),
             ("300 random bytes", RANDOM)] + [
    (f"secret key {what}", record(sk=scalar(value)))
    for what, value in [("0", 0), ("r", R), ("r+1", R + 1), ("2r-1", 2 * R - 1),
                        ("2^256-1", 2**256 - 1)]]
GOOD_FILES = [("135 bytes", record() + b"\xff"),
              ("4096 bytes", record() + random.Random(1).randbytes(4096 - 134))]
DAMAGED = damaged("alpha")

# (command, stdin, answer for a damaged file, answer for a good one, check
# for a good one); an answer is (stdout, stderr, status).
PER_COMMAND = [
    (["info", "alpha"], "", (NO_TARGET, DAMAGED, 1),
     (SECRET_HEAD + "Secret Key: " + SK.hex() + "\nPublic Key: " + PK.hex() + "\n"
      + tfs_line(128, 256), "", 0), None),
    (["strip", "alpha", "beta"], "", (UNKNOWN_INPUT, DAMAGED, 1),
     (stripped_msg("beta", "alpha"), "", 0),
     is_file("targets/beta.target", record(has=0, sk=ZERO_SK))),
    (["list"], "", (HEADING + "alpha\n", DAMAGED, 0), (HEADING + "alpha (*)\n", "", 0), None),
    (["ireq", "alpha", ID, FACTOR], BLINDED + "\n", ("Invalid target alpha\n", DAMAGED, 1),
     (EXCHANGED, "", 0), None),
    (["sign", "alpha", CODE], "", (NO_SECRET_KEY, DAMAGED, 1), (BLINDED + "\n", "", 0), None),
    (["bsign", "alpha"], CODE + "\n", (NO_SECRET_KEY, DAMAGED, 1),
     (BLINDED + "\n", STARTED, 0), None),
    (["verify", "alpha", TOKEN], "", ("Invalid target alpha\n", DAMAGED, 255),
     ("Verified!\n", "", 0), None),
    (["inspect", "alpha", TOKEN], "", ("Invalid target alpha\n", DAMAGED, 255),
     (inspect_lines("alpha", TOKEN), "", 0), None),
    (["bverify", "alpha"], TOKEN + "\n", ("", DAMAGED + "Invalid target alpha\n", 255),
     (FIRST_LINE + "0", "", 0), None),
]
for args, stdin, bad, good, good_check in PER_COMMAND:
    for what, data in BAD_FILES:
        out, err, status = bad
        CASES.append({"name": f"{args[0]} on a target file of {what}",
                      "setup": [("write", TARGET, data)], "args": args, "stdin": stdin,
                      "stdout": out, "stderr": err, "status": status,
                      "check": absent("targets/beta.target")})
    for what, data in GOOD_FILES:
        out, err, status = good
        case = {"name": f"{args[0]} on a target file of {what}",
                "setup": [("write", TARGET, data)], "args": args, "stdin": stdin,
                "stdout": out, "stderr": err, "status": status}
        if good_check:
            case["check"] = good_check
        CASES.append(case)

# The edges that are keys: 1 signs a request into itself, r-1 into its
# negation (the sign flag of the compressed point, 0x20 of byte 0).
NEGATED_CODE = base64.b64encode(bytes([base64.b64decode(CODE)[0] ^ 0x20])
                                + base64.b64decode(CODE)[1:]).decode()
for what, value, signed in [("1", 1, CODE), ("r-1", R - 1, NEGATED_CODE)]:
    CASES += [
        {"name": f"info shows the secret key {what}",
         "setup": [("write", TARGET, record(sk=scalar(value)))], "args": ["info", "alpha"],
         "stdout": SECRET_HEAD + "Secret Key: " + scalar(value).hex() + "\nPublic Key: "
         + PK.hex() + "\n" + tfs_line(128, 256)},
        {"name": f"sign with the secret key {what}",
         "setup": [("write", TARGET, record(sk=scalar(value)))], "args": ["sign", "alpha", CODE],
         "stdout": signed + "\n"},
        {"name": f"bsign with the secret key {what}",
         "setup": [("write", TARGET, record(sk=scalar(value)))], "args": ["bsign", "alpha"],
         "stdin": CODE + "\n", "stdout": signed + "\n", "stderr": STARTED},
    ]
# Only byte 1 = 1 says that the key bytes hold a key: a public-key-only
# record with any bytes there is used as it was.
CASES += [
    {"name": "info on a public-key-only record whose key bytes are 2^256-1",
     "setup": [("write", TARGET, record(has=0, sk=scalar(2**256 - 1)))], "args": ["info", "alpha"],
     "stdout": PUBLIC_HEAD + "Public Key: " + PK.hex() + "\n" + tfs_line(128, 256)},
    {"name": "verify against a public-key-only record whose key bytes are r",
     "setup": [("write", TARGET, record(has=0, sk=scalar(R)))], "args": ["verify", "alpha", TOKEN],
     "stdout": "Verified!\n"},
]

# A record whose header is in range but whose key bytes are noise: its public
# key decodes to no point, so nothing verifies against it.
NOISE = record()[:6] + random.Random(2).randbytes(128)
for args, stdin, out, err, status in [
    (["verify", "alpha", TOKEN], "", "Not verified!\n", "", 1),
    (["inspect", "alpha", TOKEN], "", "Token is not valid for target!\n", "", 1),
    (["bverify", "alpha"], TOKEN + "\n", FIRST_LINE + "1", "", 0),
]:
    CASES.append({"name": f"{args[0]} against random key bytes",
                  "setup": [("write", TARGET, NOISE)], "args": args, "stdin": stdin,
                  "stdout": out, "stderr": err, "status": status})

# --- Standard output that cannot be written: a result that never arrived is
# no success; a failure keeps its own status and gains no message.
for args, stdin in [
    (["path"], ""), (["list"], ""), (["keygen", "k", "128/256", IKM], ""), (["info", "t"], ""),
    (["sign", "t", CODE], ""), (["verify", "t", TOKEN], ""),
    (["inspect", "t", TOKEN], ""),
    # A code that cannot be shown is never answered: ireq ends before it reads.
    (["ireq", "t", ID, FACTOR], ""),
]:
    CASES.append({"name": f"{args[0]} to a full device", "setup": [KEYGEN_T], "args": args,
                  "stdin": stdin, "stdout_file": "/dev/full", "stderr": OUTPUT_FAILED,
                  "status": 1})
# The public key is shown before the new target replaces the old one: a key
# that could not be shown is never stored.
CASES += [
    {"name": "keygen to a full device writes no target", "setup": [KEYGEN_T],
     "args": ["keygen", "k", "128/256", IKM], "stdout_file": "/dev/full",
     "stderr": OUTPUT_FAILED, "status": 1, "check": absent("targets/k.target")},
    {"name": "keygen to a full device keeps the old target", "setup": [KEYGEN_T],
     "args": ["keygen", "t", "64/128", IKM], "stdout_file": "/dev/full",
     "stderr": OUTPUT_FAILED, "status": 1,
     "check": is_file("targets/t.target", record())},
]
# strip's success message follows its copy: when it cannot be shown the copy
# has already replaced any old target, which status 3 says.
CASES += [
    {"name": f"strip {source} {copy} to a full device ends with status 3, the copy in place",
     "setup": [KEYGEN_T, ("qtu", ["keygen", "p", "64/128", IKM])], "args": ["strip", source, copy],
     "stdout_file": "/dev/full", "stderr": OUTPUT_FAILED, "status": 3,
     "check": is_file(f"targets/{copy}.target", record(has=0, sk=ZERO_SK))}
    for source, copy in [("t", "p"), ("t", "t"), ("t", "new")]
]
for args, status in [(["verify", "t", ALTERED_ID], 1), (["verify", "nosuch", TOKEN], 255),
                     (["info", "nosuch"], 1), (["sign", "t", "A" * 64], 1)]:
    CASES.append({"name": f"failing {' '.join(a[:8] for a in args)} to a full device keeps "
                          f"status {status}",
                  "setup": [KEYGEN_T], "args": args, "stdout_file": "/dev/full",
                  "status": status})

# --- Lines of a megabyte, NUL bytes and carriage returns. Every line gets
# one answer, however long it is and whatever it ends in.
MB = 1 << 20
CASES += [
    {"name": "bsign rejects a megabyte line once and signs nothing hidden at its end",
     "setup": [KEYGEN_T], "args": ["bsign", "t"], "stdin": "x" * (65 * 16132) + CODE + "\n",
     "stderr": STARTED + INVALID_REQUEST},
    {"name": "bverify answers a megabyte line once, not the token at its end",
     "setup": [KEYGEN_T], "args": ["bverify", "t"], "stdin": "x" * (89 * 11782) + TOKEN + "\n",
     "stdout": FIRST_LINE + "2", "stderr": LENGTH_88},
    {"name": "bsign on a megabyte of NUL bytes", "setup": [KEYGEN_T], "args": ["bsign", "t"],
     "stdin": "\0" * MB + "\n" + CODE + "\n", "stdout": BLINDED + "\n",
     "stderr": STARTED + INVALID_REQUEST},
    {"name": "bverify on a megabyte of NUL bytes", "setup": [KEYGEN_T],
     "args": ["bverify", "t"], "stdin": "\0" * MB + "\n" + TOKEN + "\n",
     "stdout": FIRST_LINE + "20", "stderr": LENGTH_88},
    {"name": "ireq refuses a megabyte line", "setup": [KEYGEN_T],
     "args": ["ireq", "t", ID, FACTOR], "stdin": "A" * MB + "\n", "stdout": BAD_LINE,
     "status": 1},

    # NUL: skipped by the decoder, and it ends the text that the length
    # check of a token counts.
    {"name": "bsign refuses 64 NUL bytes and goes on", "setup": [KEYGEN_T],
     "args": ["bsign", "t"], "stdin": "\0" * 64 + "\n" + CODE + "\n", "stdout": BLINDED + "\n",
     "stderr": STARTED + SIGNING_FAILED},
    {"name": "bsign refuses a request whose last character is NUL", "setup": [KEYGEN_T],
     "args": ["bsign", "t"], "stdin": CODE[:63] + "\0\n", "stderr": STARTED + SIGNING_FAILED},
    {"name": "bverify of 88 NUL bytes announces 0 bytes", "setup": [KEYGEN_T],
     "args": ["bverify", "t"], "stdin": "\0" * 88 + "\n",
     "stdout": FIRST_LINE + "4", "stderr": wrong_bytes(0, 64)},
    {"name": "bverify of a token followed by NUL", "setup": [KEYGEN_T],
     "args": ["bverify", "t"], "stdin": TOKEN + "\0\n" + TOKEN + "\n",
     "stdout": FIRST_LINE + "20", "stderr": LENGTH_88},
    {"name": "ireq refuses a blinded signature ending in NUL", "setup": [KEYGEN_T],
     "args": ["ireq", "t", ID, FACTOR], "stdin": BLINDED[:63] + "\0\n",
     "stdout": SHOWN + "Failed to generate token.\n", "status": 1},

    # Carriage returns are characters like any other.
    {"name": "bverify of CRLF lines", "setup": [KEYGEN_T], "args": ["bverify", "t"],
     "stdin": TOKEN + "\r\n" + TOKEN + "\n", "stdout": FIRST_LINE + "20",
     "stderr": LENGTH_88},
    {"name": "bverify counts a CR as the 88th character", "setup": [KEYGEN_T],
     "args": ["bverify", "t"], "stdin": TOKEN[:87] + "\r\n",
     "stdout": FIRST_LINE + "4", "stderr": wrong_bytes(66, 64)},
    {"name": "bverify of text whose lines end in CR alone: one line",
     "setup": [KEYGEN_T], "args": ["bverify", "t"], "stdin": TOKEN + "\r" + TOKEN + "\r",
     "stdout": FIRST_LINE + "2", "stderr": LENGTH_88},
    {"name": "bsign refuses 63 characters and a CR", "setup": [KEYGEN_T],
     "args": ["bsign", "t"], "stdin": CODE[:63] + "\r\n", "stderr": STARTED + SIGNING_FAILED},
    {"name": "bsign of text whose lines end in CR alone: one line", "setup": [KEYGEN_T],
     "args": ["bsign", "t"], "stdin": CODE + "\r" + CODE + "\r",
     "stderr": STARTED + INVALID_REQUEST},
    {"name": "ireq refuses 63 characters and a CR", "setup": [KEYGEN_T],
     "args": ["ireq", "t", ID, FACTOR], "stdin": BLINDED[:63] + "\r\n",
     "stdout": SHOWN + "Failed to generate token.\n", "status": 1},
]

# --- Arguments of 100,000 characters. Names that long name no file.
N = 100_000
LONG = "a" * N
CASES += [
    {"name": "info of a long name", "args": ["info", LONG], "stdout": NO_TARGET, "status": 1},
    {"name": "keygen of a long name", "args": ["keygen", LONG, "128/256", IKM],
     "stdout": PK_LINE + OPEN_FAILED, "status": 1},
    {"name": "strip from a long name", "args": ["strip", LONG, "beta"],
     "stdout": UNKNOWN_INPUT, "status": 1},
    {"name": "strip to a long name", "setup": [KEYGEN_ALPHA], "args": ["strip", "alpha", LONG],
     "stdout": "Could not open output target file. Exiting.\n", "status": 1},
    {"name": "list with a long word", "setup": [KEYGEN_ALPHA], "args": ["list", LONG],
     "stdout": HEADING + "alpha (*)\n"},
    {"name": "ireq of a long name", "args": ["ireq", LONG, ID, FACTOR],
     "stdout": f"Invalid target {LONG}\n", "status": 1},
    {"name": "ireq with a long id", "setup": [KEYGEN_T], "args": ["ireq", "t", "0" * N],
     "stderr": "If providing a Token ID, it must be 256 bits (64 hexadecimal digits) or less \n",
     "status": 1},
    {"name": "ireq with a long factor", "setup": [KEYGEN_T], "args": ["ireq", "t", ID, "1" * N],
     "stderr": "If providing a blinding factor, it must be 32 bytes (64 hexadecimal digits)\n",
     "status": 1},
    {"name": "sign of a long request", "setup": [KEYGEN_T], "args": ["sign", "t", "A" * N],
     "stderr": "Token request code must be 48 bytes (64 base64 characters).\n", "status": 1},
    {"name": "sign for a long name", "args": ["sign", LONG, CODE], "stdout": NO_SECRET_KEY,
     "status": 1},
    {"name": "bsign for a long name", "args": ["bsign", LONG], "stdin": CODE + "\n",
     "stdout": NO_SECRET_KEY, "status": 1},
    {"name": "verify of a long token", "setup": [KEYGEN_T], "args": ["verify", "t", "A" * N],
     "stderr": wrong_bytes(75000, 64), "status": 2},
    {"name": "verify of a long token of odd length", "setup": [KEYGEN_T],
     "args": ["verify", "t", "A" * (N + 1)], "stderr": NOT_BASE64, "status": 2},
    {"name": "inspect of a long run of pads", "setup": [KEYGEN_T],
     "args": ["inspect", "t", "=" * N], "stderr": wrong_bytes(74997, 64), "status": 2},
    {"name": "verify for a long name", "args": ["verify", LONG, TOKEN],
     "stdout": f"Invalid target {LONG}\n", "status": 255},
    {"name": "bverify for a long name", "args": ["bverify", LONG], "stdin": TOKEN + "\n",
     "stderr": f"Invalid target {LONG}\n", "status": 255},
    {"name": "keygen with a long ID-bits number",
     "args": ["keygen", "alpha", "1" * N + "/256", IKM],
     "stdout": ID_RANGE, "status": 1, "check": absent(TARGET)},
    {"name": "keygen with a long hash-bits number",
     "args": ["keygen", "alpha", "128/" + "9" * N, IKM], "stdout": HASH_RANGE, "status": 1,
     "check": absent(TARGET)},
    {"name": "keygen reads 100,000 characters of leading zeros as octal",
     "args": ["keygen", "alpha", "128/" + "0" * (N - 7) + "256", IKM], "stdout": PK_LINE,
     "check": is_file(TARGET, record(hash_bits=0o256))},
    {"name": "keygen with a long IKM", "args": ["keygen", "alpha", "128/256", "6b" * (N // 2)],
     "stderr": IKM_LENGTH, "status": 1, "check": absent(TARGET)},
    {"name": "a long program name", "args": [], "argv0": LONG,
     "stderr": f"Provide at least one argument. Try \"{LONG} help\" for more information.\n",
     "status": 1},
]

# --- A read-only targets directory: nothing is written, reading still works.
# Root passes over permissions, so there it is a tmpfs remounted read-only.


def read_only_setup(ctx):
    targets = os.path.join(ctx.tmp, "targets")
    assert ctx.qtu("keygen", "alpha", "128/256", IKM).returncode == 0
    if os.geteuid() != 0:
        os.chmod(targets, 0o555)
        return
    point = mount_small_tmpfs()
    assert point is not None, "mount failed"
    ctx.values["mount"] = point
    with open(os.path.join(point, "alpha.target"), "wb") as f:
        f.write(ctx.read(TARGET))
    os.remove(os.path.join(targets, "alpha.target"))
    os.rmdir(targets)
    os.symlink(point, targets)
    subprocess.run(["mount", "-o", "remount,ro", point], check=True, capture_output=True)


def check_read_only(ctx, result):
    try:
        assert ctx.read(TARGET) == record(), "alpha changed"
        left = sorted(os.listdir(os.path.join(ctx.tmp, "targets")))
        assert left == ["alpha.target"], f"targets holds {left}"
    finally:
        if "mount" in ctx.values:
            unmount(ctx.values["mount"])
        else:
            os.chmod(os.path.join(ctx.tmp, "targets"), 0o755)


def read_only_possible():
    return os.geteuid() != 0 or can_fill_a_tmpfs()


if read_only_possible():
    for args, stdin, out, err, status in [
        (["keygen", "alpha", "64/128", IKM], "", PK_LINE + OPEN_FAILED, "", 1),
        (["keygen", "beta", "128/256", IKM], "", PK_LINE + OPEN_FAILED, "", 1),
        (["strip", "alpha", "beta"], "", "Could not open output target file. Exiting.\n", "", 1),
        (["strip", "alpha", "alpha"], "", "Could not open output target file. Exiting.\n", "",
         1),
        (["verify", "alpha", TOKEN], "", "Verified!\n", "", 0),
        (["bsign", "alpha"], CODE + "\n", BLINDED + "\n", STARTED, 0),
        (["list"], "", HEADING + "alpha (*)\n", "", 0),
    ]:
        CASES.append({"name": f"{' '.join(args[:3])} in a read-only targets directory",
                      "setup": [read_only_setup], "args": args, "stdin": stdin, "stdout": out,
                      "stderr": err, "status": status, "check": check_read_only})
else:
    print("skip read-only cases: root here, and no tmpfs can be mounted")

# --- A full targets directory: new targets fail whole and leave nothing.
if can_fill_a_tmpfs():
    CASES += [
        {"name": "keygen of a new target onto a full disk", "setup": [full_disk_setup],
         "args": ["keygen", "beta", "128/256", IKM], "stdout": PK_LINE + WRITE_FAILED,
         "status": 1, "check": check_full_disk},
        {"name": "strip to a new target onto a full disk", "setup": [full_disk_setup],
         "args": ["strip", "alpha", "beta"], "stdout": WRITE_FAILED, "status": 1,
         "check": check_full_disk},
        {"name": "info on a full disk", "setup": [full_disk_setup],
         "args": ["info", "alpha"],
         "stdout": SECRET_HEAD + "Secret Key: " + SK.hex() + "\nPublic Key: " + PK.hex() + "\n"
         + tfs_line(64, 128),
         "check": check_full_disk},
    ]
else:
    print("skip full-disk cases: no tmpfs can be mounted here")
