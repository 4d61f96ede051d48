"""Issuance: ireq, sign and bsign.

Target t is made from the known input keying material, so the whole exchange
of the token-scheme vectors (request code, blinded signature, token) must come
out byte for byte; p is its public-key-only copy, u a target with another key.
"""

import base64
import os
import re


from known_answers import load_vectors


V = load_vectors()
IKM = V["ikm"]
ID = V["token_id"]
FACTOR = V["blinding_factor"]
CODE = V["token_request_code"]
BLINDED = V["blinded_signature"]
TOKEN = V["token"]
# The unblinded signature of the vector token: itself a point of G1.
SIGNATURE_TEXT = TOKEN[:64]
SIGNATURE = base64.b64decode(TOKEN)[:48]
INFINITY = base64.b64encode(b"\xc0" + bytes(47)).decode()
NOT_A_POINT = "A" * 64  # 48 zero bytes: the compression flag is clear
GROUP_ORDER = 0x73eda753299d7d483339d80809a1d80553bda402fffe5bfeffffffff00000001
HIGH_FACTOR = "ff" * 32
HIGH_FACTOR_REDUCED = f"{int(HIGH_FACTOR, 16) % GROUP_ORDER:064x}"

KEYGEN_T = ("qtu", ["keygen", "t", "128/256", IKM])
STRIP_P = ("qtu", ["strip", "t", "p"])
KEYGEN_U = ("qtu", ["keygen", "u", "128/256", "5a" * 32])
T = [KEYGEN_T]
T_P = [KEYGEN_T, STRIP_P]

NOTICE = ("A Token Request Code has been generated. Provide this code to the signer. Once you "
          "have received a signature, enter it below to generate your token.\n")
PROMPT = "Enter your signature: "
MISMATCH = ("Signature does not match Token ID for target. Did the signer sign for the wrong "
            "target or sign the wrong request?\n")
NO_SECRET_KEY = ("Target or private key unavailable. Are you sure you have a private key for "
                 "this target?\n")
SIGNING_FAILED = "Signing failed. Is the token request valid?\n"
STARTED = "Bulk signing started. Enter token requests\n"
INVALID_REQUEST = "Invalid request length\n"
ID_TOO_LONG = ("If providing a Token ID, it must be 256 bits (64 hexadecimal digits) or less \n")
BAD_FACTOR = "If providing a blinding factor, it must be 32 bytes (64 hexadecimal digits)\n"
SIGN_USAGE = "Please provide a target [targ] and a Token Request Code [req]. See help.\n"
BSIGN_USAGE = "Please provide a target [targ]. See help.\n"


def shown(code):
    return NOTICE + f"Token Request Code: {code}\n" + PROMPT


def finished(code, token_bytes, verdict):
    return shown(code) + "\nToken: " + base64.b64encode(token_bytes).decode() + "\n" + verdict


def code_of(ctx, *ireq_args):
    """The request code that ireq prints for these arguments (given id and factor)."""
    out = ctx.qtu("ireq", *ireq_args).stdout.decode()
    return re.search(r"Token Request Code: (\S{64})\n", out).group(1)


def signed(ctx, target, code):
    r = ctx.qtu("sign", target, code)
    assert r.returncode == 0, r
    return r.stdout.decode()


def reference_exchange(*ireq_args):
    """stdin for ireq: the issuer's answer to the request these arguments make;
    the whole reference transcript is kept in ctx.values["reference"]."""
    def answer(ctx):
        sig = signed(ctx, "t", code_of(ctx, *ireq_args))
        ctx.values["reference"] = ctx.qtu("ireq", *ireq_args, stdin=sig).stdout
        return sig
    return answer


def token_carries(prefix):
    """The printed token verifies and its Token ID bytes are prefix, then zeros."""
    def check(ctx, result):
        out = result.stdout.decode()
        assert out.endswith("Verified!\n"), out
        token = base64.b64decode(re.search(r"\nToken: (\S+)\n", out).group(1))
        assert token[48:] == prefix + bytes(16 - len(prefix)), token[48:].hex()
    return check


VECTOR_EXCHANGE = ["ireq", "t", ID, FACTOR]

