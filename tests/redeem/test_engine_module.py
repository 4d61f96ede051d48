#!/usr/bin/env python3
"""libpq is loaded only for a PostgreSQL store.

Links: read back with readelf -d and ldd, neither qtu-redeem nor qtu,
veiltrial, qtu-request and the shared library needs libpq or any library
that only libpq pulls in (those libpq's closure holds beyond the closure of
the file's other needs); the PostgreSQL engine's module needs libpq.

Runs: under the dynamic loader's own trace (LD_DEBUG=files), qtu-redeem on
an SQLite store, single form, stream and --keys, loads SQLite and never the
module, libpq or what libpq pulls in; on a PostgreSQL store (a socket
directory with no server, so no server is needed) it loads the module and
libpq, which shows that the trace sees them.

Failures: a copy of qtu-redeem in a tree without the module, with a module
whose libpq cannot be found, and with a library in the module's place that
is no engine, says why and fails for a PostgreSQL store (single form,
stream, --keys), and still redeems on an SQLite store.

Usage: test_engine_module.py QTU QTU_REDEEM MODULE LIBQMTOKEN_SO PROGRAM...
(PROGRAM: the other programs that must not link libpq)
"""

import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
VECTORS = os.path.join(HERE, "..", "data", "token-scheme.txt")
TIMEOUT = 60
# A PostgreSQL store whose server is not there: the engine is loaded, then
# the connection fails.
NO_SERVER = "postgresql://qtu@/postgres?host=/nonexistent-qtu-socket-dir"
REDEEM_NOT_VALID, REDEEM_STORE_FAILED = 1, 6

failures = []


def fail(text):
    failures.append(text)
    print("FAIL: " + text)


def needed(path):
    out = subprocess.run(["readelf", "-d", "-W", path], capture_output=True, text=True,
                         check=True).stdout
    return set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out))


def closure(path):
    """soname -> resolved path of every library the file loads, through ldd"""
    out = subprocess.run(["ldd", path], capture_output=True, text=True, check=True).stdout
    found = {}
    for line in out.splitlines():
        match = re.match(r"\s*(\S+) => (\S+)", line)
        if match:
            found[match.group(1)] = match.group(2)
    return found


def known(name):
    with open(VECTORS, encoding="ascii") as file:
        for line in file:
            fields = line.split()
            if len(fields) == 2 and fields[0] == name:
                return fields[1]
    raise SystemExit(f"{VECTORS} has no {name}")


def check_links(redeem, module, others):
    module_needs = closure(module)
    libpq = module_needs.get("libpq.so.5") or next(
        (path for name, path in module_needs.items() if name.startswith("libpq.")), None)
    if libpq is None:
        fail(f"the module {module} does not link libpq: {sorted(module_needs)}")
        return set()
    libpq_name = next(name for name, path in module_needs.items() if path == libpq)
    libpq_closure = set(closure(libpq)) | {libpq_name}
    print(f"libpq: {libpq}; with what it pulls in: {len(libpq_closure)} libraries")
    forbidden_for_redeem = None
    for path in [redeem, *others]:
        own = needed(path)
        rest = set()
        for name, resolved in closure(path).items():
            if name in own and not name.startswith("libpq."):
                rest |= set(closure(resolved)) | {name}
        forbidden = libpq_closure - rest
        if forbidden_for_redeem is None:
            forbidden_for_redeem = forbidden
        bad_needed = sorted(own & forbidden)
        bad_loaded = sorted(set(closure(path)) & forbidden)
        if bad_needed or bad_loaded:
            fail(f"{path} needs {bad_needed} and loads {bad_loaded}, of libpq's libraries")
        else:
            print(f"ok   {os.path.basename(path)}: NEEDED {sorted(own)}")
    return forbidden_for_redeem


def traced_run(program, args, env, stdin, trace_dir):
    """The run, and the base names of every file the dynamic loader opened."""
    for old in glob.glob(os.path.join(trace_dir, "ld.*")):
        os.remove(old)
    run_env = dict(env, LD_DEBUG="files", LD_DEBUG_OUTPUT=os.path.join(trace_dir, "ld"))
    result = subprocess.run([program, *args], input=stdin, capture_output=True, text=True,
                            env=run_env, timeout=TIMEOUT)
    loaded = set()
    traces = glob.glob(os.path.join(trace_dir, "ld.*"))
    for trace in traces:
        with open(trace, encoding="utf-8", errors="replace") as file:
            loaded |= {os.path.basename(name) for name in re.findall(r"\bfile=(\S+)", file.read())}
    return result, loaded, bool(traces)


