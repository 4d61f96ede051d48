"""qtu-request: every message and status of both forms, with qtu bsign as
the issuer and stand-ins for issuers that drop lines, sign with another
key, answer garbage or too many lines, end early, are killed or hang."""

import os
import stat

USAGE = ("Usage: qtu-request [--timeout SECONDS] TARGET COUNT -- COMMAND [ARG...]\n"
         "       qtu-request TARGET COUNT --state FILE\n"
         "       qtu-request --finish FILE\n"
         "       qtu-request --requests FILE\n"
         "Requests COUNT tokens of TARGET (1 to 100000000): from the issuer COMMAND in one go, "
         "or in two steps through the state FILE.\n")
COUNT_RANGE = "COUNT must be a whole number from 1 to 100000000.\n"
STARTED = "Bulk signing started. Enter token requests\n"
SHOP = ("qtu", ["keygen", "shop"])
OTHER = ("qtu", ["keygen", "other"])
STATE = "@PATH@/state"


def summary(obtained, refused, missing):
    return (f"{obtained} tokens obtained, {refused} answers refused, "
            f"{missing} requests without a token.\n")


def unmatched(n, whose="the target's key"):
    return f"{n} answers answer no waiting request under {whose}.\n"


def kept(n):
    return f"The states of {n} requests without a token stay in @PATH@/state.\n"


def unanswered(n, count):
    return f"The issuer's answers ended with {n} of {count} requests unanswered.\n"


def issuer(script):
    """A stand-in issuer: a shell pipeline around qtu bsign."""
    return ["--", "sh", "-c", script]


def state_file_gone(ctx, result):
    assert not os.path.exists(os.path.join(ctx.path, "state")), "the state file is still there"


def state_file_kept(waiting):
    def check(ctx, result):
        full = os.path.join(ctx.path, "state")
        mode = stat.S_IMODE(os.stat(full).st_mode)
        assert mode == 0o600, f"mode {mode:o}"
        with open(full, "rb") as f:
            data = f.read()
        entries = [data[k:k + 128] for k in range(128, len(data), 128)]
        live = sum(1 for e in entries if e[0] == 1)
        wiped = [e for e in entries if e[0] != 1]
        assert live == waiting, f"{live} states waiting, want {waiting}"
        assert all(e == bytes(128) for e in wiped), "a state of a written token is not wiped"
    return check


def chmod_state(mode):
    def step(ctx):
        os.chmod(os.path.join(ctx.path, "state"), mode)
    return step


def signed_by(target, drop=""):
    """The state step's request codes signed by target, lines dropped by sed."""
    def stdin(ctx):
        signed = ctx.qtu("bsign", target, stdin=ctx.values["request"]).stdout.decode()
        lines = signed.splitlines()
        dropped = {int(n) for n in drop.split(",") if n}
        return "".join(line + "\n" for k, line in enumerate(lines, 1) if k not in dropped)
    return stdin


