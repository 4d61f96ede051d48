"""Checking commands: verify, inspect and the bverify stream.

Most cases use the known token for the IKM 6b * 32 at 128/256; tokens of other
widths are issued through ireq with a fixed Token ID and Blinding Factor and
answered by sign.
"""

import base64
import os
import re

from known_answers import load_vectors


V = load_vectors()
IKM = V["ikm"]
TOKEN = V["token"]                  # 128 ID bits: 88 characters ending in "=="
TOKEN_12 = V["token_12_bits"]       # 12 ID bits: 68 characters, the shortest form
# A point of G1 that is not the signature on this Token ID; the first 64
# characters of a token text are exactly its 48 signature bytes.
WRONG_SIGNATURE = V["blinded_signature"] + TOKEN[64:]
# One character of the Token ID changed; the signature stays.
ALTERED_ID = TOKEN[:70] + ("B" if TOKEN[70] != "B" else "C") + TOKEN[71:]
# All-zero bytes are no encoding of a point at all.
NO_POINT = "A" * 64 + TOKEN[64:]
FACTOR = "19" * 32
ID_HEX = "d3a5c7e9" * 8             # high and low bits set in every byte


def keygen(name, id_bits):
    return ("qtu", ["keygen", name, f"{id_bits}/256", IKM])


# The public-key-only image of the 128/256 target, written without qtu.
PUBLIC_ONLY = (bytes([0, 0]) + (128).to_bytes(2, "little") + (256).to_bytes(2, "little")
               + bytes(32) + bytes.fromhex(V["public_key"]))

USAGE_TOKEN = "Please provide a target [targ] and a token [token]. See help.\n"
USAGE_TARGET = "Please provide a target [targ]. See help.\n"
TOO_SHORT = "Token must be at least 49 bytes (68 base64 characters).\n"
NOT_BASE64 = "Invalid base64 provided\n"
LENGTH_88 = "Provided token base64 incorrect length for target (should be 88 characters).\n"
FIRST_LINE = "Target token length 88\n"
WRITE_FAILED = "Could not write to standard output.\n"


def wrong_bytes(given, wanted):
    return (f"Provided token ({given} bytes) of incorrect length for specified target "
            f"({wanted} bytes).\n")


def issue(ctx, target):
    """A token of the target through the whole exchange: ireq, sign, ireq again."""
    asked = ctx.qtu("ireq", target, ID_HEX, FACTOR)
    code = re.search(rb"Token Request Code: (\S+)\n", asked.stdout)
    assert code, f"ireq gave no code: {asked.stdout!r} {asked.stderr!r}"
    signed = ctx.qtu("sign", target, code.group(1).decode())
    assert signed.returncode == 0, f"sign failed: {signed.stdout!r}"
    done = ctx.qtu("ireq", target, ID_HEX, FACTOR, stdin=signed.stdout)
    token = re.search(rb"\nToken: (\S+)\n", done.stdout)
    assert done.returncode == 0 and token, f"ireq failed: {done.stdout!r}"
    return token.group(1).decode()


def issue_into(target, key):
    def step(ctx):
        ctx.values[key] = issue(ctx, target)
    return step


def inspect_lines(target, text):
    raw = base64.b64decode(text)
    signature, token_id = raw[:48], raw[48:]
    return (f"Token is valid for target {target}.\n\n"
            "Signature (hex): " + "".join(f"{b:02x} " for b in signature) + "\n"
            "Signature (base64): " + base64.b64encode(signature).decode() + "\n\n"
            "Token ID (hex): " + "".join(f"{b:02x} " for b in token_id) + "\n"
            "Token ID (base64): " + base64.b64encode(token_id).decode() + "\n")


CASES = []

# Argument rules, made before any target is looked at (none exists here).
for word in ("verify", "inspect"):
    CASES += [
        {"name": f"{word} without a token", "args": [word, "t"],
         "stderr": USAGE_TOKEN, "status": 1},
        {"name": f"{word} with a word too many", "args": [word, "t", TOKEN, "x"],
         "stderr": USAGE_TOKEN, "status": 1},
        {"name": f"{word} of 67 characters is refused before the target",
         "args": [word, "t", "A" * 67], "stderr": TOO_SHORT, "status": 1},
    ]
CASES += [
    {"name": "bverify without a target", "args": ["bverify"],
     "stderr": USAGE_TARGET, "status": 1},
    {"name": "bverify with a word too many", "args": ["bverify", "t", "x"],
     "stderr": USAGE_TARGET, "status": 1},
]

# Unknown target: 255 in all three; bverify keeps its standard output clean.
CASES += [
    {"name": "verify for no such target", "args": ["verify", "nosuch", TOKEN],
     "stdout": "Invalid target nosuch\n", "status": 255},
    {"name": "inspect for no such target", "args": ["inspect", "nosuch", TOKEN],
     "stdout": "Invalid target nosuch\n", "status": 255},
    {"name": "bverify for no such target", "args": ["bverify", "nosuch"],
     "stdin": TOKEN + "\n", "stderr": "Invalid target nosuch\n", "status": 255},
]

