#!/usr/bin/env python3
"""Checks of the veiltrial walkthrough output.

Usage: test_veiltrial.py VEILTRIAL_BINARY [QTU_BINARY]

Runs the program, checks the shape of its 17 lines, the known key bytes, the
equalities between the signer's and the requester's views of the blinded
signature, and redoes the blinding, signing and unblinding with a small
independent G1 implementation (affine arithmetic on y^2 = x^3 + 4), so that
the printed points are checked against each other rather than against
themselves. Hash to curve and the pairing are not redone here; given qtu,
the unblinded signature and the message are checked as a token of a target
holding the printed public key, which covers the tag and the augmentation.
"""

import base64
import os
import re
import subprocess
import sys
import tempfile
import unittest

BINARY = None
QTU = None

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "cli"))
from known_answers import load_vectors  # noqa: E402

# BLS12-381 base field modulus and group order.
P = int("1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f624"
        "1eabfffeb153ffffb9feffffffffaaab", 16)
R = int("73eda753299d7d483339d80809a1d80553bda402fffe5bfeffffffff00000001", 16)

MESSAGE = bytes([0x41] * 16)

# Label and byte count of every line, in order; None: a line without a dump.
LAYOUT = [
    ("msg is now ", 16),
    ("", None),
    ("IKM: ", 32),
    ("Secret Key: ", 32),
    ("Compressed Public Key (affine): ", 96),
    ("HASH: ", 96),
    ("R BYTES: ", 32),
    ("Blinded and compressed for wire: ", 48),
    ("Signature: ", 96),
    ("Compressed Signature: ", 48),
    ("COMPRESSED BLINDED SIG: ", 48),
    ("RETURNED SIGNATURE: ", 96),
    ("INVERSE R: ", 32),
    ("UNBLINDED SIGNATURE: ", 48),
    ("msg is now ", 16),
    ("", None),
    ("Verified!", None),
]


def run(args=(), stdin=b""):
    return subprocess.run([BINARY, *args], input=stdin, capture_output=True, timeout=60)


def read_vectors(names):
    return {name: bytes.fromhex(value) for name, value in load_vectors().items()
            if name in names}


# --- independent G1 arithmetic, None is the point at infinity ---------------

def check(condition, message):
    # Not a bare assert: these must hold under python -O too.
    if not condition:
        raise AssertionError(message)


def on_curve(pt):
    x, y = pt
    return (y * y - x * x * x - 4) % P == 0


def add(a, b):
    if a is None:
        return b
    if b is None:
        return a
    (x1, y1), (x2, y2) = a, b
    if x1 == x2:
        if (y1 + y2) % P == 0:
            return None
        slope = 3 * x1 * x1 * pow(2 * y1, -1, P) % P
    else:
        slope = (y2 - y1) * pow(x2 - x1, -1, P) % P
    x3 = (slope * slope - x1 - x2) % P
    return (x3, (slope * (x1 - x3) - y1) % P)


def mul(k, pt):
    result = None
    for bit in bin(k)[2:]:
        result = add(result, result)
        if bit == "1":
            result = add(result, pt)
    return result


def from_serialized(data):
    check(len(data) == 96 and data[0] & 0xe0 == 0, "bad serialisation: " + data.hex())
    pt = (int.from_bytes(data[:48], "big"), int.from_bytes(data[48:], "big"))
    check(on_curve(pt), "serialised point not on the curve: " + data.hex())
    return pt


