#!/usr/bin/env python3
"""bverify on the vector path and with QMTOKEN_SIMD=off: the same answers.

Usage: test_simd_streams.py QTU_BINARY GEN_BULK_BINARY

Streams of valid tokens, of one bad token in 100 and of bad tokens only
(from the benchmarks' generator), and a hostile stream: valid tokens mixed
with tokens whose signature is the point at infinity, infinity with stray
bits, an uncompressed flag, x = p or above, x = 0 (a point of order 3), the
other sign, random bytes. Each stream, on one CPU and on all, gives byte for
byte the same standard output, standard error and exit status with and
without the variable. Where the CPU has no AVX-512 IFMA both runs take the
scalar path, which the test says.
"""

import base64
import os
import random
import subprocess
import sys
import tempfile

P = 0x1A0111EA397FE69A4B1BA7B6434BACD764774B84F38512BF6730D2A0F6B0F6241EABFFFEB153FFFFB9FEFFFFFFFFAAAB
IKM = "5a" * 32


def has_ifma():
    try:
        with open("/proc/cpuinfo") as f:
            return any("avx512ifma" in line.split() for line in f if line.startswith("flags"))
    except OSError:
        return False


def signature_bytes(x, flags):
    out = bytearray(x.to_bytes(48, "big"))
    out[0] |= flags
    return bytes(out)


def hostile_stream(valid_lines, rng):
    """Valid lines and lines whose 48 signature bytes were replaced."""
    mutations = [
        lambda s: signature_bytes(0, 0xC0),  # infinity
        lambda s: signature_bytes(1, 0xC0),  # infinity with a stray bit
        lambda s: bytes([s[0] & 0x7F]) + s[1:],  # no compression flag
        lambda s: signature_bytes(P, 0x80),  # x = p
        lambda s: signature_bytes(P + rng.randrange(1, 1000), 0x80),  # x above p
        lambda s: signature_bytes((1 << 381) - 1, 0xA0),  # top bits all set
        lambda s: signature_bytes(0, 0x80 | rng.choice([0, 0x20])),  # (0, +-2)
        lambda s: bytes([s[0] ^ 0x20]) + s[1:],  # the other sign: -S
        lambda s: bytes([0x80 | (rng.randrange(256) & 0x1F)])
        + bytes(rng.randrange(256) for _ in range(47)),  # random x, rarely in G1
    ]
    out = []
    for line in valid_lines:
        token = base64.b64decode(line)
        if rng.random() < 0.4:
            token = rng.choice(mutations)(token[:48]) + token[48:]
        out.append(base64.b64encode(token))
    return b"\n".join(out) + b"\n"


def run(qtu, data, env, pin):
    command = [qtu, "bverify", "bench"]
    if pin:
        command = ["taskset", "-c", str(min(os.sched_getaffinity(0)))] + command
    done = subprocess.run(command, input=data, capture_output=True, env=env, timeout=600)
    return done.returncode, done.stdout, done.stderr


def main():
    qtu, gen_bulk = sys.argv[1], sys.argv[2]
    if not has_ifma():
        print("this CPU has no AVX-512 IFMA: both runs take the scalar path")
    failures = 0
    with tempfile.TemporaryDirectory() as work:
        env = dict(os.environ, QUILLMERE_TOKEN_PATH=os.path.join(work, "path"))
        env.pop("QMTOKEN_SIMD", None)
        os.makedirs(os.path.join(work, "path", "targets"))
        subprocess.run([qtu, "keygen", "bench", "128/256", IKM], env=env, check=True,
                       capture_output=True)
        target = os.path.join(work, "path", "targets", "bench.target")
        prefix = os.path.join(work, "gen")
        subprocess.run([gen_bulk, "inputs", target, "600", prefix, "24"], check=True,
                       capture_output=True)
        streams = {}
        for name in ("valid", "bad100", "allbad"):
            with open(prefix + "." + name, "rb") as f:
                streams[name] = f.read()
        rng = random.Random(24)
        streams["hostile"] = hostile_stream(streams["valid"].split(b"\n")[:-1], rng)
        scalar_env = dict(env, QMTOKEN_SIMD="off")
        pin_ok = subprocess.run(["taskset", "-c", "0", "true"], capture_output=True).returncode == 0
        for name, data in streams.items():
            for pin in ([True, False] if pin_ok else [False]):
                default = run(qtu, data, env, pin)
                scalar = run(qtu, data, scalar_env, pin)
                where = "%s stream, %s" % (name, "one CPU" if pin else "all CPUs")
                if default != scalar:
                    print("FAIL: %s: the answers differ with QMTOKEN_SIMD=off" % where)
                    failures += 1
                digits = set(default[1].split(b"\n", 1)[1].strip())
                # Each stream must have met the answers it was made for.
                wanted = {"valid": {ord("0")}, "allbad": {ord("1")}}.get(name)
                if wanted is not None and digits != wanted:
                    print("FAIL: %s: digits %r" % (where, sorted(chr(d) for d in digits)))
                    failures += 1
                if name in ("bad100", "hostile") and len(digits) < 2:
                    print("FAIL: %s: only the digits %r" % (where, sorted(chr(d) for d in digits)))
                    failures += 1
    if failures:
        return 1
    print("all streams: the same answers with and without QMTOKEN_SIMD=off")
    return 0


if __name__ == "__main__":
    sys.exit(main())
