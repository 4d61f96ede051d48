#!/usr/bin/env python3
"""Every command block of README.md and of the guides doc/*.md runs as
written, here or in .ci/run.

Each ```sh block of those files is known to this test by its first line (a
block it does not know fails, so a new block needs a way to run):
  - blocks that build a preset or the packages, or install them, run in
    .ci/run on a fresh clone: their lines must stand there as written, in
    order, one after another (leading blanks and a trailing "|| exit 1"
    aside);
  - the blocks that list a spent-token store's keys and retire one run in
    tests/redeem/test_redeem_stores.py's retire check (ctests
    redeem_retire_*), which reads them from doc/stores.md by their first
    lines: each must be a first line of its RETIRE_BLOCKS table, and the
    block it finds by that line must be this very block;
  - the short run of bench/bulk.sh runs here with the source's bench/
    beside the build tree;
  - every other block runs here, in bash with errexit and pipefail, in a
    fresh directory with `qtu` on PATH, a HOME of its own and the files it
    names, and what it leaves is checked.
The first ```console block of README.md (keygen, strip, list) runs here
too, and its output must be what the README shows ("..." ends a line's
shown part). Each ```python block runs against the installed module and
must print the ```text block that follows it. A block whose tool (parallel,
cc, pkg-config, valgrind, taskset) is missing is skipped with a message, and
the test then ends with status 77. Every failure names the file and line of
its block.

Usage: test_readme.py SOURCE_DIR BUILD_DIR QTU LIBDIR CMAKE PYTHON_DIR
"""

import base64
import importlib.util
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "cli"))
from known_answers import load_vectors  # noqa: E402

SKIP = 77


class Failed(Exception):
    pass


def readme_blocks(path):
    """(language, text, line number) of each fenced block of a Markdown file."""
    blocks = []
    with open(path, encoding="utf-8") as file:
        lines = file.read().split("\n")
    i = 0
    while i < len(lines):
        fence = re.match(r"^```(\w*)$", lines[i])
        if fence:
            start = i
            i += 1
            while lines[i] != "```":
                i += 1
            blocks.append((fence.group(1), "\n".join(lines[start + 1:i]) + "\n", start + 1))
        i += 1
    return blocks


class Sandbox:
    """A fresh directory: bin/qtu, HOME, a token path with its targets
    directory, the working directory, and build/default leading to the
    build tree under test."""

    def __init__(self, root, ctx):
        self.ctx = ctx
        self.root = root
        self.bin = os.path.join(root, "bin")
        self.home = os.path.join(root, "home")
        self.cwd = os.path.join(root, "work")
        self.tokens = os.path.join(root, "tokens")
        for path in (self.bin, self.home, self.cwd, os.path.join(self.tokens, "targets")):
            os.makedirs(path)
        os.symlink(ctx["qtu"], os.path.join(self.bin, "qtu"))
        os.makedirs(os.path.join(self.cwd, "build"))
        os.symlink(ctx["build"], os.path.join(self.cwd, "build", "default"))
        self.env = dict(os.environ, HOME=self.home, QUILLMERE_TOKEN_PATH=self.tokens,
                        PATH=self.bin + os.pathsep + os.environ["PATH"])
        for name in ("XDG_DATA_DIRS", "XDG_DATA_HOME", "PKG_CONFIG_PATH", "LD_LIBRARY_PATH",
                     "MANPATH", "BASH_COMPLETION_USER_DIR"):
            self.env.pop(name, None)

    def run(self, script, env=None, stdin=b""):
        done = subprocess.run(["bash", "-euo", "pipefail", "-c", script], cwd=self.cwd,
                              env=env or self.env, input=stdin, capture_output=True,
                              timeout=600)
        return done

    def must(self, script, env=None):
        done = self.run(script, env)
        if done.returncode != 0:
            raise Failed(f"status {done.returncode} from:\n{script}\n"
                         f"{done.stdout.decode()}{done.stderr.decode()}")
        return done.stdout.decode()

    def qtu(self, *words, stdin=b"", path=None):
        env = dict(self.env, QUILLMERE_TOKEN_PATH=path or self.tokens)
        return subprocess.run([os.path.join(self.bin, "qtu"), *words], env=env, input=stdin,
                              capture_output=True)

    def known_shop(self, path=None):
        """The known-answer target as shop, under the token path."""
        done = self.qtu("keygen", "shop", "128/256", self.ctx["known"]["ikm"], path=path)
        if done.returncode != 0:
            raise Failed(f"keygen of the known target failed: {done.stdout!r}")

    def write(self, name, data):
        with open(os.path.join(self.cwd, name), "wb") as file:
            file.write(data if isinstance(data, bytes) else data.encode())

    def read(self, name):
        with open(os.path.join(self.cwd, name), "rb") as file:
            return file.read()

    def requests(self, count, path=None):
        """Token Request Codes from ireq, each left unanswered."""
        codes = []
        for _ in range(count):
            out = self.qtu("ireq", "shop", path=path).stdout.decode()
            codes.append(re.search(r"^Token Request Code: (\S{64})$", out, re.M).group(1))
        return codes