CASES = [
    {"name": "--help shows the usage", "args": ["--help"], "stdout": USAGE},
    {"name": "--version names the version", "args": ["--version"],
     "stdout": "qtu-request 0.1.0\n"},
    {"name": "no arguments", "args": [], "stderr": USAGE, "status": 4},
    {"name": "a target alone", "args": ["shop"], "stderr": USAGE, "status": 4},
    {"name": "no issuer command after --", "args": ["shop", "3", "--"], "stderr": USAGE,
     "status": 4},
    {"name": "a third word that is neither -- nor --state", "args": ["shop", "3", "qtu"],
     "stderr": USAGE, "status": 4},
    {"name": "--timeout belongs to the one-go form alone",
     "args": ["--timeout", "60", "shop", "3", "--state", "@PATH@/state"], "stderr": USAGE,
     "status": 4},
    {"name": "--finish without a file", "args": ["--finish"], "stderr": USAGE, "status": 4},
    {"name": "--timeout of no seconds", "args": ["--timeout", "0", "shop", "3", "--", "true"],
     "stderr": "--timeout needs a number of seconds from 1 to 86400.\n" + USAGE, "status": 4},
] + [
    {"name": f"COUNT {count!r} is refused", "args": ["shop", count, "--", "qtu", "bsign", "shop"],
     "stderr": COUNT_RANGE + USAGE, "status": 4}
    for count in ["0", "-1", "+5", "abc", "1e3", "100000001", "18446744073709551617", "", "7 "]
] + [
    {"name": "no token path", "env": {"QUILLMERE_TOKEN_PATH": None},
     "args": ["shop", "2", "--", "qtu", "bsign", "shop"],
     "stderr": "The environment variable QUILLMERE_TOKEN_PATH does not exist! Please set it "
               "before using qtu-request.\n", "status": 3},
    {"name": "an unknown target", "args": ["nope", "2", "--", "qtu", "bsign", "nope"],
     "stderr": "Invalid target nope\n", "status": 3},

    # In one go.
    {"name": "one go with qtu bsign: every token", "setup": [SHOP],
     "args": ["shop", "5", "--", "qtu", "bsign", "shop"], "tokens": "TTTTT",
     "stderr": STARTED + summary(5, 0, 0)},
    {"name": "one go through ssh", "setup": [SHOP],
     "args": ["shop", "600", "--", "ssh", "issuer", "qtu", "bsign", "shop"], "tokens": "T" * 600,
     "stderr": STARTED + summary(600, 0, 0)},
    {"name": "an issuer that drops lines: empty lines in their places", "setup": [SHOP],
     "args": ["shop", "8"] + issuer("qtu bsign shop | sed '1d;4d;6,7d'"), "tokens": ".TT.T..T",
     "stderr": STARTED + summary(4, 0, 4), "status": 1},
    {"name": "an issuer that drops the last lines", "setup": [SHOP],
     "args": ["shop", "4"] + issuer("qtu bsign shop | head -n 2"), "tokens": "TT..",
     "stderr": STARTED + unanswered(2, 4) + summary(2, 0, 2), "status": 1},
    {"name": "an issuer that signs with another key", "setup": [SHOP, OTHER],
     "args": ["shop", "3", "--", "qtu", "bsign", "other"], "tokens": "...",
     "stderr": STARTED + unanswered(3, 3) + unmatched(3) + summary(0, 3, 3), "status": 2},
    {"name": "an issuer that answers garbage", "setup": [SHOP],
     "args": ["shop", "3"] + issuer("qtu bsign shop | sed 's/^./#/;2s/.*/short/'"),
     "tokens": "...",
     "stderr": STARTED + unanswered(3, 3) + "The issuer sent 3 lines that are no blinded signature.\n"
               + summary(0, 3, 3), "status": 2},
    {"name": "an issuer that answers points that answer nothing", "setup": [SHOP],
     "args": ["shop", "2"] + issuer("cat >/dev/null; qtu bsign shop 2>/dev/null <<E\n"
                                    "g7qt65wwZXUE/lFQpbUFf4V5CH8w145Qg7iBoaYuS2yhS6jobrj5qMfULOC70mUm\n"
                                    "E"),
     "tokens": "..", "stderr": unanswered(2, 2) + unmatched(1) + summary(0, 1, 2), "status": 2},
    {"name": "an issuer that answers too many lines", "setup": [SHOP],
     "args": ["shop", "3"] + issuer("qtu bsign shop | sed p"), "tokens": "TTT",
     "stderr": STARTED + unmatched(2) + "The issuer sent 1 lines more than there were "
               "requests.\n" + summary(3, 3, 0)},
    {"name": "an issuer that stops halfway", "setup": [SHOP],
     "args": ["shop", "5"] + issuer("head -n 2 | qtu bsign shop"), "tokens": "TT...",
     "stderr": STARTED + unanswered(3, 5) + summary(2, 0, 3), "status": 1},
    {"name": "an issuer that ends with a failure status", "setup": [SHOP],
     "args": ["shop", "4"] + issuer("qtu bsign shop 2>/dev/null | head -n 3; exit 3"),
     "tokens": "TTT.",
     "stderr": "The issuer ended with status 3.\n" + unanswered(1, 4) + summary(3, 0, 1),
     "status": 1},
    {"name": "an issuer that is killed", "setup": [SHOP],
     "args": ["shop", "4"] + issuer("qtu bsign shop 2>/dev/null | head -n 1; kill -9 $$"),
     "tokens": "T...",
     "stderr": "The issuer was killed by signal 9.\n" + unanswered(3, 4) + summary(1, 0, 3),
     "status": 1},
    {"name": "an issuer that never answers is stopped after the timeout", "setup": [SHOP],
     "args": ["--timeout", "1", "shop", "3", "--", "sleep", "30"], "tokens": "...",
     "stderr": "The issuer sent no answer for 1 s: it was stopped.\n" + summary(0, 0, 3),
     "status": 2},
    {"name": "an issuer that answers, then hangs", "setup": [SHOP],
     # 3 s: the answers must come before the timeout even on a loaded machine.
     "args": ["--timeout", "3", "shop", "3"] + issuer("head -n 2 | qtu bsign shop 2>/dev/null; "
                                                       "exec sleep 30"),
     "tokens": "TT.",
     "stderr": "The issuer sent no answer for 3 s: it was stopped.\n" + summary(2, 0, 1),
     "status": 1},
    {"name": "an issuer that cannot start", "setup": [SHOP],
     "args": ["shop", "3", "--", "/nonexistent/issuer"],
     "stderr": "Could not start /nonexistent/issuer: No such file or directory\n", "status": 2},

    # In two steps.
    {"name": "--state then --finish: every token, the state file removed",
     "setup": [SHOP, ("request", ["shop", "300", "--state", STATE])],
     "args": ["--finish", STATE], "stdin": signed_by("shop"), "tokens": "T" * 300,
     "stderr": summary(300, 0, 0), "check": state_file_gone},
    {"name": "--finish with lines dropped keeps only the missing states",
     "setup": [SHOP, ("request", ["shop", "6", "--state", STATE])],
     "args": ["--finish", STATE], "stdin": signed_by("shop", drop="2,3,6"), "tokens": "T..TT.",
     "stderr": kept(3) + summary(3, 0, 3), "status": 1, "check": state_file_kept(3)},
    {"name": "--requests gives the codes of the missing states, and a retry finishes",
     "setup": [SHOP, ("request", ["shop", "6", "--state", STATE]),
               lambda ctx: ctx.values.update(
                   first=ctx.request("--finish", STATE, stdin=signed_by("shop", "1,5")(ctx))),
               ("request", ["--requests", STATE])],
     "args": ["--finish", STATE], "stdin": signed_by("shop"), "tokens": "TT",
     "stderr": summary(2, 0, 0), "check": state_file_gone},
    {"name": "--finish refuses another key's signatures",
     "setup": [SHOP, OTHER, ("request", ["shop", "3", "--state", STATE])],
     "args": ["--finish", STATE], "stdin": signed_by("other"), "tokens": "...",
     "stderr": unmatched(3, "the state file's key") + kept(3) + summary(0, 3, 3), "status": 2,
     "check": state_file_kept(3)},
    {"name": "--finish with no answers at all",
     "setup": [SHOP, ("request", ["shop", "2", "--state", STATE])],
     "args": ["--finish", STATE], "tokens": "..",
     "stderr": kept(2) + summary(0, 0, 2), "status": 2, "check": state_file_kept(2)},
    {"name": "--state never over an existing file",
     "setup": [SHOP, ("write", "state", b"mine")],
     "args": ["shop", "2", "--state", STATE],
     "stderr": "Could not create the state file @PATH@/state: File exists\n", "status": 3,
     "check": lambda ctx, r: ctx.read("state") == b"mine" or (_ for _ in ()).throw(
         AssertionError("the existing file was changed"))},
    {"name": "--finish refuses a state file that others may read",
     "setup": [SHOP, ("request", ["shop", "2", "--state", STATE]), chmod_state(0o640)],
     "args": ["--finish", STATE],
     "stderr": "The state file @PATH@/state may be read or written by others: refused.\n",
     "status": 3},
    {"name": "--requests refuses a state file that others may write",
     "setup": [SHOP, ("request", ["shop", "2", "--state", STATE]), chmod_state(0o602)],
     "args": ["--requests", STATE],
     "stderr": "The state file @PATH@/state may be read or written by others: refused.\n",
     "status": 3},
    {"name": "--finish of a missing state file", "args": ["--finish", STATE],
     "stderr": "Could not open the state file @PATH@/state: No such file or directory\n",
     "status": 3},
    {"name": "--finish of a file that is no state file",
     "setup": [("write", "state", b"x" * 300), chmod_state(0o600)],
     "args": ["--finish", STATE],
     "stderr": "@PATH@/state is no request state file of qtu-request.\n", "status": 3},
    {"name": "--finish of a directory", "setup": [("mkdir", "state")],
     "args": ["--finish", STATE],
     "stderr": "Could not open the state file @PATH@/state: Is a directory\n", "status": 3},
]