def check_runs(redeem, module, forbidden, env, token, work):
    module_name = os.path.basename(module)
    sqlite_store = os.path.join(work, "spent.sqlite")
    # (what, arguments, standard input, status, standard output, whether
    # the engine is loaded)
    cases = [
        ("SQLite, single form", ["--store", sqlite_store, "shop", token], "", 0, "Redeemed!\n",
         False),
        ("SQLite, stream", ["--store", sqlite_store, "shop"], token + "\n", 0,
         "Target token length 88\n5", False),
        ("SQLite, --keys", ["--store", sqlite_store, "--keys"], "", 0, None, False),
        ("PostgreSQL, single form", ["--store", NO_SERVER, "shop", token], "",
         REDEEM_STORE_FAILED, "", True),
        ("PostgreSQL, stream", ["--store", NO_SERVER, "shop"], token + "\n", REDEEM_NOT_VALID, "",
         True),
    ]
    for what, args, stdin, status, stdout, engine in cases:
        result, loaded, traced = traced_run(redeem, args, env, stdin, work)
        problems = []
        if not traced:
            problems.append("the dynamic loader wrote no trace")
        if result.returncode != status:
            problems.append(f"status {result.returncode}, not {status}")
        if stdout is not None and result.stdout != stdout:
            problems.append(f"standard output {result.stdout!r}, not {stdout!r}")
        if "libsqlite3.so.0" not in loaded:
            problems.append("the trace shows no libsqlite3.so.0 either")
        of_libpq = sorted(loaded & forbidden)
        if engine and (module_name not in loaded or not any(n.startswith("libpq.") for n in loaded)):
            problems.append(f"the module and libpq were not loaded: {sorted(loaded)}")
        if engine and "connection to server" not in result.stderr:
            problems.append(f"standard error {result.stderr!r}")
        if not engine and (of_libpq or module_name in loaded):
            problems.append(f"loaded {sorted(of_libpq + [module_name] * (module_name in loaded))}")
        if problems:
            fail(f"{what}: " + "; ".join(problems))
        else:
            print(f"ok   {what}: " + ("module and libpq loaded" if engine else "no libpq"))


def renamed_libpq(module, into):
    """A copy of the module that needs a libpq of a name no system has."""
    with open(module, "rb") as file:
        data = file.read()
    names = set(re.findall(rb"libpq\.so\.\d+\x00", data))
    if len(names) != 1:
        raise SystemExit(f"{module} names libpq as {names}")
    name = names.pop()
    absent = name[:-2] + b"X\x00"  # the same length: the ELF stays whole
    with open(into, "wb") as file:
        file.write(data.replace(name, absent))
    return absent[:-1].decode()


def check_failures(redeem, module, env, token, work):
    relative = os.path.relpath(module, os.path.dirname(redeem))
    sqlite_library = closure(redeem)["libsqlite3.so.0"]
    setups = {}
    for name in ("missing", "no_libpq", "not_engine"):
        bindir = os.path.join(work, name, "bin")
        os.makedirs(bindir)
        shutil.copy2(redeem, bindir)
        program = os.path.join(bindir, os.path.basename(redeem))
        place = os.path.join(bindir, relative)
        setups[name] = (program, place)
        if name != "missing":
            os.makedirs(os.path.dirname(os.path.normpath(place)), exist_ok=True)
    absent = renamed_libpq(module, os.path.normpath(setups["no_libpq"][1]))
    shutil.copy(sqlite_library, os.path.normpath(setups["not_engine"][1]))
    why = {
        "missing": "PostgreSQL: the engine cannot be loaded: {place}: cannot open shared object "
                   "file: No such file or directory",
        "no_libpq": "PostgreSQL: the engine cannot be loaded: " + absent +
                    ": cannot open shared object file: No such file or directory",
        "not_engine": "PostgreSQL: {place} is not the engine of this qtu-redeem (another build "
                      "or version)",
    }
    for name, (program, place) in setups.items():
        said = "Could not open spent-token store: " + why[name].format(place=place) + "\n"
        store = os.path.join(work, name, "spent.sqlite")
        # (what, arguments, standard input, status, standard output,
        # standard error)
        cases = [
            ("single form", ["--store", NO_SERVER, "shop", token], "", REDEEM_STORE_FAILED, "",
             said),
            ("stream", ["--store", NO_SERVER, "shop"], token + "\n", REDEEM_NOT_VALID, "", said),
            ("--keys", ["--store", NO_SERVER, "--keys"], "", REDEEM_STORE_FAILED, "", said),
            ("SQLite", ["--store", store, "shop", token], "", 0, "Redeemed!\n", ""),
            ("SQLite again", ["--store", store, "shop", token], "", 5, "Already redeemed!\n", ""),
        ]
        for what, args, stdin, status, stdout, stderr in cases:
            result = subprocess.run([program, *args], input=stdin, capture_output=True, text=True,
                                    env=env, timeout=TIMEOUT)
            got = (result.returncode, result.stdout, result.stderr)
            if got != (status, stdout, stderr):
                fail(f"{name}, {what}: {got}, not {(status, stdout, stderr)}")
            else:
                print(f"ok   {name}, {what}: status {status}")


def main():
    if len(sys.argv) < 5:
        print(__doc__, file=sys.stderr)
        return 2
    qtu, redeem, module, library, *others = (os.path.abspath(a) for a in sys.argv[1:])
    forbidden = check_links(redeem, module, [library, qtu, *others])
    with tempfile.TemporaryDirectory(prefix="qtu-engine-module-") as work:
        work = os.path.realpath(work)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("LD_", "PG"))}
        env.pop("QUILLMERE_SPENT_STORE", None)
        env["QUILLMERE_TOKEN_PATH"] = os.path.join(work, "tokens")
        os.makedirs(os.path.join(work, "tokens", "targets"))
        made = subprocess.run([qtu, "keygen", "shop", "128/256", known("ikm")],
                              capture_output=True, text=True, env=env, timeout=TIMEOUT)
        if made.returncode != 0:
            raise SystemExit(f"qtu keygen: {made.stdout}{made.stderr}")
        token = known("token")
        check_runs(redeem, module, forbidden, env, token, work)
        check_failures(redeem, module, env, token, work)
    if failures:
        print(f"{len(failures)} failure(s)")
        return 1
    print("libpq only for a PostgreSQL store")
    return 0


if __name__ == "__main__":
    sys.exit(main())