def altered_token(token):
    raw = bytearray(base64.b64decode(token))
    raw[60] ^= 4
    return base64.b64encode(bytes(raw)).decode()


def mixed_tokens(box):
    """A known token, an altered one and a short line; their digits."""
    token = box.ctx["known"]["token"]
    lines = [token, altered_token(token), token[:40], token]
    return lines, "0120"


# --- blocks run here ----------------------------------------------------------

def run_install(box, block):
    checks = """
echo "=== checks"
[ "$(command -v qtu)" = "$HOME/.local/bin/qtu" ] || { echo "qtu is $(command -v qtu)"; exit 1; }
qtu help | head -n 1
if command -v man >/dev/null; then man -w qtu; else echo "no man"; fi
loader=/usr/share/bash-completion/bash_completion
if [ -f "$loader" ]; then
    bash --norc --noprofile -c '. "$1" && __load_completion qtu && complete -p qtu' bash "$loader"
else
    echo "no bash-completion"
fi
"""
    out = box.must(block + checks).split("=== checks\n", 1)[-1].splitlines()
    home = box.home
    if out[0] != "Quillmere Token Utility (qtu)":
        raise Failed(f"qtu help after the install: {out[0]!r}")
    if out[1] != "no man" and out[1] != f"{home}/.local/share/man/man1/qtu.1.gz":
        raise Failed(f"man -w qtu after the install: {out[1]!r}")
    if out[2] != "no bash-completion" and out[2] != "complete -F _qtu qtu":
        raise Failed(f"bash-completion after the install: {out[2]!r}")
    return [f"{what} is not installed: not checked after the install"
            for what in ("man", "bash-completion") if f"no {what}" in out]


def run_token_path(box, block):
    box.must(block + '[ -d "$QUILLMERE_TOKEN_PATH/targets" ]\n'
             '[ "$QUILLMERE_TOKEN_PATH" = "$HOME/.quillmere" ]\n')
    return []


def run_pairing(box, block):
    box.known_shop()
    lines, digits = mixed_tokens(box)
    box.write("tokens", "".join(line + "\n" for line in lines))
    out = box.must(block)
    want = "".join(f"{d} {line}\n" for d, line in zip(digits, lines))
    if out != want:
        raise Failed(f"the pairing gave:\n{out}want:\n{want}")
    return []


def needs(*tools):
    missing = [tool for tool in tools if shutil.which(tool) is None]
    if missing:
        return [f"{', '.join(missing)} not installed: block not run"]
    return None


def gnu_parallel_missing():
    try:
        done = subprocess.run(["parallel", "--version"], capture_output=True, text=True)
    except OSError:
        return ["GNU parallel not installed: block not run"]
    if not done.stdout.startswith("GNU parallel"):
        return ["GNU parallel not installed: block not run"]
    return None


def run_parallel_sign(box, block):
    if (skip := gnu_parallel_missing()):
        return skip
    box.known_shop()
    lines = [*box.requests(3), "not a request", *box.requests(1)]
    box.write("requests", "".join(line + "\n" for line in lines))
    box.must(block)
    alone = box.qtu("bsign", "shop", stdin=box.read("requests")).stdout
    got = box.read("signatures")
    if got != alone or got.count(b"\n") != 4:
        raise Failed(f"parallel bsign wrote {got!r}, one bsign {alone!r}")
    return []


