"""qtu-redeem: every digit and message of the one-token form and of the
stream, on the default SQLite store in the token path.

The tokens are the known answers of tests/data and tokens issued through
qtu's own exchange (ireq, sign, ireq) with a fixed Token ID.
"""

import base64
import os
import stat
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cli"))
from cases_checking import (ALTERED_ID, FIRST_LINE, IKM, LENGTH_88, NOT_BASE64,  # noqa: E402
                            NO_POINT, PUBLIC_ONLY, TOKEN, TOKEN_12, WRITE_FAILED,
                            WRONG_SIGNATURE, issue, keygen, wrong_bytes)

ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"


def other_spelling(text):
    """The same bytes with an unused low bit of the last character set otherwise."""
    body = text.rstrip("=")
    last = ALPHABET[ALPHABET.index(body[-1]) ^ 1]
    other = body[:-1] + last + text[len(body):]
    assert other != text and base64.b64decode(other) == base64.b64decode(text)
    return other


TOKEN_OTHER = other_spelling(TOKEN)
TOKEN_12_OTHER = other_spelling(TOKEN_12)
NUL_LINE = TOKEN[:10] + "\0" + TOKEN[11:]
UNPADDED = TOKEN[:86] + "AA"

USAGE = ("Usage: qtu-redeem [--store STORE] TARGET [--also TARGET]... [TOKEN]\n"
         "       qtu-redeem [--store STORE] --retire TARGET|PUBLICKEY [--force]\n"
         "       qtu-redeem [--store STORE] --keys\n"
         "Redeems each valid token of TARGET or of an --also TARGET once: one TOKEN, or one "
         "token per line of standard input.\n"
         "--retire removes the spent records of a key that no target holds any more; --keys "
         "lists the recorded keys.\n"
         "STORE: a postgresql:// or postgres:// URI, or the path of an SQLite file (default: "
         "$QUILLMERE_SPENT_STORE, else spent.sqlite in the token path).\n")
REDEEMED = "Redeemed!\n"
SPENT = "Already redeemed!\n"
NOT_VERIFIED = "Not verified!\n"
NO_TOKEN_PATH = ("The environment variable QUILLMERE_TOKEN_PATH does not exist! Please set it "
                 "before using qtu-redeem.\n")
PASSWORD = ("A password in --store is shown to every user of this machine: put it in the "
            "password file (~/.pgpass or PGPASSFILE) or a service file.\n")
SHOP = keygen("shop", 128)


def redeem(*words, stdin=b""):
    return ("redeem", list(words), stdin)


def issue_into(target, key):
    def step(ctx):
        ctx.values[key] = issue(ctx, target)
    return step


def store_file(name="spent.sqlite", exists=True, mode=0o600):
    def check(ctx, result):
        path = os.path.join(ctx.path, name)
        assert os.path.exists(path) == exists, f"{path} exists: {os.path.exists(path)}"
        if exists:
            got = stat.S_IMODE(os.stat(path).st_mode)
            assert got == mode, f"{path} has mode {got:o}"
    return check


def then_redeem(words, status):
    """After the case, the same store gives this status to these words."""
    def check(ctx, result):
        again = ctx.redeem(*words)
        assert again.returncode == status, f"then {words}: {again.returncode} {again.stdout!r}"
    return check


def qtu_says_nothing(ctx, *words):
    r = ctx.qtu(*words)
    assert (r.stdout, r.stderr, r.returncode) == (b"", b"", 0), f"qtu {words}: {r}"


