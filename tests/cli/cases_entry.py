"""Entry, dispatch, help and path."""

HELP = (
    "Quillmere Token Utility (qtu)\n"
    "This tool can be used to generate and process Credit Tokens for use with the Quillmere Protocol.\n\n"
    "Warning: This tool lets you do insecure or broken things! Be careful with it.\n"
    "qtu is still under development! Do not assume it is secure or complete yet.\n"
    "In particular, note that keys and tokens are currently stored unencrypted on-disk.\n\n"
    "{p} help - display this help\n"
    "{p} path - display your token path\n"
    "{p} list - list available targets - use \"{p} list verbose\" to also display format specifiers and paths to target files\n"
    "{p} keygen [targ] - create a new target [targ] using the default token format (128/256) and the system true randomness source\n"
    "{p} keygen [targ] [tfs] - create a new target[targ] using token format [tfs] and the system true randomness source\n"
    "{p} keygen [targ] [tfs] [ikm] - create a new target [targ] using token format specifier [tfs] and 32-byte hexadecimal seed [ikm]\n"
    "{p} info [targ] - dump all available target information for target [targ], including keys\n"
    "{p} strip [targin] [targout] - duplicate target [targin] as [targout], removing Secret Key (for distribution as a Public-Key-only target)\n"
    "{p} ireq [targ] - interactively generate a Token Request Code for target [targ] using a random Token ID and Blinding Factor\n"
    "{p} ireq [targ] [id] - interactively generate a Token Request Code for target [targ] using a set Token ID [id] and a random Blinding Factor\n"
    "{p} ireq [targ] [id] [factor] - interactively generate a Token Request Code for target [targ] using a set Token ID [id] and Blinding Factor [factor]\n"
    "{p} sign [targ] [req] - generate a signature for Token Request Code [req], on target [targ]\n"
    "{p} bsign [targ] - bulk-sign token requests, accepting Token Request Codes on stdin and outputting signatures to stdout\n"
    "{p} verify [targ] [token] - verify token [token] against target [targ], as base64 - returns 0 on verified\n"
    "{p} bverify [targ] - bulk-verify tokens against target [targ], accepting base64 tokens on stdin and outputting 0 (verified) or 1 to stdout\n"
    "{p} inspect [targ] [token] - inpect a token [token] for target [targ], to see its token ID and signature\n"
    "{p} shorten [targ] [token] - shorten a token [token] for target [targ], generating a symmetrically-verifiable short token\n"
).replace("{p}", "qtu")

NO_VARIABLE = ("The environment variable QUILLMERE_TOKEN_PATH does not exist! "
               "Please set it before using qtu.\n")
PATH_LINE = "Token Path (from QUILLMERE_TOKEN_PATH environment variable): "

CASES = [
    {"name": "help prints the 22 pieces", "args": ["help"], "stdout": HELP},
    {"name": "help ignores further words", "args": ["help", "me", "now"], "stdout": HELP},
    {"name": "help needs the token path variable", "args": ["help"],
     "env": {"QUILLMERE_TOKEN_PATH": None}, "stderr": NO_VARIABLE, "status": 1},
    {"name": "an unknown word needs the variable too", "args": ["nothing"],
     "env": {"QUILLMERE_TOKEN_PATH": None}, "stderr": NO_VARIABLE, "status": 1},
    {"name": "path shows the variable", "args": ["path"], "stdout": PATH_LINE + "@PATH@\n"},
    {"name": "path ignores further words", "args": ["path", "x"], "stdout": PATH_LINE + "@PATH@\n"},
    {"name": "an empty token path is shown as it is", "args": ["path"], "token_path": "",
     "stdout": PATH_LINE + "\n"},
    {"name": "a token path is not normalised", "args": ["path"], "token_path": "/srv//tok/",
     "stdout": PATH_LINE + "/srv//tok/\n"},
    {"name": "no command word", "args": [],
     "stderr": "Provide at least one argument. Try \"qtu help\" for more information.\n",
     "status": 1},
    {"name": "the program name is shown as invoked", "args": [], "argv0": "./qtu",
     "stderr": "Provide at least one argument. Try \"./qtu help\" for more information.\n",
     "status": 1},
    {"name": "help that cannot be written is no success", "args": ["help"],
     "stdout_file": "/dev/full", "stderr": "Could not write to standard output.\n", "status": 1},
    {"name": "shorten is not a command", "args": ["shorten", "t", "x"]},
    {"name": "command words are case-sensitive", "args": ["Help"]},
    {"name": "the empty word is unknown", "args": [""]},
    {"name": "no abbreviations", "args": ["pat"]},
]