def run_parallel_verify(box, block):
    if (skip := gnu_parallel_missing()):
        return skip
    box.known_shop()
    lines, digits = mixed_tokens(box)
    box.write("tokens", "".join(line + "\n" for line in lines))
    box.must(block)
    got = box.read("results").decode()
    if got != f"Target token length 88\n{digits}":
        raise Failed(f"the spread bverify wrote {got!r}")
    return []


FAKE_SSH = """#!/bin/bash
# ssh HOST [--] COMMAND...: runs COMMAND here, in the host's own HOME, with
# SHELL set as sshd sets it from the account (parallel's remote worker execs
# $SHELL, and the caller's environment may have none).
while [[ $1 == -* ]]; do case $1 in -[oilpF]) shift 2 ;; *) shift ;; esac; done
host=$1; shift
[[ ${1-} == -- ]] && shift
export HOME=$HOSTS/$host SHELL=/bin/bash
mkdir -p "$HOME" && cd "$HOME" && exec bash -c "$*"
"""
FAKE_SCP = """#!/bin/bash
# scp SOURCE HOST:PATH: copies into the host's HOME.
destination=$2
host=${destination%%:*} path=${destination#*:}
cp "$1" "$HOSTS/$host/$path"
"""


def run_hosts(box, block):
    """The hosts are directories: ssh and scp are stand-ins that run here."""
    if (skip := gnu_parallel_missing()):
        return skip
    for name, text in (("ssh", FAKE_SSH), ("scp", FAKE_SCP)):
        path = os.path.join(box.bin, name)
        with open(path, "w", encoding="ascii") as file:
            file.write(text)
        os.chmod(path, 0o755)
    hosts = os.path.join(box.root, "hosts")
    env = dict(box.env, HOSTS=hosts)
    box.known_shop()
    lines, digits = mixed_tokens(box)
    box.write("tokens", "".join(line + "\n" for line in lines))
    box.must(block, env=env)
    got = box.read("results").decode()
    if got != f"Target token length 88\n{digits}":
        raise Failed(f"bverify over the hosts wrote {got!r}, log {box.read('log')!r}")
    for host in ("v1", "v2", "v3"):
        target = os.path.join(hosts, host, ".quillmere", "targets", "shop.target")
        with open(target, "rb") as file:
            if file.read(2) != b"\x00\x00":
                raise Failed(f"{host} got a target with a secret key")
    return []


def run_request(box, block):
    """The requester's blocks: qtu-request of the build on PATH beside qtu,
    the known target as shop; 1,000 tokens that bverify finds valid, and no
    state file left."""
    os.symlink(os.path.join(box.ctx["build"], "request", "qtu-request"),
               os.path.join(box.bin, "qtu-request"))
    box.known_shop()
    box.must(block)
    tokens = box.read("tokens").decode().split("\n")
    if len(tokens) != 1001 or tokens[-1] != "" or not all(tokens[:-1]):
        raise Failed(f"qtu-request wrote {len(tokens) - 1} lines, not 1,000 tokens")
    done = box.qtu("bverify", "shop", stdin=box.read("tokens"))
    if done.stdout != b"Target token length 88\n" + b"0" * 1000:
        raise Failed(f"bverify of the tokens: {done.stdout[:200]!r}")
    if os.path.exists(os.path.join(box.cwd, "shop.state")):
        raise Failed("the state file is left after every token was written")
    return []


def install_tree(box):
    """The build tree installed under $HOME/.local; the prefix."""
    prefix = os.path.join(box.home, ".local")
    install = [box.ctx["cmake"], "--install", box.ctx["build"], "--prefix", prefix]
    done = subprocess.run(install, capture_output=True, text=True)
    if done.returncode != 0:
        raise Failed(f"cmake --install failed:\n{done.stdout}{done.stderr}")
    return prefix