CASES = [
    # ireq: arguments
    {"name": "ireq without a target shows the program name", "args": ["ireq"],
     "argv0": "./qtu", "stderr": "A target name must be provided, e.g. ./qtu req [targ]\n",
     "status": 1},
    {"name": "ireq with four arguments", "setup": T, "args": ["ireq", "t", ID, FACTOR, "x"],
     "stdout": "Too many arguments. Exiting.\n", "status": 1},
    {"name": "ireq with a 65-digit id", "setup": T, "args": ["ireq", "t", "0" * 65, FACTOR],
     "stderr": ID_TOO_LONG, "status": 1},
    {"name": "a bad id is reported before a bad factor", "setup": T,
     "args": ["ireq", "t", "0" * 65, "19"], "stderr": ID_TOO_LONG, "status": 1},
    {"name": "ireq with a 63-digit factor", "setup": T, "args": ["ireq", "t", ID, FACTOR[:63]],
     "stderr": BAD_FACTOR, "status": 1},
    {"name": "ireq with a 65-digit factor", "setup": T, "args": ["ireq", "t", ID, FACTOR + "1"],
     "stderr": BAD_FACTOR, "status": 1},
    {"name": "ireq on an unknown target makes no code", "setup": T,
     "args": ["ireq", "nosuch", ID, FACTOR], "stdout": "Invalid target nosuch\n", "status": 1},
    {"name": "ireq on an unknown target with a random id and factor", "args": ["ireq", "nosuch"],
     "stdout": "Invalid target nosuch\n", "status": 1},

    # ireq: the exchange
    {"name": "ireq completes the vector exchange", "setup": T, "args": VECTOR_EXCHANGE,
     "stdin": BLINDED + "\n", "stdout": shown(CODE) + "\nToken: " + TOKEN + "\nVerified!\n"},
    {"name": "ireq on a public-key-only target runs the whole exchange", "setup": T_P,
     "args": ["ireq", "p", ID, FACTOR], "stdin": BLINDED + "\n",
     "stdout": shown(CODE) + "\nToken: " + TOKEN + "\nVerified!\n"},
    # 128 ID bits read 16 of the 32 bytes: the digits beyond do not change the code.
    {"name": "ireq accepts a 64-digit id", "setup": T, "args": ["ireq", "t", ID + "ff" * 16, FACTOR],
     "stdout": shown(CODE) + "Invalid signature length\n", "status": 1},
    {"name": "id 0a1 makes the same request as 0a01, the rest of the id zero", "setup": T,
     "args": ["ireq", "t", "0a1", FACTOR], "stdin": reference_exchange("t", "0a01", FACTOR),
     "stdout": lambda ctx: ctx.values["reference"], "check": token_carries(b"\x0a\x01")},
    {"name": "an empty id is all zeros", "setup": T, "args": ["ireq", "t", "", FACTOR],
     "stdin": reference_exchange("t", "00", FACTOR),
     "stdout": lambda ctx: ctx.values["reference"], "check": token_carries(b"")},
    {"name": "a factor above the group order acts as its residue", "setup": T,
     "args": ["ireq", "t", ID, HIGH_FACTOR],
     "stdin": reference_exchange("t", ID, HIGH_FACTOR_REDUCED),
     "stdout": lambda ctx: ctx.values["reference"],
     "check": token_carries(bytes.fromhex(ID))},
] + [
    {"name": f"ireq rejects {what}", "setup": T, "args": VECTOR_EXCHANGE, "stdin": line,
     "stdout": shown(CODE) + "Invalid signature length\n", "status": 1}
    for what, line in [
        ("a 63-character signature line", BLINDED[:63] + "\n"),
        ("a 65-character signature line", BLINDED + "A\n"),
        ("a signature line ending in CRLF", BLINDED + "\r\n"),
        ("a signature line without newline", BLINDED),
        ("end of input at the prompt", ""),
    ]
] + [
    {"name": "ireq refuses a blinded signature that is not a point", "setup": T,
     "args": VECTOR_EXCHANGE, "stdin": NOT_A_POINT + "\n",
     "stdout": shown(CODE) + "Failed to generate token.\n", "status": 1},
    # The answer to the vector request unblinds to the vector signature, which
    # belongs to another Token ID or to another target's key.
    {"name": "a signature for another request shows the token, then refuses it", "setup": T,
     "args": ["ireq", "t", "ff" + ID[2:], FACTOR], "stdin": BLINDED + "\n",
     "stdout": lambda ctx: finished(code_of(ctx, "t", "ff" + ID[2:], FACTOR),
                                    SIGNATURE + bytes.fromhex("ff" + ID[2:]), MISMATCH),
     "status": 1},
    {"name": "a signature by another target's key shows the token, then refuses it",
     "setup": [KEYGEN_T, KEYGEN_U], "args": ["ireq", "u", ID, FACTOR], "stdin": BLINDED + "\n",
     "stdout": lambda ctx: shown(code_of(ctx, "u", ID, FACTOR)) + "\nToken: " + TOKEN + "\n"
     + MISMATCH, "status": 1},
    {"name": "the point at infinity as answer gives a token that fails", "setup": T,
     "args": VECTOR_EXCHANGE, "stdin": INFINITY + "\n",
     "stdout": finished(CODE, b"\xc0" + bytes(47) + bytes.fromhex(ID), MISMATCH), "status": 1},

    # sign
    {"name": "sign answers the vector request", "setup": T, "args": ["sign", "t", CODE],
     "stdout": BLINDED + "\n"},
    {"name": "sign returns the point at infinity unchanged", "setup": T,
     "args": ["sign", "t", INFINITY], "stdout": INFINITY + "\n"},
    {"name": "sign with one argument", "setup": T, "args": ["sign", "t"], "stderr": SIGN_USAGE,
     "status": 1},
    {"name": "sign with three arguments", "setup": T, "args": ["sign", "t", CODE, "x"],
     "stderr": SIGN_USAGE, "status": 1},
    {"name": "sign refuses a 63-character request before looking at the target",
     "args": ["sign", "nosuch", CODE[:63]],
     "stderr": "Token request code must be 48 bytes (64 base64 characters).\n", "status": 1},
    {"name": "sign on a public-key-only target", "setup": T_P, "args": ["sign", "p", CODE],
     "stdout": NO_SECRET_KEY, "status": 1},
    {"name": "sign on an unknown target", "args": ["sign", "nosuch", CODE],
     "stdout": NO_SECRET_KEY, "status": 1},
    {"name": "sign refuses 64 characters that are not a point", "setup": T,
     "args": ["sign", "t", NOT_A_POINT], "stdout": SIGNING_FAILED, "status": 1},
    {"name": "sign refuses 64 characters outside the alphabet", "setup": T,
     "args": ["sign", "t", "!" * 64], "stdout": SIGNING_FAILED, "status": 1},

    # bsign
    {"name": "bsign without a target", "args": ["bsign"], "stderr": BSIGN_USAGE, "status": 1},
    {"name": "bsign with two arguments", "setup": T, "args": ["bsign", "t", "x"],
     "stderr": BSIGN_USAGE, "status": 1},
    {"name": "bsign on a public-key-only target never starts", "setup": T_P,
     "args": ["bsign", "p"], "stdin": CODE + "\n", "stdout": NO_SECRET_KEY, "status": 1},
    {"name": "bsign on an unknown target", "args": ["bsign", "nosuch"], "stdin": CODE + "\n",
     "stdout": NO_SECRET_KEY, "status": 1},
    {"name": "bsign ends at end of input", "setup": T, "args": ["bsign", "t"],
     "stderr": STARTED},
    {"name": "bsign signs in input order and skips a short line", "setup": T,
     "args": ["bsign", "t"],
     "stdin": f"{CODE}\n{INFINITY}\n{SIGNATURE_TEXT}\n0123456789\n{BLINDED}\n",
     "stdout": lambda ctx: BLINDED + "\n" + INFINITY + "\n" + signed(ctx, "t", SIGNATURE_TEXT)
     + signed(ctx, "t", BLINDED),
     "stderr": STARTED + INVALID_REQUEST},
    # One answer per line: a request at the end of a longer line is never signed.
    {"name": "bsign rejects a 129-character line once and signs nothing of it", "setup": T,
     "args": ["bsign", "t"], "stdin": "A" * 65 + CODE + "\n", "stderr": STARTED + INVALID_REQUEST},
    {"name": "bsign rejects a 65-character line once", "setup": T, "args": ["bsign", "t"],
     "stdin": CODE + "A\n" + CODE + "\n", "stdout": BLINDED + "\n",
     "stderr": STARTED + INVALID_REQUEST},
    {"name": "bsign rejects a CRLF line and a last line without newline", "setup": T,
     "args": ["bsign", "t"], "stdin": CODE + "\r\n" + CODE,
     "stderr": STARTED + INVALID_REQUEST * 2},
    {"name": "bsign goes on after a request that is not a point", "setup": T,
     "args": ["bsign", "t"], "stdin": f"{NOT_A_POINT}\n{CODE}\n", "stdout": BLINDED + "\n",
     "stderr": STARTED + SIGNING_FAILED},
    # The short line after the first request is never read.
    {"name": "bsign stops at the first signature that cannot be written", "setup": T,
     "args": ["bsign", "t"], "stdin": f"{CODE}\nshort\n", "stdout_file": "/dev/full",
     "stderr": STARTED + "Could not write to standard output.\n", "status": 1},
]
