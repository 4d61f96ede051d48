#!/usr/bin/env python3
"""Loads the installed shared libqmtoken with ctypes, as a program in a
language with a C foreign-function interface would, and checks the known
answers: the public key from the known IKM, the known token verified, the
token altered refused, one by one and by the batch verifier.

Usage: ctypes_check.py LIBRARY KNOWN_ANSWERS
"""

import base64
import ctypes
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cli"))
from known_answers import load_vectors  # noqa: E402

# qmtoken_result, an int-sized C enum.
SUCCESS, INVALID = 0, 1


class TargetRecord(ctypes.Structure):
    """The 134-byte target_record of qmtoken.h."""
    _fields_ = [
        ("reserved", ctypes.c_uint8),
        ("has_secret_key", ctypes.c_uint8),
        ("id_bits_le", ctypes.c_uint8 * 2),
        ("hash_bits_le", ctypes.c_uint8 * 2),
        ("secret_key", ctypes.c_uint8 * 32),
        ("public_key", ctypes.c_uint8 * 96),
    ]


def declare(lib):
    u8p = ctypes.POINTER(ctypes.c_uint8)
    record = ctypes.POINTER(TargetRecord)
    lib.qmtoken_target_set_bits.argtypes = [record, ctypes.c_int, ctypes.c_int]
    lib.qmtoken_target_set_bits.restype = None
    lib.qmtoken_keygen.argtypes = [ctypes.c_char_p, u8p, u8p]
    lib.qmtoken_keygen.restype = None
    lib.qmtoken_target_token_length.argtypes = [record]
    lib.qmtoken_target_token_length.restype = ctypes.c_size_t
    lib.qmtoken_verify_token.argtypes = [ctypes.c_char_p, ctypes.c_size_t, record]
    lib.qmtoken_verify_token.restype = ctypes.c_int
    lib.qmtoken_verifier_sizeof.argtypes = []
    lib.qmtoken_verifier_sizeof.restype = ctypes.c_size_t
    lib.qmtoken_verifier_init.argtypes = [ctypes.c_void_p, record]
    lib.qmtoken_verifier_init.restype = ctypes.c_int
    lib.qmtoken_verify_batch.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_char_p),
                                         ctypes.c_size_t, ctypes.POINTER(ctypes.c_int)]
    lib.qmtoken_verify_batch.restype = None


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    lib = ctypes.CDLL(sys.argv[1])
    declare(lib)
    vectors = load_vectors(sys.argv[2])
    failures = []

    def check(condition, what):
        if not condition:
            failures.append(what)

    check(ctypes.sizeof(TargetRecord) == 134, "target_record is 134 bytes")
    record = TargetRecord(has_secret_key=1)
    lib.qmtoken_target_set_bits(ctypes.byref(record), 128, 256)
    check(bytes(record.id_bits_le) == b"\x80\x00" and bytes(record.hash_bits_le) == b"\x00\x01",
          "the counts are stored low byte first")
    lib.qmtoken_keygen(bytes.fromhex(vectors["ikm"]), record.secret_key, record.public_key)
    check(bytes(record.public_key).hex() == vectors["public_key"], "known public key")
    check(bytes(record.secret_key).hex() == vectors["secret_key"], "known secret key")

    token = base64.b64decode(vectors["token"])
    altered = bytearray(token)
    altered[50] ^= 0x01
    altered = bytes(altered)
    length = lib.qmtoken_target_token_length(ctypes.byref(record))
    check(length == len(token) == 64, f"token length {length}")
    check(lib.qmtoken_verify_token(token, len(token), ctypes.byref(record)) == SUCCESS,
          "known token verifies")
    check(lib.qmtoken_verify_token(altered, len(altered), ctypes.byref(record)) == INVALID,
          "altered token refused")

    verifier = ctypes.create_string_buffer(lib.qmtoken_verifier_sizeof())
    check(lib.qmtoken_verifier_init(verifier, ctypes.byref(record)) == 0, "verifier set up")
    tokens = (ctypes.c_char_p * 3)(altered, token, altered)
    results = (ctypes.c_int * 3)(-1, -1, -1)
    lib.qmtoken_verify_batch(verifier, tokens, 3, results)
    check(list(results) == [INVALID, SUCCESS, INVALID], f"batch verdicts {list(results)}")

    for what in failures:
        print(f"FAIL {what}", file=sys.stderr)
    if failures:
        return 1
    print("ok: ctypes verified the known token and refused the altered one")
    return 0


if __name__ == "__main__":
    sys.exit(main())