def library_setup(box):
    """The guides' one C example in check_token.c, the known target as
    shop.target, $token, and the build tree installed under $HOME/.local."""
    c_blocks = [block for block in box.ctx["blocks"] if block.lang == "c"]
    if len(c_blocks) != 1:
        raise Failed(f"{len(c_blocks)} C examples in the README and the guides, want one: "
                     + ", ".join(block.where for block in c_blocks))
    box.write("check_token.c", c_blocks[0].text)
    box.known_shop()
    prefix = install_tree(box)
    return prefix, dict(box.env, token=box.ctx["known"]["token"])


def run_check_token(box, block):
    if (skip := needs("cc", "pkg-config")):
        return skip
    prefix, env = library_setup(box)
    # Under this prefix, as the README says, pkg-config and the loader are told.
    lib = os.path.join(prefix, box.ctx["libdir"])
    env.update(PKG_CONFIG_PATH=os.path.join(lib, "pkgconfig"), LD_LIBRARY_PATH=lib)
    out = box.must(block, env=env)
    if out != "Verified!\n":
        raise Failed(f"check_token wrote {out!r}")
    return []


def run_other_prefix(box, block):
    if (skip := needs("cc", "pkg-config", "readelf")):
        return skip
    _, env = library_setup(box)
    checks = """
target=$QUILLMERE_TOKEN_PATH/targets/shop.target
printf '%s' "$token" | base64 -d | ./check_token "$target"
printf '%s' "$token" | base64 -d | ./check_token_static "$target"
readelf -dW check_token | grep -c 'RUNPATH.*'"$libdir"
readelf -dW check_token_static | grep -c 'libqmtoken' || true
"""
    out = box.must(block + checks, env=env)
    want = "Verified!\nVerified!\nVerified!\n1\n0\n"
    if out != want:
        raise Failed(f"the other prefix gave {out!r}, want {want!r}")
    return []


def run_pitfalls(box, block):
    box.known_shop()
    token = box.ctx["known"]["token"]
    env = dict(box.env, pasted=f" {token}\r\n")
    box.write("tokens.txt", f"{token}\r\n{altered_token(token)} \r\n")
    out = box.must(block, env=env)
    if out != "accepted\n01":
        raise Failed(f"the pitfalls example wrote {out!r}")
    return []


def instrumented(build):
    """The sanitizers this build's own code was compiled with ("" for none):
    valgrind cannot run such programs, and such builds leave the benchmarks
    out."""
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as file:
        found = re.search(r"^QTU_SANITIZE:\w+=(.*)$", file.read(), re.M)
    return found.group(1).strip() if found else ""


def run_bulk(box, block):
    """bench/bulk.sh at the small sizes the block gives, from a directory
    that holds the source's bench/ beside build/default."""
    if (skip := needs("taskset")):
        return skip
    if not os.path.exists(os.path.join(box.ctx["build"], "bench", "gen_bulk")):
        return ["this build leaves the benchmarks out: block not run"]
    os.symlink(os.path.join(box.ctx["source"], "bench"), os.path.join(box.cwd, "bench"))
    out = box.must(block)
    for section in ("median wall time", "scaling over", "requester:"):
        if section not in out:
            raise Failed(f"bulk.sh printed no {section!r} section:\n{out}")
    return []


def run_callgrind(box, block):
    """The count by hand: one line, callgrind's instruction count."""
    if (skip := needs("valgrind", "taskset")):
        return skip
    if (sanitizers := instrumented(box.ctx["build"])):
        return [f"qtu is built with -fsanitize={sanitizers}, which valgrind cannot run: block not run"]
    with open("/proc/cpuinfo", encoding="ascii") as file:
        if not re.search(r"^flags\s*:.*\badx\b", file.read(), re.M):
            return ["the CPU has no ADX, which QMTOKEN_ADX=1 forces: block not run"]
    box.known_shop()
    lines, _ = mixed_tokens(box)
    box.write("tokens", "".join(line + "\n" for line in lines))
    out = box.must(block)
    if not re.fullmatch(r"==\d+== Collected : \d+\n", out):
        raise Failed(f"the callgrind count wrote {out!r}")
    return []