def from_compressed(data):
    check(len(data) == 48 and data[0] & 0x80, "bad compression: " + data.hex())
    check(not data[0] & 0x40, "unexpected point at infinity")
    x = int.from_bytes(bytes([data[0] & 0x1f]) + data[1:], "big")
    y = pow((x * x * x + 4) % P, (P + 1) // 4, P)
    check(on_curve((x, y)), "compressed x has no point: " + data.hex())
    if (y > (P - 1) // 2) != bool(data[0] & 0x20):
        y = P - y
    return (x, y)


def compress(pt):
    out = bytearray(pt[0].to_bytes(48, "big"))
    out[0] |= 0x80 | (0x20 if pt[1] > (P - 1) // 2 else 0)
    return bytes(out)


class Walkthrough(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.result = run()
        cls.lines = cls.result.stdout.decode().split("\n")

    def dump(self, index):
        label, count = LAYOUT[index]
        line = self.lines[index]
        match = re.fullmatch(re.escape(label) + "((?:[0-9a-f]{2} ){%d})" % count, line)
        self.assertIsNotNone(match, "line %d: %r" % (index + 1, line))
        return bytes.fromhex(match.group(1))

    def test_exit_status_and_streams(self):
        self.assertEqual(self.result.returncode, 0)
        self.assertEqual(self.result.stderr, b"")
        self.assertTrue(self.result.stdout.endswith(b"\n"))

    def test_output_that_cannot_be_written_is_a_failure(self):
        with open("/dev/full", "wb") as full:
            result = subprocess.run([BINARY], stdout=full, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, b"Could not write to standard output.\n")

    def test_every_line_has_its_label_and_dump_form(self):
        self.assertEqual(len(self.lines), len(LAYOUT) + 1, self.lines)
        self.assertEqual(self.lines[-1], "", "nothing after the last newline")
        for index, (label, count) in enumerate(LAYOUT):
            with self.subTest(line=index + 1):
                if count is None:
                    self.assertEqual(self.lines[index], label)
                else:
                    self.dump(index)

    def test_message_lines_and_built_in_inputs(self):
        self.assertEqual(self.dump(0), MESSAGE)
        self.assertEqual(self.dump(14), MESSAGE)
        self.assertEqual(self.lines[0], "msg is now " + "41 " * 16)
        self.assertEqual(self.dump(2), bytes([0x6b] * 32))
        self.assertEqual(self.dump(6), bytes([0x19] * 32))

    def test_keys_match_known_answers(self):
        vectors = read_vectors({"ikm", "secret_key", "public_key"})
        self.assertEqual(self.dump(2), vectors["ikm"])
        self.assertEqual(self.dump(3), vectors["secret_key"])
        self.assertEqual(self.dump(4), vectors["public_key"])

    def test_both_sides_see_the_same_blinded_signature(self):
        self.assertEqual(self.dump(10), self.dump(9))
        self.assertEqual(self.dump(11), self.dump(8))
        # The compressed form is the x-coordinate of the serialised point.
        self.assertEqual(compress(from_serialized(self.dump(8))), self.dump(9))

    def test_inverse_is_modulo_group_order(self):
        f = int.from_bytes(self.dump(6), "big") % R
        inverse = int.from_bytes(self.dump(12), "big")
        self.assertLess(inverse, R)
        self.assertEqual(f * inverse % R, 1)

    def test_blinding_signing_and_unblinding_recomputed(self):
        sk = int.from_bytes(self.dump(3), "big")
        f = int.from_bytes(self.dump(6), "big") % R
        f_inverse = int.from_bytes(self.dump(12), "big")
        h = from_serialized(self.dump(5))
        blinded = from_compressed(self.dump(7))
        signed = from_serialized(self.dump(8))
        unblinded = from_compressed(self.dump(13))

        self.assertEqual(mul(f, h), blinded, "request is f*H")
        self.assertEqual(mul(sk, blinded), signed, "blinded signature is sk*f*H")
        self.assertEqual(mul(f_inverse, signed), unblinded, "unblinding multiplies by f^-1")
        # What is left is the plain BLS signature sk*H on the hashed message.
        self.assertEqual(compress(mul(sk, h)), self.dump(13))

    @unittest.skipUnless(QTU or len(sys.argv) > 2, "qtu not given")
    def test_unblinded_signature_is_a_token_for_the_signer_key(self):
        token = base64.b64encode(self.dump(13) + MESSAGE).decode()
        record = bytes([0, 0]) + (128).to_bytes(2, "little") + (256).to_bytes(2, "little")
        record += bytes(32) + self.dump(4)
        with tempfile.TemporaryDirectory() as path:
            os.mkdir(os.path.join(path, "targets"))
            with open(os.path.join(path, "targets", "signer.target"), "wb") as f:
                f.write(record)
            env = dict(os.environ, QUILLMERE_TOKEN_PATH=path)
            good = subprocess.run([QTU, "verify", "signer", token], env=env,
                                  capture_output=True, timeout=60)
            self.assertEqual((good.returncode, good.stdout), (0, b"Verified!\n"))
            altered = token[:70] + ("B" if token[70] == "A" else "A") + token[71:]
            bad = subprocess.run([QTU, "verify", "signer", altered], env=env,
                                 capture_output=True, timeout=60)
            self.assertEqual((bad.returncode, bad.stdout), (1, b"Not verified!\n"))

    def test_same_output_whatever_arguments_and_input(self):
        for args, stdin in [(["sign", "--help", "x" * 300], b"garbage\n" * 50),
                            ([""], bytes(range(256)))]:
            with self.subTest(args=args[:2]):
                other = run(args, stdin)
                self.assertEqual(other.returncode, 0)
                self.assertEqual(other.stdout, self.result.stdout)
                self.assertEqual(other.stderr, b"")


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3):
        sys.exit("usage: test_veiltrial.py VEILTRIAL_BINARY [QTU_BINARY]")
    BINARY = sys.argv[1]
    QTU = sys.argv[2] if len(sys.argv) == 3 else None
    unittest.main(argv=[sys.argv[0], "-v"])
