#!/usr/bin/env python3
"""The programs and the installed library run on x86-64 CPUs without ADX and
pick blst's ADX build only where the CPU has it, under qemu-user's CPU models:
Haswell (BMI2 and AVX2 but no ADX), qemu64 (the x86-64 baseline, not even
SSSE3) and Broadwell (the first with ADX). One check per run, named by the
first argument:

  choice     which blst build a process runs, by CPU model and QMTOKEN_ADX
  qtu        the known-answer exchange, streams included, through the built qtu
  veiltrial  veiltrial prints on each model what it prints natively
  library    the known-answer program linked with the installed shared and
             static library, and the installed qtu and veiltrial
  package    the same from the Debian packages that cpack makes, unpacked
             with dpkg-deb -x (skipped where dpkg-dev is missing)

Each check on a model without ADX first makes sure the model really lacks it:
the same program with the ADX build forced (QMTOKEN_ADX=1) must die of
SIGILL there. Skipped (status 77) where qemu-x86_64 (Debian's qemu-user) is
missing.

Usage: test_any_cpu.py CHECK QTU VEILTRIAL BLST_PATH CMAKE CPACK BUILD_DIR CONFIG
                       CC LIBDIR INCLUDEDIR SOURCE_DIR
"""

import base64
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile

SKIP = 77
NO_ADX_MODELS = ("Haswell", "qemu64")

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "cli"))
from known_answers import VECTORS_FILE as VECTORS, load_vectors  # noqa: E402

KNOWN = load_vectors()


def no_core_dumps():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


class Runner:
    """Runs programs natively (model None) or under qemu-x86_64 -cpu model,
    in a scratch directory, with qemu's own warnings taken out of stderr."""

    def __init__(self, qemu, work):
        self.qemu = qemu
        self.work = work

    def run(self, model, args, stdin=b"", env=None):
        command = list(args) if model is None else [self.qemu, "-cpu", model, *args]
        # The choice of build is the case's alone, never the caller's.
        inherited = {key: value for key, value in os.environ.items() if key != "QMTOKEN_ADX"}
        done = subprocess.run(command, input=stdin, capture_output=True, cwd=self.work,
                              env=dict(inherited, **(env or {})), preexec_fn=no_core_dumps,
                              timeout=600)
        stderr = b"".join(line for line in done.stderr.splitlines(keepends=True)
                          if not line.startswith(b"qemu-x86_64: warning: "))
        return done.returncode, done.stdout, stderr


def lacks_adx(runner, model, args, stdin=b"", env=None):
    """[] when the ADX build, forced, dies of SIGILL on the model."""
    status, _, _ = runner.run(model, args, stdin, dict(env or {}, QMTOKEN_ADX="1"))
    if status != -signal.SIGILL:
        return [f"{model}: {' '.join(args)} with QMTOKEN_ADX=1 ended with status {status}, "
                "not SIGILL: the model seems to have ADX, or the ADX build is not in it"]
    return []


def host_has_adx():
    with open("/proc/cpuinfo", encoding="ascii", errors="replace") as file:
        for line in file:
            if line.startswith("flags"):
                flags = line.split(":", 1)[1].split()
                return "adx" in flags and "bmi2" in flags
    return False


def check_choice(runner, ctx):
    program = ctx["blst_path"]
    native = "adx" if host_has_adx() else "portable"
    padding = "x" * 10000  # the environment is read in pieces: an entry across them
    cases = [
        ("native, by CPUID", None, {}, native),
        ("native, QMTOKEN_ADX=0", None, {"QMTOKEN_ADX": "0"}, "portable"),
        ("native, QMTOKEN_ADX=1", None, {"QMTOKEN_ADX": "1"}, "adx"),
        ("native, QMTOKEN_ADX empty", None, {"QMTOKEN_ADX": ""}, native),
        ("native, QMTOKEN_ADX=00", None, {"QMTOKEN_ADX": "00"}, native),
        ("native, QMTOKEN_ADX=yes", None, {"QMTOKEN_ADX": "yes"}, native),
        ("native, only QMTOKEN_ADXX=0", None, {"QMTOKEN_ADXX": "0"}, native),
        ("native, QMTOKEN_ADX=0 after a long entry", None,
         {"QTU_PADDING": padding, "QMTOKEN_ADX": "0"}, "portable"),
        ("Haswell, by CPUID", "Haswell", {}, "portable"),
        ("qemu64, by CPUID", "qemu64", {}, "portable"),
        ("Broadwell, by CPUID", "Broadwell", {}, "adx"),
        ("Broadwell, QMTOKEN_ADX=0", "Broadwell", {"QMTOKEN_ADX": "0"}, "portable"),
        ("Haswell, QMTOKEN_ADX=1", "Haswell", {"QMTOKEN_ADX": "1"}, "adx"),
    ]
    failures = []
    for name, model, env, want in cases:
        status, out, _ = runner.run(model, [program], env=env)
        said = out.decode(errors="replace").strip()
        if status != 0 or said != want:
            failures.append(f"{name}: status {status}, says {said!r}, want {want!r}")
    return failures