def run_python(box, block, shown):
    """The Python example against the module installed under $HOME/.local,
    with no copy of the library on the loader's path; it must print what
    the guide shows."""
    prefix = install_tree(box)
    env = dict(box.env, PYTHONPATH=os.path.join(prefix, box.ctx["python_dir"]),
               PYTHONDONTWRITEBYTECODE="1")
    done = subprocess.run([sys.executable, "-c", block], cwd=box.cwd, env=env,
                          capture_output=True, text=True, timeout=600)
    if (done.returncode, done.stderr, done.stdout) != (0, "", shown):
        raise Failed(f"the Python example gave status {done.returncode}\n"
                     f"stdout {done.stdout!r}, want {shown!r}\nstderr {done.stderr}")
    return []


# --- the first console block ------------------------------------------------

def shown_matches(shown, got):
    if shown.endswith("..."):
        return got.startswith(shown[:-3].split(": ")[0] + ": ") and len(got) > len(shown)
    return shown == got


def run_console(box, text):
    """Each "$ command" runs in a fresh token path; its output must be the
    lines shown under it."""
    env_path = os.path.join(box.root, "console")
    os.makedirs(os.path.join(env_path, "targets"))
    steps = re.split(r"^\$ ", text, flags=re.M)[1:]
    for step in steps:
        command, *shown = step.rstrip("\n").split("\n")
        words = command.split()
        if words[0] != "qtu":
            raise Failed(f"console command {command!r} is not a qtu command")
        got = box.qtu(*words[1:], path=env_path).stdout.decode().rstrip("\n").split("\n")
        if len(got) != len(shown) or not all(map(shown_matches, shown, got)):
            raise Failed(f"$ {command} wrote:\n" + "\n".join(got) + "\nthe page shows:\n"
                         + "\n".join(shown))
    return []


# --- the table ----------------------------------------------------------------

