#!/usr/bin/env python3
"""Installs the build tree into a fresh prefix and uses the installed
libqmtoken as its users would. One check per run, named by the first
argument:

  exports       the installed files; the shared library's SONAME, that it
                needs libc alone, exports exactly the functions the public
                headers declare (no blst_ symbol), each documented in
                libqmtoken.3, and binds its own calls itself; the same for the static library, whose undefined
                symbols must all be libc's
  find_package  a CMake project finds the package and links the known-answer
                program to qmtoken::qmtoken and to qmtoken::qmtoken_static
  pkg_config    the known-answer program and doc/library.md's example built
                with pkg-config --cflags --libs qmtoken; the example checks a token
                against a target file written by the installed qtu; the
                known-answer program once more with pkg-config --static
                --cflags --libs qmtoken-static, which must need no libqmtoken
  manual        the two programs of libqmtoken.3's EXAMPLES, taken from the
                page's source, built with pkg-config and -O2 -Wall -Wextra
                -Werror: the whole exchange prints what it says, the token
                checker checks a token against a target file of the
                installed qtu
  ctypes        Python loads the shared library with ctypes
  own_blst      a program with a blst of its own links and runs next to the
                static and next to the shared library

Usage: test_library.py CHECK CMAKE BUILD_DIR CONFIG SOURCE_DIR CC LIBDIR
                       INCLUDEDIR BLST_LIBRARY BLST_INCLUDE_DIR
"""

import base64
import ctypes
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "cli"))
from known_answers import load_vectors  # noqa: E402

VERSION = "0.1.0"
SONAME = "libqmtoken.so.0"
KNOWN_ANSWER_OK = "ok: known token verified, altered token refused\n"


class Failed(Exception):
    pass


def run(args, env=None, cwd=None):
    done = subprocess.run(args, capture_output=True, text=True, env=env, cwd=cwd)
    if done.returncode != 0:
        raise Failed(f"{' '.join(args)} ended with status {done.returncode}:\n"
                     f"{done.stdout}{done.stderr}")
    return done.stdout


def header_functions(headers):
    """The names of the functions that the public headers declare."""
    names, macros = set(), set()
    for path in headers:
        with open(path, encoding="utf-8") as file:
            text = file.read()
        text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
        text = re.sub(r"//[^\n]*", " ", text)
        # Attribute macros such as QMTOKEN_NONNULL(1) stand before a
        # declaration like a call: they name no function.
        macros |= set(re.findall(r"^\s*#\s*define\s+(\w+)\(", text, flags=re.M))
        text = re.sub(r"^\s*#[^\n]*", " ", text, flags=re.M)
        # A name directly before a parenthesis outside any parentheses is
        # a declared function; those inside are parameters and casts.
        depth, previous = 0, None
        for token in re.finditer(r"[A-Za-z_]\w*|[()]", text):
            if token.group() == "(":
                if depth == 0 and previous and not text[previous.end():token.start()].strip():
                    names.add(previous.group())
                depth += 1
            elif token.group() == ")":
                depth -= 1
            previous = token if token.group() not in "()" else None
    return names - macros - {"_Static_assert", "static_assert", "sizeof"}


def symbols(path, *options):
    """(type, name) pairs from nm, versions stripped from the names."""
    found = []
    for line in run(["nm", *options, path]).splitlines():
        fields = line.split()
        if len(fields) >= 2 and len(fields[-2]) == 1:
            found.append((fields[-2], fields[-1]))
    return found


def dynamic_section(path):
    text = run(["readelf", "-dW", path])
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", text)
    soname = re.findall(r"\(SONAME\)\s+Library soname: \[([^\]]+)\]", text)
    return needed, soname


