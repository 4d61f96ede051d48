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

# Several keys, retiring a key, listing the keys, and the forms of a store.
SHOP_KEY = PUBLIC_ONLY[38:134].hex()
OTHER = ("qtu", ["keygen", "other", "128/256", "5a" * 32])
NEW_SHOP_KEY = ("qtu", ["keygen", "shop", "128/256", "7d" * 32])
FORM = ("The store is neither a postgresql:// URI nor a path: give a PostgreSQL database as "
        "postgresql://USER@HOST:PORT/DATABASE?PARAMETER=VALUE&..., a file as a path (./NAME).\n")
NEITHER = ("{} is neither a target nor a public key (192 hexadecimal digits, as qtu info shows "
           "it).\n")
HELD = ("The target {} still holds this key: a redeemer that accepts it would accept its tokens "
        "again. Replace or remove the target first, or give --force.\n")


def retired(count):
    return f"Retired the key: {count} spent-token records removed.\n"


def public_key_of(ctx, name):
    with open(os.path.join(ctx.path, "targets", name + ".target"), "rb") as f:
        return f.read()[38:134].hex()


def old_key_back(name):
    """After the case the old shop key comes back as a target of its own."""
    def step(ctx):
        with open(os.path.join(ctx.path, "targets", name + ".target"), "wb") as f:
            f.write(PUBLIC_ONLY)
    return step


def then(*checks):
    def check(ctx, result):
        for c in checks:
            c(ctx, result)
    return check


def no_file_made(ctx, result):
    made = [n for n in os.listdir(ctx.path) if n != "targets"]
    assert made == [], f"files made: {made}"
    assert not any(n.startswith("host=") for n in os.listdir(".")), "a file made here"