def redeem_stores(source):
    """tests/redeem/test_redeem_stores.py as a module: its RETIRE_BLOCKS
    table and the readme_block() it runs them by."""
    path = os.path.join(source, "tests", "redeem", "test_redeem_stores.py")
    found = importlib.util.spec_from_file_location("test_redeem_stores", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


CI = "ci"
STORES = "stores"
BLOCKS = {
    'cmake --preset default && cmake --build --preset default -j"$(nproc)" && tool/exchange.sh':
        CI,
    'cmake --preset default && cmake --build --preset default -j"$(nproc)" && ctest': CI,
    "cmake -B build/programs -DQTU_BUILD_TESTS=OFF -DQTU_BUILD_BENCH=OFF": CI,
    'cmake --install build/default --prefix "$HOME/.local"': run_install,
    "export QUILLMERE_TOKEN_PATH=$HOME/.quillmere": run_token_path,
    "# $pasted: a token as it came": run_pitfalls,
    "# Pair each digit with its token": run_pairing,
    "parallel --pipe --keep-order --will-cite --block 1M 'qtu bsign shop'": run_parallel_sign,
    "{": run_parallel_verify,
    "qtu strip shop shop-public": run_hosts,
    "cc check_token.c": run_check_token,
    "qtu-request shop 1000 -- qtu bsign shop > tokens": run_request,
    "qtu-request shop 1000 --state shop.state > requests": run_request,
    "export PKG_CONFIG_PATH=$HOME/.local/": run_other_prefix,
    'cmake --preset default && cmake --build --preset default -j"$(nproc)"\n': CI,
    "cmake --preset sanitize": CI,
    "cmake --preset fuzz": CI,
    "N_CALLGRIND=0 N_WALL=20 N_SCALE=300 RUNS=1": run_bulk,
    "QMTOKEN_ADX=1 taskset -c 0 valgrind --tool=callgrind": run_callgrind,
}


def handler_of(text, stores):
    """The way to run a block: the one key its first line begins with (a key
    ending in a newline is a whole first line), or STORES for a first line of
    the retire check's table."""
    first = text.split("\n")[0]
    if first in stores.RETIRE_BLOCKS:
        return STORES
    found = [how for start, how in BLOCKS.items()
             if (text.startswith(start) if start.endswith("\n") else first.startswith(start))]
    return found[0] if len(found) == 1 else None


def ci_lines(path):
    lines = []
    with open(path, encoding="utf-8") as file:
        for line in file:
            line = line.strip()
            if line.endswith("|| exit 1"):
                line = line[:-len("|| exit 1")].rstrip()
            lines.append(line)
    return lines


def in_ci(text, ci):
    want = [line.strip() for line in text.rstrip("\n").split("\n")]
    return any(ci[i:i + len(want)] == want for i in range(len(ci) - len(want) + 1))


class Block:
    """A fenced block of a page: its language, its text, where it stands, and
    the text of the block after it on the same page (or None)."""

    def __init__(self, page, lang, text, line, following):
        self.page, self.lang, self.text, self.following = page, lang, text, following
        self.where = f"{page}:{line}"


def pages(source):
    """README.md, then every guide doc/*.md in name order, relative to source."""
    guides = sorted(name for name in os.listdir(os.path.join(source, "doc"))
                    if name.endswith(".md"))
    return ["README.md", *(os.path.join("doc", name) for name in guides)]


def page_blocks(source):
    blocks = []
    for page in pages(source):
        found = readme_blocks(os.path.join(source, page))
        for k, (lang, text, line) in enumerate(found):
            following = found[k + 1][:2] if k + 1 < len(found) else None
            blocks.append(Block(page, lang, text, line, following))
    return blocks


def check_block(block, ctx, ci, stores, skips):
    """Runs or finds one block; returns what was done, raises Failed."""
    if block.lang == "console":
        if block.page != "README.md" or ctx["console_done"]:
            return None
        ctx["console_done"] = True
        with tempfile.TemporaryDirectory() as root:
            run_console(Sandbox(root, ctx), block.text)
        return "ran  {} (console)"
    if block.lang == "python":
        if block.following is None or block.following[0] != "text":
            raise Failed("a python block without the text block of its output after it")
        with tempfile.TemporaryDirectory() as root:
            run_python(Sandbox(root, ctx), block.text, block.following[1])
        return "ran  {} (python)"
    if block.lang != "sh":
        return None
    how = handler_of(block.text, stores)
    if how is None:
        raise Failed(f"a command block this test does not know:\n{block.text}")
    if how == CI:
        if not in_ci(block.text, ci):
            raise Failed(f"not in .ci/run as written:\n{block.text}")
        return "ci   {}"
    if how == STORES:
        try:
            found = stores.readme_block(block.text.split("\n")[0])
        except AssertionError as why:
            found = f"no block: {why}"
        if found != block.text:
            raise Failed(f"the retire check runs another text:\n{found}")
        return "runs {} (tests/redeem/test_redeem_stores.py retire)"
    with tempfile.TemporaryDirectory() as root:
        skipped = how(Sandbox(root, ctx), block.text)
    skips += [f"{block.where}: {why}" for why in skipped]
    return f"{'skip' if skipped else 'ran '} {{}} ({how.__name__})"


def main():
    if len(sys.argv) != 7:
        print(__doc__, file=sys.stderr)
        return 2
    source, build, qtu, libdir, cmake, python_dir = sys.argv[1:]
    blocks = page_blocks(source)
    ctx = {"source": os.path.abspath(source), "build": os.path.abspath(build),
           "qtu": os.path.abspath(qtu), "libdir": libdir, "cmake": cmake,
           "python_dir": python_dir, "blocks": blocks, "console_done": False,
           "known": load_vectors(os.path.join(source, "tests", "data", "token-scheme.txt"))}
    ci = ci_lines(os.path.join(source, ".ci", "run"))
    stores = redeem_stores(source)
    failures, skips, ran = [], [], 0
    for block in blocks:
        try:
            done = check_block(block, ctx, ci, stores, skips)
        except (Failed, subprocess.TimeoutExpired, OSError) as failure:
            failures.append(f"{block.where}: {failure}")
            continue
        if done is not None:
            print(done.format(block.where))
            ran += 1
    if not ctx["console_done"]:
        failures.append("README.md: no console block of keygen, strip and list")
    for failure in failures:
        print(f"FAIL: {failure}", file=sys.stderr)
    for skip in skips:
        print(f"SKIP: {skip}")
    if failures:
        return 1
    print(f"blocks of {', '.join(pages(source))}: {ran} checked")
    return SKIP if skips else 0


if __name__ == "__main__":
    sys.exit(main())