def qtu_exchange(runner, model, qtu, label):
    """The known-answer exchange through qtu on the model: keygen, ireq, sign,
    verify, and the bsign and bverify streams."""
    path = tempfile.mkdtemp(dir=runner.work)
    os.mkdir(os.path.join(path, "targets"))
    env = {"QUILLMERE_TOKEN_PATH": path}
    ikm, token_id, factor = KNOWN["ikm"], KNOWN["token_id"], KNOWN["blinding_factor"]
    code, blinded, token = (KNOWN["token_request_code"], KNOWN["blinded_signature"],
                            KNOWN["token"])
    public_key = bytes.fromhex(KNOWN["public_key"])
    # A Token ID byte changed: a point of G1 that signs another ID.
    raw = bytearray(base64.b64decode(token))
    raw[60] ^= 4
    altered = base64.b64encode(bytes(raw)).decode()
    count = 100
    steps = [
        ("keygen", ["keygen", "shop", "128/256", ikm], b"",
         b"Public Key: " + b"".join(b"%02x " % byte for byte in public_key) + b"\n", 0),
        ("ireq", ["ireq", "shop", token_id, factor], (blinded + "\n").encode(), None, 0),
        ("sign", ["sign", "shop", code], b"", (blinded + "\n").encode(), 0),
        ("verify", ["verify", "shop", token], b"", b"Verified!\n", 0),
        ("bsign", ["bsign", "shop"], ((code + "\n") * count).encode(),
         ((blinded + "\n") * count).encode(), 0),
        ("bverify", ["bverify", "shop"], ((token + "\n") * count + altered + "\n").encode(),
         b"Target token length 88\n" + b"0" * count + b"1", 0),
    ]
    failures = []
    for name, args, stdin, want, want_status in steps:
        status, out, err = runner.run(model, [qtu, *args], stdin, env)
        if name == "ireq":
            good = (b"Token Request Code: " + code.encode() + b"\n" in out and
                    out.endswith(b"\nToken: " + token.encode() + b"\nVerified!\n"))
        else:
            good = out == want
        if status != want_status or not good:
            failures.append(f"{label} on {model}: qtu {name} ended with status {status}:\n"
                            f"{out.decode(errors='replace')}{err.decode(errors='replace')}")
    return failures


def check_qtu(runner, ctx):
    failures = []
    for model in NO_ADX_MODELS:
        premise = lacks_adx(runner, model, [ctx["qtu"], "keygen", "x", "128/256", KNOWN["ikm"]],
                            env={"QUILLMERE_TOKEN_PATH": runner.work})
        failures += premise or qtu_exchange(runner, model, ctx["qtu"], "the built qtu")
    return failures


def veiltrial_runs(runner, model, veiltrial, label):
    want = runner.run(None, [veiltrial])
    got = runner.run(model, [veiltrial])
    if want[0] != 0 or not want[1].endswith(b"\nVerified!\n"):
        return [f"{label} natively: status {want[0]}\n{want[1].decode(errors='replace')}"]
    if got != want:
        return [f"{label} on {model}: status {got[0]}, output\n"
                f"{got[1].decode(errors='replace')}{got[2].decode(errors='replace')}"
                f"differs from the native run"]
    return []


def check_veiltrial(runner, ctx):
    failures = []
    for model in NO_ADX_MODELS:
        failures += (lacks_adx(runner, model, [ctx["veiltrial"]]) or
                     veiltrial_runs(runner, model, ctx["veiltrial"], "veiltrial"))
    return failures