def check_exports(ctx):
    prefix, lib, inc = ctx["prefix"], ctx["lib"], ctx["include"]
    failures = []
    headers = [os.path.join(ctx["source"], "token", name)
               for name in ("qmtoken.h", "qmtoken_batch.h", "qmtoken_spent.h",
                            "qmtoken_request.h")]
    generated = os.path.join(ctx["build"], "token", "include", "qmtoken_version.h")
    for header in headers + [generated]:
        installed = os.path.join(inc, os.path.basename(header))
        if not os.path.isfile(installed):
            failures.append(f"{installed} missing")
        elif open(installed, "rb").read() != open(header, "rb").read():
            failures.append(f"{installed} differs from {header}")
    real = os.path.join(lib, f"libqmtoken.so.{VERSION}")
    for name, target in ((SONAME, f"libqmtoken.so.{VERSION}"), ("libqmtoken.so", SONAME)):
        path = os.path.join(lib, name)
        if not os.path.islink(path) or os.readlink(path) != target:
            failures.append(f"{path} is not a link to {target}")
    for rel in (f"libqmtoken.so.{VERSION}", "libqmtoken.a", "pkgconfig/qmtoken.pc",
                "pkgconfig/qmtoken-static.pc",
                "cmake/qmtoken/qmtokenConfig.cmake", "cmake/qmtoken/qmtokenConfigVersion.cmake",
                "cmake/qmtoken/qmtokenTargets.cmake"):
        if not os.path.isfile(os.path.join(lib, rel)):
            failures.append(f"{os.path.join(lib, rel)} missing")
    if failures:
        return failures

    interface = header_functions(headers)
    if not {"qmtoken_verify_token", "qmtoken_verify_batch"} <= interface:
        failures.append(f"the headers seem to declare no interface: {sorted(interface)}")
    with open(os.path.join(ctx["source"], "doc", "libqmtoken.3"), encoding="utf-8") as file:
        page = file.read()
    undocumented = sorted(name for name in interface if not re.search(rf"\b{name}\b", page))
    if undocumented:
        failures.append(f"libqmtoken.3 does not document {undocumented}")

    needed, soname = dynamic_section(real)
    if soname != [SONAME]:
        failures.append(f"SONAME {soname}, want {SONAME}")
    if needed != ["libc.so.6"]:
        failures.append(f"the shared library needs {needed}, want libc.so.6 alone")
    dynamic = symbols(real, "-D")
    leaked = sorted(name for _, name in dynamic if name.startswith("blst_"))
    if leaked:
        failures.append(f"nm -D shows blst symbols: {leaked[:5]}")
    exported = {name.split("@")[0] for kind, name in dynamic if kind in "TDBRVWiu"}
    if exported != interface:
        failures.append("the shared library exports "
                        f"{sorted(exported - interface)} beyond the headers and lacks "
                        f"{sorted(interface - exported)}")
    for kind, name in dynamic:
        if kind == "U" and "@GLIBC_" not in name:
            failures.append(f"the shared library imports {name}, which is not libc's")
    # The library's own calls are bound when it is linked: no relocation is
    # left for the loader to bind to a definition of one of its names in the
    # host program.
    relocations = run(["readelf", "-rW", real])
    bound_late = sorted({name for name in re.findall(r"\b(qmtoken_\w+|bit_truncated_copy)\b",
                                                     relocations)})
    if bound_late:
        failures.append(f"the shared library has dynamic relocations against {bound_late}")

    archive = os.path.join(lib, "libqmtoken.a")
    defined = {name for kind, name in symbols(archive, "-g", "--defined-only")}
    if defined != interface:
        failures.append("the static library defines globally "
                        f"{sorted(defined - interface)} beyond the headers and lacks "
                        f"{sorted(interface - defined)}")
    libc = run([ctx["cc"], "-print-file-name=libc.so.6"]).strip()
    from_libc = {name.split("@")[0] for kind, name in symbols(libc, "-D", "--defined-only")}
    missing = sorted({name for _, name in symbols(archive, "-u")} - from_libc -
                     {"_GLOBAL_OFFSET_TABLE_"})
    if missing:
        failures.append(f"the static library needs symbols that libc does not define: {missing}")
    return failures