CASES += [
    {"name": "--also: a token of the other key is redeemed, under that key",
     "setup": [SHOP, OTHER, issue_into("other", "theirs")],
     "args": lambda ctx: ["shop", "--also", "other", ctx.values["theirs"]], "stdout": REDEEMED,
     "check": lambda ctx, r: then_redeem(["other", ctx.values["theirs"]], 5)(ctx, r)},
    {"name": "--also: the same Token ID under two keys is two tokens",
     "setup": [SHOP, OTHER, redeem("shop", TOKEN), issue_into("other", "theirs")],
     "args": lambda ctx: ["shop", "--also", "other", ctx.values["theirs"]], "stdout": REDEEMED,
     "check": then_redeem(["other", "--also", "shop", TOKEN], 5)},
    {"name": "--also: a token of neither key", "setup": [SHOP, OTHER],
     "args": ["other", "--also", "shop", WRONG_SIGNATURE], "stdout": NOT_VERIFIED, "status": 1},
    {"name": "--also: a stream of both keys",
     "setup": [SHOP, OTHER, issue_into("other", "theirs")], "args": ["other", "--also", "shop"],
     "stdin": lambda ctx: "\n".join([TOKEN, ctx.values["theirs"], TOKEN_OTHER,
                                     ctx.values["theirs"], WRONG_SIGNATURE]) + "\n",
     "stdout": FIRST_LINE + "00551"},
    {"name": "--also: targets of different token lengths are refused",
     "setup": [SHOP, keygen("t12", 12)], "args": ["shop", "--also", "t12", TOKEN],
     "stderr": "Targets shop and t12 make tokens of different lengths: one redeemer takes the "
               "keys of one token length.\n", "status": 7, "check": store_file(exists=False)},
    {"name": "--also: no such target", "setup": [SHOP], "args": ["shop", "--also", "nosuch"],
     "stdin": TOKEN + "\n", "stderr": "Invalid target nosuch\n", "status": 255},
    {"name": "--also without a target", "setup": [SHOP], "args": ["shop", "--also"],
     "stderr": USAGE, "status": 7},
    {"name": "--also before the first target", "setup": [SHOP],
     "args": ["--also", "shop", "shop"], "stderr": "Unknown option --also\n" + USAGE,
     "status": 7},
    {"name": "at most eight targets", "setup": [SHOP],
     "args": ["shop"] + ["--also", "shop"] * 8 + [TOKEN],
     "stderr": "One redeemer takes at most 8 targets.\n", "status": 7},

    {"name": "--retire: the records of a key no target holds, given in hexadecimal",
     "setup": [SHOP, redeem("shop", TOKEN), NEW_SHOP_KEY], "args": ["--retire", SHOP_KEY],
     "stdout": retired(1),
     "check": lambda ctx, r: (old_key_back("old")(ctx), then_redeem(["old", TOKEN], 0)(ctx, r))},
    {"name": "--retire: the key's digits may be spaced as qtu debug output spaces them",
     "setup": [SHOP, redeem("shop", TOKEN), NEW_SHOP_KEY],
     "args": ["--retire", " ".join(SHOP_KEY[i:i + 2] for i in range(0, 192, 2))],
     "stdout": retired(1)},
    {"name": "--retire: refused while a target holds the key", "setup": [SHOP, redeem("shop", TOKEN)],
     "args": ["--retire", "shop"], "stderr": HELD.format("shop"), "status": 1,
     "check": then_redeem(["shop", TOKEN], 5)},
    {"name": "--retire: refused while a copy under another name holds the key",
     "setup": [SHOP, redeem("shop", TOKEN), ("qtu", ["strip", "shop", "kept"]), NEW_SHOP_KEY],
     "args": ["--retire", SHOP_KEY.upper()], "stderr": HELD.format("kept"), "status": 1,
     "check": then_redeem(["kept", TOKEN], 5)},
    {"name": "--retire --force: removed though a target holds it",
     "setup": [SHOP, redeem("shop", TOKEN)], "args": ["--retire", "shop", "--force"],
     "stdout": retired(1), "check": then_redeem(["shop", TOKEN], 0)},
    {"name": "--retire removes that key's records alone",
     "setup": [SHOP, OTHER, issue_into("other", "theirs"), redeem("shop", TOKEN),
               lambda ctx: ctx.redeem("other", ctx.values["theirs"])],
     "args": ["--force", "--retire", "shop"], "stdout": retired(1),
     "check": lambda ctx, r: then_redeem(["other", ctx.values["theirs"]], 5)(ctx, r)},
    {"name": "--retire of a key with no records", "setup": [SHOP, NEW_SHOP_KEY],
     "args": ["--retire", SHOP_KEY], "stdout": retired(0)},
    {"name": "--retire: neither a target nor a key", "args": ["--retire", "nosuch"],
     "stderr": NEITHER.format("nosuch"), "status": 255},
    {"name": "--retire: a key one digit short", "args": ["--retire", SHOP_KEY[:-1]],
     "stderr": NEITHER.format(SHOP_KEY[:-1]), "status": 255},
    {"name": "--retire: no targets directory to look through",
     "setup": [lambda ctx: os.rmdir(os.path.join(ctx.path, "targets"))],
     "args": ["--retire", SHOP_KEY], "stderr": "Could not list directory at token path.\n",
     "status": 255},
    {"name": "--force without --retire", "setup": [SHOP], "args": ["--force", "shop", TOKEN],
     "stderr": USAGE, "status": 7},
    {"name": "--retire with a target to redeem", "setup": [SHOP],
     "args": ["--retire", "shop", "shop"], "stderr": USAGE, "status": 7},
    {"name": "--retire and --keys at once", "setup": [SHOP],
     "args": ["--retire", "shop", "--keys"], "stderr": USAGE, "status": 7},
    {"name": "--keys: each recorded key with its count of spent tokens",
     "setup": [SHOP, OTHER, issue_into("other", "theirs"), redeem("shop", stdin=TOKEN + "\n"),
               lambda ctx: ctx.redeem("other", ctx.values["theirs"])],
     "args": ["--keys"],
     "stdout": lambda ctx: "".join(sorted([f"{SHOP_KEY} 1\n",
                                           f"{public_key_of(ctx, 'other')} 1\n"]))},
    {"name": "--keys after the only key was retired: nothing is listed",
     "setup": [SHOP, redeem("shop", TOKEN), ("redeem", ["--retire", "shop", "--force"])],
     "args": ["--keys"], "stdout": ""},

    {"name": "a libpq keyword string is refused, not taken for a file name",
     "setup": [SHOP], "args": ["--store", "host=db dbname=spent user=r", "shop", TOKEN],
     "stderr": FORM, "status": 7, "check": no_file_made},
    {"name": "a keyword string with a password: refused, the password not shown",
     "setup": [SHOP], "args": ["--store=dbname=spent password=secret", "shop"],
     "stdin": TOKEN + "\n", "stderr": FORM, "status": 7},
    {"name": "a keyword string in QUILLMERE_SPENT_STORE",
     "env": {"QUILLMERE_SPENT_STORE": "service=spent"}, "setup": [SHOP],
     "args": ["shop", TOKEN], "stderr": FORM, "status": 7},
    {"name": "a URI of another scheme", "setup": [SHOP],
     "args": ["--store", "sqlite:///@PATH@/spent.sqlite", "shop", TOKEN], "stderr": FORM,
     "status": 7},
    {"name": "an sslpassword in --store is refused too", "setup": [SHOP],
     "args": ["--store", "postgresql://user@localhost/spent?sslpassword=secret", "shop", TOKEN],
     "stderr": PASSWORD, "status": 7},
    {"name": "a store schema of the system is refused", "setup": [SHOP],
     "args": ["--store", "postgresql:///spent?host=@PATH@&schema=pg_temp", "shop", TOKEN],
     "stderr": "Could not open spent-token store: PostgreSQL: the schema pg_temp is a system or "
               "temporary schema: the store needs one that every redeemer shares\n",
     "status": 6},
    {"name": "a timeout that is no number of milliseconds", "setup": [SHOP],
     "args": ["--store", "postgresql:///spent?host=@PATH@&lock_timeout=5s", "shop", TOKEN],
     "stderr": "Could not open spent-token store: PostgreSQL: lock_timeout= takes a number of "
               "milliseconds above 0\n", "status": 6},
]