# Single checks against the 128/256 target.
SINGLE = [
    # (what, token text, verify stdout, inspect stdout, stderr, status)
    ("a valid token", TOKEN, "Verified!\n", inspect_lines("t", TOKEN), "", 0),
    ("an altered Token ID", ALTERED_ID, "Not verified!\n",
     "Token is not valid for target!\n", "", 1),
    ("a wrong signature", WRONG_SIGNATURE, "Not verified!\n",
     "Token is not valid for target!\n", "", 1),
    ("a signature that is no point", NO_POINT, "Not verified!\n",
     "Token is not valid for target!\n", "", 1),
    ("70 characters", TOKEN[:70], "", "", NOT_BASE64, 2),
    ("the 12-bit token", TOKEN_12, "", "", wrong_bytes(50, 64), 2),
    ("an 88-character text ending in one '='", TOKEN[:86] + "A=", "", "",
     wrong_bytes(65, 64), 2),
]
for what, text, verify_out, inspect_out, err, status in SINGLE:
    CASES += [
        {"name": f"verify of {what}", "setup": [keygen("t", 128)], "args": ["verify", "t", text],
         "stdout": verify_out, "stderr": err, "status": status},
        {"name": f"inspect of {what}", "setup": [keygen("t", 128)],
         "args": ["inspect", "t", text], "stdout": inspect_out, "stderr": err, "status": status},
    ]

CASES += [
    {"name": "a 64-bit token against a 128-bit target",
     "setup": [keygen("t", 128), keygen("t64", 64), issue_into("t64", "token")],
     "args": lambda ctx: ["verify", "t", ctx.values["token"]],
     "stderr": wrong_bytes(56, 64), "status": 2},
    {"name": "verify on a public-key-only target",
     "setup": [("write", "targets/pub.target", PUBLIC_ONLY)],
     "args": ["verify", "pub", TOKEN], "stdout": "Verified!\n"},
    {"name": "the 12-bit vector verifies against its target",
     "setup": [keygen("t12", 12)], "args": ["verify", "t12", TOKEN_12], "stdout": "Verified!\n"},
    {"name": "inspect shows the 12-bit Token ID truncated",
     "setup": [keygen("t12", 12)], "args": ["inspect", "t12", TOKEN_12],
     "stdout": inspect_lines("t12", TOKEN_12)},
]

# Tokens of every kind of width come out of ireq and verify.
for bits in (1, 7, 8, 9, 12, 15, 16, 64, 128, 255, 256):
    CASES.append({
        "name": f"a token issued at {bits} ID bits verifies",
        "setup": [keygen("w", bits), issue_into("w", "token")],
        "args": lambda ctx: ["verify", "w", ctx.values["token"]],
        "stdout": "Verified!\n"})

# The stream: one digit per read, messages on standard error.
CASES += [
    {"name": "bverify answers a valid, a wrong, a short and an unpadded token",
     "setup": [keygen("t", 128)], "args": ["bverify", "t"],
     "stdin": TOKEN + "\n" + WRONG_SIGNATURE + "\n" + TOKEN[:87] + "\n" + TOKEN[:86] + "AA\n",
     "stdout": FIRST_LINE + "0124", "stderr": LENGTH_88 + wrong_bytes(66, 64)},
    {"name": "bverify on a public-key-only target",
     "setup": [("write", "targets/pub.target", PUBLIC_ONLY)], "args": ["bverify", "pub"],
     "stdin": TOKEN + "\n" + ALTERED_ID + "\n", "stdout": FIRST_LINE + "01"},
    {"name": "bverify with no input ends after its first line",
     "setup": [keygen("t", 128)], "args": ["bverify", "t"], "stdout": FIRST_LINE},
    {"name": "bverify answers a last line without newline",
     "setup": [keygen("t", 128)], "args": ["bverify", "t"], "stdin": TOKEN + "\n" + TOKEN,
     "stdout": FIRST_LINE + "02", "stderr": LENGTH_88},
    {"name": "bverify answers a long line once, whatever it ends in",
     "setup": [keygen("t", 128)], "args": ["bverify", "t"], "stdin": "x" * 89 + TOKEN + "\n",
     "stdout": FIRST_LINE + "2", "stderr": LENGTH_88},
    {"name": "bverify of a line holding a zero character",
     "setup": [keygen("t", 128)], "args": ["bverify", "t"],
     "stdin": TOKEN[:10] + "\0" + TOKEN[11:] + "\n", "stdout": FIRST_LINE + "3",
     "stderr": NOT_BASE64},
    # The text ends at the first zero byte: at a multiple of four it is whole
    # groups, which announce fewer bytes than the target's (the trailing "="
    # before it counted as ever).
    {"name": "bverify of zero characters at multiples of four",
     "setup": [keygen("t", 128)], "args": ["bverify", "t"],
     "stdin": "".join(text + "\n" for text in ("\0" + TOKEN[1:], TOKEN[:40] + "\0" + TOKEN[41:],
                                               TOKEN[:6] + "==\0" + TOKEN[9:])),
     "stdout": FIRST_LINE + "444",
     "stderr": wrong_bytes(0, 64) + wrong_bytes(30, 64) + wrong_bytes(4, 64)},
    # Characters outside the alphabet are skipped, so the second line fills
    # only the first 63 bytes, the same as the valid token's: its last Token
    # ID byte must not show through.
    {"name": "bverify keeps no bytes of the previous token",
     "setup": [keygen("t", 128)], "args": ["bverify", "t"],
     "stdin": TOKEN + "\n" + TOKEN[:84] + "!!==\n", "stdout": FIRST_LINE + "01"},
    {"name": "bverify 12-bit tokens on their target",
     "setup": [keygen("t12", 12)], "args": ["bverify", "t12"],
     "stdin": TOKEN_12 + "\n" + TOKEN_12[:66] + "A=\n",
     "stdout": "Target token length 68\n01"},
    {"name": "bverify that cannot write", "setup": [keygen("t", 128)],
     "args": ["bverify", "t"], "stdin": TOKEN + "\n", "stdout_file": "/dev/full",
     "stderr": WRITE_FAILED, "status": 1},
]