def check_find_package(ctx):
    work = ctx["work"]
    build = os.path.join(work, "consumer")
    run([ctx["cmake"], "-S", os.path.join(ctx["source"], "tests", "installed"), "-B", build,
         f"-DCMAKE_PREFIX_PATH={ctx['prefix']}", f"-DCMAKE_C_COMPILER={ctx['cc']}",
         "-DCMAKE_BUILD_TYPE=Release"])
    run([ctx["cmake"], "--build", build])
    failures = []
    for kind in ("shared", "static"):
        program = os.path.join(build, f"known_answer_{kind}")
        done = subprocess.run([program, ctx["vectors"]], capture_output=True, text=True)
        if done.returncode != 0 or done.stdout != KNOWN_ANSWER_OK:
            failures.append(f"known_answer_{kind}: status {done.returncode}\n"
                            f"{done.stdout}{done.stderr}")
        needed, _ = dynamic_section(program)
        if (SONAME in needed) != (kind == "shared"):
            failures.append(f"known_answer_{kind} needs {needed}")
    return failures


def check_pkg_config(ctx):
    work, lib = ctx["work"], ctx["lib"]
    env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(lib, "pkgconfig"))
    failures = []
    for module in ("qmtoken", "qmtoken-static"):
        version = run(["pkg-config", "--modversion", module], env=env).strip()
        if version != VERSION:
            failures.append(f"pkg-config --modversion {module} says {version}")
    flags = run(["pkg-config", "--cflags", "--libs", "qmtoken"], env=env).split()
    run_env = dict(os.environ, LD_LIBRARY_PATH=lib)

    program = os.path.join(work, "known_answer")
    run([ctx["cc"], "-std=c11", "-Wall", "-Wextra", "-Werror", "-pthread",
         os.path.join(ctx["source"], "tests", "installed", "known_answer.c"), "-o", program,
         *flags])
    needed, _ = dynamic_section(program)
    if SONAME not in needed:
        failures.append(f"the program built with pkg-config needs {needed}")
    done = subprocess.run([program, ctx["vectors"]], capture_output=True, text=True, env=run_env)
    if done.returncode != 0 or done.stdout != KNOWN_ANSWER_OK:
        failures.append(f"known_answer: status {done.returncode}\n{done.stdout}{done.stderr}")

    # The static link: the archive inside, so the program needs no libqmtoken
    # and runs with no LD_LIBRARY_PATH, under which alone the loader would
    # find this prefix's shared library. Plain --libs names the same.
    static_flags = run(["pkg-config", "--static", "--cflags", "--libs", "qmtoken-static"],
                       env=env).split()
    plain_flags = run(["pkg-config", "--cflags", "--libs", "qmtoken-static"], env=env).split()
    if plain_flags != static_flags:
        failures.append(f"pkg-config qmtoken-static gives {plain_flags} without --static, "
                        f"{static_flags} with it")
    static_program = os.path.join(work, "known_answer_static")
    run([ctx["cc"], "-std=c11", "-Wall", "-Wextra", "-Werror", "-pthread",
         os.path.join(ctx["source"], "tests", "installed", "known_answer.c"), "-o",
         static_program, *static_flags])
    needed, _ = dynamic_section(static_program)
    if any(name.startswith("libqmtoken") for name in needed):
        failures.append(f"the program built with pkg-config --static qmtoken-static needs {needed}")
    static_env = {key: value for key, value in os.environ.items() if key != "LD_LIBRARY_PATH"}
    done = subprocess.run([static_program, ctx["vectors"]], capture_output=True, text=True,
                          env=static_env)
    if done.returncode != 0 or done.stdout != KNOWN_ANSWER_OK:
        failures.append(f"known_answer_static: status {done.returncode}\n"
                        f"{done.stdout}{done.stderr}")

    # The library guide's example, exactly as printed there.
    with open(os.path.join(ctx["source"], "doc", "library.md"), encoding="utf-8") as file:
        guide = file.read()
    section = re.search(r"^## The C interface\n(.*?)(?=^## )", guide, re.S | re.M)
    example = section and re.search(r"^```c\n(.*?)^```", section.group(1), re.S | re.M)
    if not example:
        return failures + ["doc/library.md has no C example in its section 'The C interface'"]
    source = os.path.join(work, "check_token.c")
    with open(source, "w", encoding="utf-8") as file:
        file.write(example.group(1))
    checker = os.path.join(work, "check_token")
    run([ctx["cc"], "-std=c11", "-Wall", "-Wextra", "-Werror", source, "-o", checker, *flags])

    return failures + check_token_checker(ctx, checker, run_env, "the library guide's example")


