"""Many tokens at once for a requester: qmtoken_request.h through ctypes.

    from qmtoken import request
    requests, states = request.gen_requests(public, 1000)
    answers = issuer_signs(requests)          # blinded signatures, in order
    tokens = states.finish(public, answers)   # a token, or None, per request

The Blinding Factors and Token IDs of all requests sit in one page area of
their own, as a RequestState's do (left out of core dumps, locked where the
limit allows, zeroed by wipe()). finish() wipes the state of each request
that got its token; the others stay for another answer.
"""

import ctypes
from collections.abc import Sequence
from typing import Optional

from . import (G1_BYTES, ID_MAX_BYTES, MAX_TOKEN_BYTES, REQUEST_STATE_BYTES, SCALAR_BYTES,
               BytesLike, Result, Target, Verifier, _bytes_of, _copy_in, _lib, _Record,
               _SecretPage, _usable, _Wipeable)

__all__ = ["RequestStates", "gen_requests", "check_blinded_signature"]


def _declare() -> None:
    u8p = ctypes.c_void_p
    record = ctypes.POINTER(_Record)
    for name, restype, argtypes in (
            ("qmtoken_gen_requests", None, [u8p, u8p, record, u8p, u8p, ctypes.c_size_t]),
            ("qmtoken_finish_tokens", None,
             [u8p, u8p, ctypes.c_char_p, ctypes.c_size_t, u8p, ctypes.POINTER(ctypes.c_int)]),
            ("qmtoken_check_blinded_signature", ctypes.c_int,
             [ctypes.c_char_p, ctypes.c_char_p, record])):
        function = getattr(_lib, name)
        function.restype = restype
        function.argtypes = argtypes


_declare()


class RequestStates(_Wipeable):
    """The request states of gen_requests, one per request, in its order."""

    def __init__(self, count: int, id_bits: int, public_key: bytes) -> None:
        self._page = _SecretPage(ctypes.c_uint8 * (REQUEST_STATE_BYTES * max(count, 1)))
        self.count = count
        self.id_bits = id_bits
        self.public_key = public_key
        self.waiting = [True] * count  # False once the request's token was made

    def __len__(self) -> int:
        return self.count

    def finish(self, target: Target,
               blinded_signatures: Sequence[BytesLike]) -> list[Optional[bytes]]:
        """The tokens, blinded_signatures[i] answering request i: a list with
        each token (48 + ceil(id_bits / 8) bytes) that verifies under target's
        public key, and None where the answer gives none (no point, another
        key's, an answer to another request) or the request has its token
        already. The states of the tokens made are wiped."""
        if target.public_key != self.public_key:
            raise ValueError("the target is not the one the requests were made for")
        answers = [_bytes_of(a, f"blinded signature {i}", G1_BYTES)
                   for i, a in enumerate(blinded_signatures)]
        if len(answers) != self.count:
            raise ValueError(f"{len(answers)} answers for {self.count} requests")
        tokens: list[Optional[bytes]] = [None] * self.count
        if self.count == 0:
            return tokens
        out = (ctypes.c_uint8 * (MAX_TOKEN_BYTES * self.count))()
        results = (ctypes.c_int * self.count)(*[Result.INVALID] * self.count)
        with Verifier(target) as verifier, verifier._lock:
            _lib.qmtoken_finish_tokens(verifier._state, self._page.value, b"".join(answers),
                                       self.count, out, results)
        length = G1_BYTES + -(-self.id_bits // 8)
        data = bytes(out)
        base = ctypes.addressof(self._page.value)
        for i in range(self.count):
            if results[i] == Result.SUCCESS and self.waiting[i]:
                tokens[i] = data[i * MAX_TOKEN_BYTES:i * MAX_TOKEN_BYTES + length]
                self.waiting[i] = False
                ctypes.memset(base + i * REQUEST_STATE_BYTES, 0, REQUEST_STATE_BYTES)
        return tokens

    def wipe(self) -> None:
        self._page.wipe()
        self.waiting = [False] * self.count


def gen_requests(target: Target, count: int,
                 token_ids: Optional[Sequence[BytesLike]] = None,
                 blinding_factors: Optional[Sequence[BytesLike]] = None
                 ) -> tuple[list[bytes], "RequestStates"]:
    """count blinded token requests for target at once: (a list of the
    48-byte requests, their RequestStates). token_ids and blinding_factors,
    when given, are lists of count values as gen_request takes them (give
    factors only to reproduce known exchanges); otherwise they are drawn
    from the kernel."""
    _usable(target)
    if not isinstance(count, int) or count < 0:
        raise ValueError(f"count must be an int of at least 0, not {count!r}")
    id_length = -(-target.id_bits // 8)
    size = max(count, 1)
    ids = _SecretPage(ctypes.c_uint8 * (ID_MAX_BYTES * size))
    factors = _SecretPage(ctypes.c_uint8 * (SCALAR_BYTES * size))
    try:
        ids_base = ctypes.addressof(ids.value)
        factors_base = ctypes.addressof(factors.value)
        for name, values, base, stride in (("token_ids", token_ids, ids_base, ID_MAX_BYTES),
                                           ("blinding_factors", blinding_factors, factors_base,
                                            SCALAR_BYTES)):
            if values is not None and len(values) != count:
                raise ValueError(f"{name} holds {len(values)} values for {count} requests")
        for i in range(count):
            one_id = (ctypes.c_uint8 * ID_MAX_BYTES).from_address(ids_base + i * ID_MAX_BYTES)
            one_factor = (ctypes.c_uint8 * SCALAR_BYTES).from_address(
                factors_base + i * SCALAR_BYTES)
            if token_ids is None:
                Result(_lib.qmtoken_draw_random(one_id, id_length, 0)).check()
            else:
                _copy_in(one_id, token_ids[i], f"token_ids[{i}]", id_length)
            if blinding_factors is None:
                Result(_lib.qmtoken_draw_blinding_factor(one_factor)).check()
            else:
                _copy_in(one_factor, blinding_factors[i], f"blinding_factors[{i}]", SCALAR_BYTES)
        requests = (ctypes.c_uint8 * (G1_BYTES * size))()
        states = RequestStates(count, target.id_bits, target.public_key)
        _lib.qmtoken_gen_requests(requests, states._page.value, target._record, ids.value,
                                  factors.value, count)
        data = bytes(requests)
        return [data[i * G1_BYTES:(i + 1) * G1_BYTES] for i in range(count)], states
    finally:
        ids.wipe()
        factors.wipe()


def check_blinded_signature(target: Target, request: BytesLike,
                            blinded_signature: BytesLike) -> Result:
    """Result.SUCCESS when the 48-byte blinded_signature answers the 48-byte
    request under target's public key, otherwise Result.INVALID."""
    return Result(_lib.qmtoken_check_blinded_signature(
        _bytes_of(request, "request", G1_BYTES),
        _bytes_of(blinded_signature, "blinded_signature", G1_BYTES), target._record))