CASES = [
    # Arguments.
    {"name": "no arguments", "args": [], "stderr": USAGE, "status": 7},
    {"name": "three words", "args": ["shop", TOKEN, "x"], "stderr": USAGE, "status": 7},
    {"name": "--store without a store", "args": ["--store"], "stderr": USAGE, "status": 7},
    {"name": "--store with an empty name", "args": ["--store", "", "shop"],
     "stderr": "--store needs the name of a store.\n" + USAGE, "status": 7},
    {"name": "an unknown option", "args": ["-x", "shop"],
     "stderr": "Unknown option -x\n" + USAGE, "status": 7},
    {"name": "--help", "args": ["--help"], "stdout": USAGE},
    {"name": "qtu itself has no redeem word: it ends silently with status 0",
     "setup": [SHOP, lambda ctx: qtu_says_nothing(ctx, "redeem", "shop", TOKEN)],
     "args": ["shop", TOKEN], "stdout": REDEEMED},
    {"name": "a password in --store is refused before anything is read",
     "args": ["--store", "postgresql://user:secret@localhost/spent", "shop", TOKEN],
     "stderr": PASSWORD, "status": 7},
    {"name": "no token path", "env": {"QUILLMERE_TOKEN_PATH": None}, "args": ["shop", TOKEN],
     "stderr": NO_TOKEN_PATH, "status": 255},
    {"name": "no such target", "args": ["nosuch", TOKEN],
     "stderr": "Invalid target nosuch\n", "status": 255, "check": store_file(exists=False)},
    {"name": "a stream of no such target", "args": ["nosuch"], "stdin": TOKEN + "\n",
     "stderr": "Invalid target nosuch\n", "status": 255, "check": store_file(exists=False)},

    # One token: each digit as the exit status with its line of text.
    {"name": "a valid token is redeemed, in an owner-only store made on first use",
     "setup": [SHOP], "args": ["shop", TOKEN], "stdout": REDEEMED,
     "check": store_file()},
    {"name": "the same token again", "setup": [SHOP, redeem("shop", TOKEN)],
     "args": ["shop", TOKEN], "stdout": SPENT, "status": 5},
    {"name": "another spelling of a redeemed token",
     "setup": [SHOP, redeem("shop", TOKEN)], "args": ["shop", TOKEN_OTHER], "stdout": SPENT,
     "status": 5},
    {"name": "a redeemed token under a stripped copy of its target",
     "setup": [SHOP, ("qtu", ["strip", "shop", "shop-public"]), redeem("shop", TOKEN)],
     "args": ["shop-public", TOKEN], "stdout": SPENT, "status": 5},
    {"name": "a public-key-only target", "setup": [("write", "targets/pub.target", PUBLIC_ONLY)],
     "args": ["pub", TOKEN], "stdout": REDEEMED, "check": then_redeem(["pub", TOKEN], 5)},
    {"name": "a token with the same Token ID under another key is not spent",
     "setup": [SHOP, ("qtu", ["keygen", "other", "128/256", "5a" * 32]),
               issue_into("shop", "mine"), issue_into("other", "theirs"),
               lambda ctx: ctx.redeem("shop", ctx.values["mine"])],
     "args": lambda ctx: ["other", ctx.values["theirs"]], "stdout": REDEEMED},
    {"name": "a wrong signature: not valid, and no store is made", "setup": [SHOP],
     "args": ["shop", WRONG_SIGNATURE], "stdout": NOT_VERIFIED, "status": 1,
     "check": store_file(exists=False)},
    {"name": "an altered Token ID", "setup": [SHOP], "args": ["shop", ALTERED_ID],
     "stdout": NOT_VERIFIED, "status": 1},
    {"name": "a signature that is no point", "setup": [SHOP], "args": ["shop", NO_POINT],
     "stdout": NOT_VERIFIED, "status": 1},
    {"name": "a text of the wrong length", "setup": [SHOP], "args": ["shop", TOKEN[:87]],
     "stderr": LENGTH_88, "status": 2, "check": store_file(exists=False)},
    {"name": "a 12-bit token against a 128-bit target", "setup": [SHOP],
     "args": ["shop", TOKEN_12], "stderr": LENGTH_88, "status": 2},
    {"name": "a text whose padding announces another length", "setup": [SHOP],
     "args": ["shop", UNPADDED], "stderr": wrong_bytes(66, 64), "status": 4},
    {"name": "12-bit tokens and their other spelling",
     "setup": [keygen("t12", 12), redeem("t12", TOKEN_12)], "args": ["t12", TOKEN_12_OTHER],
     "stdout": SPENT, "status": 5},
    {"name": "a redeemed token whose answer cannot be written stays redeemed",
     "setup": [SHOP], "args": ["shop", TOKEN], "stdout_file": "/dev/full",
     "stderr": WRITE_FAILED, "status": 6, "check": then_redeem(["shop", TOKEN], 5)},

    # Where the store is.
    {"name": "QUILLMERE_SPENT_STORE names the store",
     "env": {"QUILLMERE_SPENT_STORE": "@PATH@/elsewhere.sqlite"}, "setup": [SHOP],
     "args": ["shop", TOKEN], "stdout": REDEEMED,
     "check": lambda ctx, r: (store_file("elsewhere.sqlite")(ctx, r),
                              store_file(exists=False)(ctx, r))},
    {"name": "an empty QUILLMERE_SPENT_STORE is no store",
     "env": {"QUILLMERE_SPENT_STORE": ""}, "setup": [SHOP], "args": ["shop", TOKEN],
     "stdout": REDEEMED, "check": store_file()},
    {"name": "--store wins over QUILLMERE_SPENT_STORE",
     "env": {"QUILLMERE_SPENT_STORE": "@PATH@/elsewhere.sqlite"}, "setup": [SHOP],
     "args": ["--store=@PATH@/given.sqlite", "shop", TOKEN], "stdout": REDEEMED,
     "check": lambda ctx, r: (store_file("given.sqlite")(ctx, r),
                              store_file("elsewhere.sqlite", exists=False)(ctx, r))},
    {"name": "a store in a missing directory", "setup": [SHOP],
     "args": ["--store", "@PATH@/missing/spent.sqlite", "shop", TOKEN],
     "stderr": "Could not open spent-token store: @PATH@/missing/spent.sqlite: No such file or "
               "directory\n", "status": 6},
    {"name": "a store that is no database",
     "setup": [SHOP, ("write", "spent.sqlite", "not a database, just text " * 40)],
     "args": ["shop", TOKEN],
     "stderr": "Could not open spent-token store: @PATH@/spent.sqlite: file is not a database\n",
     "status": 6},

    # The stream.
    {"name": "the stream answers every digit",
     "setup": [SHOP, issue_into("shop", "second")], "args": ["shop"],
     "stdin": lambda ctx: "\n".join([TOKEN, TOKEN, TOKEN_OTHER, WRONG_SIGNATURE, TOKEN[:87],
                                     NUL_LINE, UNPADDED, ctx.values["second"],
                                     ctx.values["second"]]) + "\n",
     "stdout": FIRST_LINE + "055123405",
     "stderr": LENGTH_88 + NOT_BASE64 + wrong_bytes(66, 64)},
    {"name": "the stream and the one-token form share the store",
     "setup": [SHOP, redeem("shop", TOKEN)], "args": ["shop"], "stdin": TOKEN + "\n",
     "stdout": FIRST_LINE + "5", "check": then_redeem(["shop", TOKEN_OTHER], 5)},
    {"name": "a stream's redemptions are seen by the next stream",
     "setup": [SHOP, redeem("shop", stdin=TOKEN + "\n")], "args": ["shop"],
     "stdin": TOKEN + "\n" + ALTERED_ID + "\n", "stdout": FIRST_LINE + "51"},
    {"name": "a stream of 12-bit tokens", "setup": [keygen("t12", 12)], "args": ["t12"],
     "stdin": TOKEN_12 + "\n" + TOKEN_12_OTHER + "\n" + TOKEN_12[:66] + "A=\n",
     "stdout": "Target token length 68\n051"},
    {"name": "a stream with no input makes its store and ends after its first line",
     "setup": [SHOP], "args": ["shop"], "stdout": FIRST_LINE, "check": store_file()},
    {"name": "a stream answers a last line without newline as bverify does", "setup": [SHOP],
     "args": ["shop"], "stdin": TOKEN + "\n" + TOKEN, "stdout": FIRST_LINE + "02",
     "stderr": LENGTH_88},
    {"name": "a stream whose store cannot be opened says so before its first line",
     "setup": [SHOP], "args": ["--store", "@PATH@/missing/spent.sqlite", "shop"],
     "stdin": TOKEN + "\n",
     "stderr": "Could not open spent-token store: @PATH@/missing/spent.sqlite: No such file or "
               "directory\n", "status": 1},
    {"name": "a stream on a store that is no database",
     "setup": [SHOP, ("write", "spent.sqlite", "not a database, just text " * 40)],
     "args": ["shop"], "stdin": TOKEN + "\n",
     "stderr": "Could not open spent-token store: @PATH@/spent.sqlite: file is not a database\n",
     "status": 1},
    {"name": "a stream that cannot write its first line records nothing", "setup": [SHOP],
     "args": ["shop"], "stdin": TOKEN + "\n", "stdout_file": "/dev/full",
     "stderr": WRITE_FAILED, "status": 1, "check": then_redeem(["shop", TOKEN], 0)},
]