def check_token_checker(ctx, checker, run_env, what):
    """The token checker of the README and the manual page against a target
    file that the installed qtu wrote: the known token verifies, an altered
    one does not."""
    failures = []
    tokens = os.path.join(ctx["work"], "tokens")
    os.makedirs(os.path.join(tokens, "targets"), exist_ok=True)
    qtu_env = dict(os.environ, QUILLMERE_TOKEN_PATH=tokens)
    qtu = os.path.join(ctx["prefix"], "bin", "qtu")
    run([qtu, "keygen", "shop", "128/256", ctx["known"]["ikm"]], env=qtu_env)
    run([qtu, "strip", "shop", "shop-public"], env=qtu_env)
    target = os.path.join(tokens, "targets", "shop-public.target")
    token = base64.b64decode(ctx["known"]["token"])
    altered = token[:60] + bytes([token[60] ^ 4]) + token[61:]
    for given, status, said in ((token, 0, "Verified!\n"), (altered, 1, "Not verified\n")):
        done = subprocess.run([checker, target], input=given, capture_output=True,
                              env=run_env)
        if done.returncode != status or done.stdout.decode() != said:
            failures.append(f"{what} gave status {done.returncode} and "
                            f"{done.stdout!r}, want {status} and {said!r}")
    return failures


ROFF_ESCAPES = {"e": "\\", "-": "-", "&": "", "(aq": "'", "(dq": '"'}


def manual_examples(page):
    """The text of each .EX block of a manual page's source, as a reader
    sees it: the escapes that the page uses in code turned back into their
    characters."""
    blocks = re.findall(r"^\.EX\n(.*?)^\.EE$", page, re.S | re.M)
    return [re.sub(r"\\(e|-|&|\(aq|\(dq)", lambda m: ROFF_ESCAPES[m.group(1)], block)
            for block in blocks]


def check_manual(ctx):
    work, lib = ctx["work"], ctx["lib"]
    env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(lib, "pkgconfig"))
    flags = run(["pkg-config", "--cflags", "--libs", "qmtoken"], env=env).split()
    run_env = dict(os.environ, LD_LIBRARY_PATH=lib)
    with open(os.path.join(ctx["source"], "doc", "libqmtoken.3"), encoding="utf-8") as file:
        examples = manual_examples(file.read())
    programs = {}
    for name, marker in (("issue_and_verify", "/* issue_and_verify: "),
                         ("check_token", "/* check_token TARGET_FILE < token: ")):
        found = [text for text in examples if marker in text and "int main" in text]
        if len(found) != 1:
            return [f"libqmtoken.3 holds {len(found)} examples marked {marker!r}, want 1"]
        source = os.path.join(work, f"{name}.c")
        with open(source, "w", encoding="utf-8") as file:
            file.write(found[0])
        programs[name] = os.path.join(work, name)
        run([ctx["cc"], "-O2", "-Wall", "-Wextra", "-Werror", source, "-o", programs[name],
             *flags])

    # What the library itself calls the results the example prints.
    library = ctypes.CDLL(os.path.join(lib, SONAME))
    library.qmtoken_result_string.restype = ctypes.c_char_p
    library.qmtoken_result_string.argtypes = [ctypes.c_int]
    success, invalid = (library.qmtoken_result_string(value).decode() for value in (0, 1))
    want = f"token of 64 bytes: {success}\nbatch: {success}; {invalid}\n"
    failures = []
    for attempt in range(3):  # a fresh key and Token ID each time
        done = subprocess.run([programs["issue_and_verify"]], capture_output=True, text=True,
                              env=run_env)
        if done.returncode != 0 or done.stdout != want or done.stderr:
            failures.append(f"the manual's issue_and_verify, run {attempt + 1}: status "
                            f"{done.returncode}, {done.stdout!r} and {done.stderr!r}; want 0 "
                            f"and {want!r}")
    return failures + check_token_checker(ctx, programs["check_token"], run_env,
                                          "the manual's check_token")