def installed_tree_runs(runner, ctx, root, lib, include, qtu, veiltrial, label):
    """On each model without ADX: the known-answer program linked with the
    shared and the static library of lib, and the exchange through qtu and
    veiltrial, all of one installed tree."""
    source = os.path.join(ctx["source"], "tests", "installed", "known_answer.c")
    builds = {
        "shared": [f"-L{lib}", "-lqmtoken"],
        "static": [os.path.join(lib, "libqmtoken.a")],
    }
    failures = []
    programs = {}
    for kind, link in builds.items():
        program = os.path.join(root, f"known_answer_{kind}")
        done = subprocess.run([ctx["cc"], "-std=c11", "-Wall", "-Wextra", "-Werror", "-pthread",
                               f"-I{include}", source, "-o", program, *link],
                              capture_output=True, text=True)
        if done.returncode != 0:
            failures.append(f"linking known_answer with the {label} {kind} library failed:\n"
                            f"{done.stderr}")
        else:
            programs[kind] = program
    env = {"LD_LIBRARY_PATH": lib}
    want = b"ok: known token verified, altered token refused\n"
    for model in NO_ADX_MODELS:
        for kind, program in programs.items():
            premise = lacks_adx(runner, model, [program, VECTORS], env=env)
            if premise:
                failures += [f"known_answer_{kind} ({label}): {line}" for line in premise]
                continue
            status, out, err = runner.run(model, [program, VECTORS], env=env)
            if status != 0 or out != want:
                failures.append(f"known_answer_{kind} ({label}) on {model}: status {status}\n"
                                f"{out.decode(errors='replace')}{err.decode(errors='replace')}")
        failures += qtu_exchange(runner, model, qtu, f"the {label} qtu")
        failures += veiltrial_runs(runner, model, veiltrial, f"the {label} veiltrial")
    return failures


def check_library(runner, ctx):
    prefix = os.path.join(runner.work, "prefix")
    install = [ctx["cmake"], "--install", ctx["build"], "--prefix", prefix]
    if ctx["config"]:
        install += ["--config", ctx["config"]]
    done = subprocess.run(install, capture_output=True, text=True)
    if done.returncode != 0:
        return [f"cmake --install failed:\n{done.stdout}{done.stderr}"]
    return installed_tree_runs(runner, ctx, runner.work, os.path.join(prefix, ctx["libdir"]),
                               os.path.join(prefix, ctx["includedir"]),
                               os.path.join(prefix, "bin", "qtu"),
                               os.path.join(prefix, "bin", "veiltrial"), "installed")


class Skipped(Exception):
    pass


def find_file(root, name):
    for directory, _, files in os.walk(root):
        if name in files:
            return os.path.join(directory, name)
    return None


def check_package(runner, ctx):
    dpkg_deb = shutil.which("dpkg-deb")
    if dpkg_deb is None or not shutil.which("dpkg-shlibdeps"):
        raise Skipped("dpkg-deb or dpkg-shlibdeps is missing (Debian's dpkg-dev)")
    out = os.path.join(runner.work, "packages")
    command = [ctx["cpack"], "-G", "DEB", "-B", out, "--config",
               os.path.join(ctx["build"], "CPackConfig.cmake")]
    if ctx["config"]:
        command += ["-C", ctx["config"]]
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        return [f"cpack -G DEB failed:\n{done.stdout}{done.stderr}"]
    root = os.path.join(runner.work, "unpacked")
    debs = sorted(name for name in os.listdir(out) if name.endswith(".deb"))
    for name in debs:
        subprocess.run([dpkg_deb, "-x", os.path.join(out, name), root], check=True)
    found = {name: find_file(root, name) for name in
             ("libqmtoken.so", "libqmtoken.a", "qmtoken.h")}
    for name in ("qtu", "veiltrial"):
        program = os.path.join(root, "usr", "bin", name)
        found[name] = program if os.path.isfile(program) else None
    missing = sorted(name for name, path in found.items() if path is None)
    if missing:
        return [f"the packages {debs} hold no {missing}"]
    if os.path.dirname(found["libqmtoken.so"]) != os.path.dirname(found["libqmtoken.a"]):
        return ["the packages put the shared and the static library in different directories"]
    return installed_tree_runs(runner, ctx, runner.work, os.path.dirname(found["libqmtoken.a"]),
                               os.path.dirname(found["qmtoken.h"]), found["qtu"],
                               found["veiltrial"], "packaged")


CHECKS = {
    "choice": check_choice,
    "qtu": check_qtu,
    "veiltrial": check_veiltrial,
    "library": check_library,
    "package": check_package,
}


def main():
    if len(sys.argv) != 13 or sys.argv[1] not in CHECKS:
        print(__doc__, file=sys.stderr)
        return 2
    check = sys.argv[1]
    names = ("qtu", "veiltrial", "blst_path", "cmake", "cpack", "build", "config", "cc",
             "libdir", "includedir", "source")
    ctx = dict(zip(names, sys.argv[2:]))
    qemu = shutil.which("qemu-x86_64")
    if qemu is None:
        print("SKIP: qemu-x86_64 is missing (Debian's qemu-user); "
              "CPUs without ADX are not tried")
        return SKIP
    work = tempfile.mkdtemp()
    try:
        failures = CHECKS[check](Runner(qemu, work), ctx)
    except Skipped as reason:
        print(f"SKIP: {reason}")
        return SKIP
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for failure in failures:
        print(f"FAIL: {failure}", file=sys.stderr)
    if failures:
        return 1
    print(f"any x86-64: {check} holds")
    return 0


if __name__ == "__main__":
    sys.exit(main())