def check_ctypes(ctx):
    library = os.path.join(ctx["lib"], SONAME)
    done = subprocess.run([sys.executable,
                           os.path.join(ctx["source"], "tests", "installed", "ctypes_check.py"),
                           library, ctx["vectors"]], capture_output=True, text=True)
    want = "ok: ctypes verified the known token and refused the altered one\n"
    if done.returncode != 0 or done.stdout != want:
        return [f"ctypes_check.py: status {done.returncode}\n{done.stdout}{done.stderr}"]
    return []


def check_own_blst(ctx):
    work, lib = ctx["work"], ctx["lib"]
    source = os.path.join(ctx["source"], "tests", "installed", "known_answer.c")
    compile_flags = [ctx["cc"], "-std=c11", "-Wall", "-Wextra", "-Werror", "-pthread",
                     "-DKNOWN_ANSWER_OWN_BLST", f"-I{ctx['include']}",
                     f"-I{ctx['blst_include']}", source]
    # Every member of the program's blst goes in, not just those it calls.
    own_blst = ["-Wl,--whole-archive", ctx["blst_library"], "-Wl,--no-whole-archive"]
    failures = []
    builds = {
        "static": [os.path.join(lib, "libqmtoken.a"), *own_blst],
        # -rdynamic exports the program's blst, so an import of the library
        # would bind to it.
        "shared": ["-rdynamic", f"-L{lib}", "-lqmtoken", *own_blst],
    }
    for kind, link in builds.items():
        program = os.path.join(work, f"own_blst_{kind}")
        done = subprocess.run([*compile_flags, "-o", program, *link], capture_output=True,
                              text=True)
        if done.returncode != 0:
            failures.append(f"linking with the {kind} library failed:\n{done.stderr}")
            continue
        done = subprocess.run([program, ctx["vectors"]], capture_output=True, text=True,
                              env=dict(os.environ, LD_LIBRARY_PATH=lib))
        if done.returncode != 0 or done.stdout != \
                "ok: a program's own blst and libqmtoken side by side\n":
            failures.append(f"own_blst_{kind}: status {done.returncode}\n"
                            f"{done.stdout}{done.stderr}")
    return failures


CHECKS = {
    "exports": check_exports,
    "find_package": check_find_package,
    "pkg_config": check_pkg_config,
    "ctypes": check_ctypes,
    "own_blst": check_own_blst,
    "manual": check_manual,
}


# The programs each check runs besides the compiler and cmake; where one is
# missing the check is skipped (status 77) with a message.
TOOLS = {
    "exports": ["nm", "readelf"],
    "find_package": ["readelf"],
    "pkg_config": ["pkg-config", "readelf"],
    "ctypes": [],
    "own_blst": [],
    "manual": ["pkg-config"],
}
PACKAGE_OF = {"nm": "binutils", "readelf": "binutils", "pkg-config": "pkg-config"}
SKIP = 77


def main():
    if len(sys.argv) != 11 or sys.argv[1] not in CHECKS:
        print(__doc__, file=sys.stderr)
        return 2
    (check, cmake, build, config, source, cc, libdir, includedir, blst_library,
     blst_include) = sys.argv[1:]
    missing = [tool for tool in TOOLS[check] if shutil.which(tool) is None]
    if missing:
        print(f"SKIP: {check} needs {', '.join(missing)}, not installed (Debian's "
              f"{', '.join(sorted({PACKAGE_OF[tool] for tool in missing}))})")
        return SKIP
    work = tempfile.mkdtemp()
    try:
        prefix = os.path.join(work, "prefix")
        install = [cmake, "--install", build, "--prefix", prefix]
        if config:
            install += ["--config", config]
        run(install)
        vectors = os.path.join(source, "tests", "data", "token-scheme.txt")
        ctx = {
            "cmake": cmake, "source": source, "build": build, "cc": cc, "work": work, "prefix": prefix,
            "lib": os.path.join(prefix, libdir), "include": os.path.join(prefix, includedir),
            "blst_library": blst_library, "blst_include": blst_include,
            "vectors": vectors, "known": load_vectors(vectors),
        }
        failures = CHECKS[check](ctx)
    except Failed as failure:
        failures = [str(failure)]
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for failure in failures:
        print(f"FAIL: {failure}", file=sys.stderr)
    if failures:
        return 1
    print(f"installed library: {check} holds")
    return 0


if __name__ == "__main__":
    sys.exit(main())
