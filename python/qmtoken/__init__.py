"""Anonymous credit tokens by blind BLS signatures over BLS12-381.

The token scheme of qtu, from the shared library libqmtoken.so.0 through
ctypes. It calls every function that the library's headers qmtoken.h,
qmtoken_batch.h and qmtoken_spent.h declare but two: qmtoken_gen_request,
which checks nothing (gen_request calls qmtoken_gen_request_checked), and
qmtoken_sign_requests_with_key, which prepares the key anew on every call
(SigningKey.sign_many keeps a signer). The sizes (G1_BYTES and the others)
are the library's size functions' answers; the header's macros of the ID
bits' range, which have no function, are MIN_ID_BITS (1) and MAX_ID_BITS
(8 * ID_MAX_BYTES).

Keys, requests, blinded signatures, tokens and spent-token keys are
``bytes``; verdicts are ``Result`` members; refusals raise exceptions named
after the library's results (``Invalid``, ``NotInG1``, ``NoRandomness``,
``UnusableTarget``, ``BadSecretKey``); arguments of a wrong size raise
``ValueError``, a wiped ``SigningKey`` or closed ``Verifier`` as well.

An exchange::

    issuer = qmtoken.Target.generate(id_bits=128)
    public = issuer.public()
    request, state = qmtoken.gen_request(public, qmtoken.draw_random(16))
    token = qmtoken.gen_token(state, qmtoken.sign_request(issuer, request))
    qmtoken.verify_token(public, token)          # Result.SUCCESS

Secret keys, input keying material and Blinding Factors that the module
holds sit in pages of their own, left out of core dumps, locked against
swap where the memory-lock limit allows, and zeroed by ``wipe()``, at the
end of a ``with`` block, or when the object is freed. Python ``bytes`` that
a caller passes in or asks for (``Target.secret_key``, ``to_bytes()``) are
the caller's and cannot be wiped.

The calls release the interpreter lock; every function may run in any
thread. ``SigningKey.sign_many`` (through the key's one signer) and a
``Verifier`` serve one call at a time and make other threads wait for them;
``SigningKey.sign`` calls run side by side, and ``wipe()`` waits for the
calls in progress.
"""

import contextlib
import ctypes
import enum
import mmap
import threading
from collections.abc import Callable, Iterator, Sequence
from types import TracebackType
from typing import ClassVar, Generic, Optional, TypeVar, Union, cast

from ._library import load as _load

__all__ = [
    "G1_BYTES", "G2_BYTES", "SCALAR_BYTES", "IKM_BYTES", "ID_MAX_BYTES", "MAX_TOKEN_BYTES",
    "REQUEST_STATE_BYTES", "TARGET_RECORD_BYTES", "SIGNING_KEY_BYTES", "SPENT_KEY_MAX_BYTES",
    "MIN_ID_BITS", "MAX_ID_BITS", "BytesLike",
    "Result", "Error", "Invalid", "NotInG1", "NoRandomness", "UnusableTarget", "BadSecretKey",
    "version", "draw_random", "Target", "RequestState", "gen_request", "sign_request",
    "gen_token", "verify_token", "spent_key", "SigningKey", "Verifier",
]

# What the module takes wherever it takes bytes (any object with the buffer
# protocol is taken at run time).
BytesLike = Union[bytes, bytearray, memoryview]

_lib = _load()
_libc = ctypes.CDLL(None, use_errno=True)


def _size(name: str) -> int:
    """The size that the library's qmtoken_<name>() gives, as built."""
    function = getattr(_lib, f"qmtoken_{name}")
    function.restype = ctypes.c_size_t
    function.argtypes = []
    return int(function())


# The sizes of qmtoken.h and qmtoken_spent.h, from the library that runs.
G1_BYTES = _size("g1_bytes")
G2_BYTES = _size("g2_bytes")
SCALAR_BYTES = _size("scalar_bytes")
IKM_BYTES = _size("ikm_bytes")
ID_MAX_BYTES = _size("id_max_bytes")
MAX_TOKEN_BYTES = _size("max_token_bytes")
REQUEST_STATE_BYTES = _size("request_state_bytes")
TARGET_RECORD_BYTES = _size("target_record_bytes")
SIGNING_KEY_BYTES = _size("signing_key_bytes")
SPENT_KEY_MAX_BYTES = _size("spent_key_max_bytes")
# The range of ID bits: the longest Token ID holds MAX_ID_BITS.
MIN_ID_BITS = 1
MAX_ID_BITS = 8 * ID_MAX_BYTES


# Declared here rather than with the other functions: the exceptions below
# take their meanings from it as they are defined.
_lib.qmtoken_result_string.restype = ctypes.c_char_p
_lib.qmtoken_result_string.argtypes = [ctypes.c_int]


class Result(enum.IntEnum):
    """qmtoken_result, its members named as the library's without QMTOKEN_."""

    SUCCESS = 0
    INVALID = 1
    NOT_IN_G1 = 2
    NO_RANDOMNESS = 3
    UNUSABLE_TARGET = 4
    BAD_SECRET_KEY = 5

    @property
    def text(self) -> str:
        """The library's English text of the result (qmtoken_result_string)."""
        return cast(bytes, _lib.qmtoken_result_string(self)).decode("ascii")

    def check(self) -> None:
        """Raises the exception of this result unless it is SUCCESS."""
        if self is not Result.SUCCESS:
            raise _ERRORS[self]()


class Error(Exception):
    """A refusal of the library; ``result`` is its Result (None for this
    base class, which callers may raise themselves) and ``meaning`` the
    library's text of it. The message is QMTOKEN_<result>: and the detail
    given, by default the meaning."""

    result: ClassVar[Optional[Result]] = None
    meaning: ClassVar[str] = "a refusal of the library"

    def __init__(self, detail: Optional[str] = None) -> None:
        text = detail or self.meaning
        super().__init__(text if self.result is None else f"QMTOKEN_{self.result.name}: {text}")


class Invalid(Error):
    result = Result.INVALID
    meaning = result.text


class NotInG1(Error):
    result = Result.NOT_IN_G1
    meaning = result.text


class NoRandomness(Error):
    result = Result.NO_RANDOMNESS
    meaning = result.text


class UnusableTarget(Error):
    result = Result.UNUSABLE_TARGET
    meaning = result.text


class BadSecretKey(Error):
    result = Result.BAD_SECRET_KEY
    meaning = result.text


_ERRORS: dict[Result, type[Error]] = {
    error.result: error
    for error in (Invalid, NotInG1, NoRandomness, UnusableTarget, BadSecretKey)
    if error.result is not None}


class _Record(ctypes.Structure):
    """qmtoken_target_record, the 134-byte image of a target file."""

    # Annotations only, for type checkers: the fields are ctypes' own.
    reserved: int
    has_secret_key: int
    id_bits_le: "ctypes.Array[ctypes.c_uint8]"
    hash_bits_le: "ctypes.Array[ctypes.c_uint8]"
    secret_key: "ctypes.Array[ctypes.c_uint8]"
    public_key: "ctypes.Array[ctypes.c_uint8]"
    _fields_ = [
        ("reserved", ctypes.c_uint8),
        ("has_secret_key", ctypes.c_uint8),
        ("id_bits_le", ctypes.c_uint8 * 2),
        ("hash_bits_le", ctypes.c_uint8 * 2),
        ("secret_key", ctypes.c_uint8 * SCALAR_BYTES),
        ("public_key", ctypes.c_uint8 * G2_BYTES),
    ]


class _SigningKeyStruct(ctypes.Structure):
    """qmtoken_signing_key, opaque."""

    _fields_ = [("opaque", ctypes.c_uint8 * SIGNING_KEY_BYTES)]


if ctypes.sizeof(_Record) != TARGET_RECORD_BYTES:
    raise ImportError(f"qmtoken: the library's target record is {TARGET_RECORD_BYTES} bytes, "
                      f"this module's {ctypes.sizeof(_Record)}")

_G1 = ctypes.c_uint8 * G1_BYTES


def _declare() -> None:
    u8p = ctypes.c_void_p
    record = ctypes.POINTER(_Record)
    key = ctypes.POINTER(_SigningKeyStruct)
    result = ctypes.c_int
    declarations: list[tuple[str, Optional[type["ctypes._CData"]], list[type["ctypes._CData"]]]] = [
        ("qmtoken_version", ctypes.c_char_p, []),
        ("qmtoken_target_id_bits", ctypes.c_int, [record]),
        ("qmtoken_target_hash_bits", ctypes.c_int, [record]),
        ("qmtoken_target_set_bits", None, [record, ctypes.c_int, ctypes.c_int]),
        ("qmtoken_target_token_length", ctypes.c_size_t, [record]),
        ("qmtoken_id_bits_usable", ctypes.c_int, [ctypes.c_int]),
        ("qmtoken_keygen", None, [u8p, u8p, u8p]),
        ("qmtoken_get_pk_from_sk", result, [u8p, u8p]),
        ("qmtoken_gen_request_checked", result, [u8p, u8p, record, u8p, u8p]),
        ("qmtoken_sign_request", result, [ctypes.c_char_p, u8p, record]),
        ("qmtoken_gen_token", result, [u8p, ctypes.c_char_p, u8p]),
        ("qmtoken_verify_token", result, [ctypes.c_char_p, ctypes.c_size_t, record]),
        ("qmtoken_draw_random", result, [u8p, ctypes.c_size_t, ctypes.c_uint]),
        ("qmtoken_draw_blinding_factor", result, [u8p]),
        ("qmtoken_signing_key_init", result, [key, record]),
        ("qmtoken_signing_key_wipe", None, [key]),
        ("qmtoken_sign_request_with_key", result, [ctypes.c_char_p, u8p, key]),
        ("qmtoken_signer_new", ctypes.c_void_p, [key]),
        ("qmtoken_signer_free", None, [ctypes.c_void_p]),
        ("qmtoken_sign_requests_with_signer", None,
         [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t, u8p, ctypes.POINTER(ctypes.c_int)]),
        ("qmtoken_verifier_sizeof", ctypes.c_size_t, []),
        ("qmtoken_verifier_init", result, [u8p, record]),
        ("qmtoken_verify_batch", None,
         [u8p, ctypes.POINTER(ctypes.c_char_p), ctypes.c_size_t, ctypes.POINTER(ctypes.c_int)]),
        ("qmtoken_spent_key_length", ctypes.c_size_t, [record]),
        ("qmtoken_spent_key", result, [ctypes.c_char_p, ctypes.c_size_t, record, u8p]),
    ]
    for name, restype, argtypes in declarations:
        function = getattr(_lib, name)
        function.restype = restype
        function.argtypes = argtypes
    _libc.mlock.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
    _libc.mlock.restype = ctypes.c_int


_declare()


def version() -> str:
    """The version of the libqmtoken that runs, such as "0.1.0"."""
    return cast(bytes, _lib.qmtoken_version()).decode("ascii")


def _as_bytes(value: BytesLike, name: str) -> bytes:
    """A bytes-like value as bytes; TypeError for anything else."""
    try:
        return bytes(memoryview(value))
    except TypeError:
        raise TypeError(f"{name} must be bytes-like, not {type(value).__name__}") from None


def _bytes_of(value: BytesLike, name: str, length: int) -> bytes:
    """value as bytes, refused with ValueError unless it is length bytes."""
    data = _as_bytes(value, name)
    if len(data) != length:
        raise ValueError(f"{name} must be {length} bytes, not {len(data)}")
    return data


def _copy_in(destination: "ctypes.Array[ctypes.c_uint8] | ctypes._CArgObject",
             value: BytesLike, name: str, length: int) -> None:
    """Copies length bytes of value into the ctypes object destination, with
    no copy of its own when value is bytes (a secret leaves no stray copy)."""
    source = value if isinstance(value, bytes) else _as_bytes(value, name)
    if len(source) != length:
        raise ValueError(f"{name} must be {length} bytes, not {len(source)}")
    ctypes.memmove(destination, source, length)


def _bits(value: int, name: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or \
            not MIN_ID_BITS <= value <= MAX_ID_BITS:
        raise ValueError(f"{name} must be an int from {MIN_ID_BITS} to {MAX_ID_BITS}, "
                         f"not {value!r}")
    return value


_CType = TypeVar("_CType", bound="ctypes._CData")


class _SecretPage(Generic[_CType]):
    """A ctypes object of the given type in anonymous pages of its own:
    excluded from core dumps, locked in memory where RLIMIT_MEMLOCK allows
    (otherwise it may be swapped; nothing else depends on the lock), and
    zeroed by wipe() and when freed."""

    def __init__(self, ctype: type[_CType]) -> None:
        size = ctypes.sizeof(ctype)
        self._map = mmap.mmap(-1, -(-size // mmap.PAGESIZE) * mmap.PAGESIZE,
                              flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
        self._map.madvise(mmap.MADV_DONTDUMP)
        self.value = ctype.from_buffer(self._map)
        _libc.mlock(ctypes.addressof(self.value), len(self._map))

    # The functions are bound here, so that a wipe at interpreter exit does
    # not depend on module globals that may be gone by then.
    def wipe(self, _memset: Callable[[int, int, int], int] = ctypes.memset,
             _addressof: Callable[["ctypes._CData"], int] = ctypes.addressof,
             _sizeof: Callable[["ctypes._CData"], int] = ctypes.sizeof) -> None:
        _memset(_addressof(self.value), 0, _sizeof(self.value))

    def __del__(self) -> None:
        if hasattr(self, "value"):
            self.wipe()


_Holder = TypeVar("_Holder", bound="_Wipeable")


class _Wipeable:
    """A holder of secrets, wiped at the end of a with block."""

    def wipe(self) -> None:
        raise NotImplementedError

    def __enter__(self: "_Holder") -> "_Holder":
        return self

    def __exit__(self, kind: Optional[type[BaseException]], error: Optional[BaseException],
                 trace: Optional[TracebackType]) -> None:
        self.wipe()


def draw_random(length: int, flags: int = 0) -> bytes:
    """length bytes from the kernel (getrandom(2) with flags, 0 by default:
    waits only until the kernel's pool is first ready). Raises NoRandomness
    when the kernel cannot deliver."""
    if not isinstance(length, int) or length < 0:
        raise ValueError(f"length must be an int of at least 0, not {length!r}")
    out = ctypes.create_string_buffer(length)
    Result(_lib.qmtoken_draw_random(out, length, flags)).check()
    return out.raw


class Target(_Wipeable):
    """A target: the public key, the counts of ID bits and hash bits, and for
    an issuer the secret key. Its bytes (to_bytes, from_bytes) are the
    134-byte image of a qtu target file."""

    def __init__(self, image: BytesLike) -> None:
        """From the 134-byte image of a target file (see from_bytes)."""
        self._page = _SecretPage(_Record)
        _copy_in(ctypes.byref(self._page.value), image, "a target image", TARGET_RECORD_BYTES)

    @classmethod
    def from_bytes(cls, image: BytesLike) -> "Target":
        """From the 134-byte image of a target file, as qtu writes it. The
        counts are taken as stored; a target whose ID bits lie outside
        1..256 verifies no token, and gen_request and Verifier refuse it."""
        return cls(image)

    @classmethod
    def _made(cls, id_bits: int, hash_bits: int, fill: Callable[[_Record], None]) -> "Target":
        _bits(id_bits, "id_bits")
        _bits(hash_bits, "hash_bits")
        target = cls(bytes(TARGET_RECORD_BYTES))
        try:
            _lib.qmtoken_target_set_bits(target._record, id_bits, hash_bits)
            fill(target._page.value)
        except BaseException:
            target.wipe()   # a refused secret key too
            raise
        return target

    @classmethod
    def generate(cls, id_bits: int = 128, hash_bits: int = 256,
                 ikm: Optional[BytesLike] = None) -> "Target":
        """A new key pair, from 32 bytes of input keying material (the same
        material gives the same pair), drawn from the kernel when None."""
        material = _SecretPage(ctypes.c_uint8 * IKM_BYTES)
        if ikm is None:
            Result(_lib.qmtoken_draw_random(material.value, IKM_BYTES, 0)).check()
        else:
            _copy_in(material.value, ikm, "ikm", IKM_BYTES)

        def fill(record: _Record) -> None:
            record.has_secret_key = 1
            _lib.qmtoken_keygen(material.value, record.secret_key, record.public_key)

        try:
            return cls._made(id_bits, hash_bits, fill)
        finally:
            material.wipe()

    @classmethod
    def from_secret_key(cls, secret_key: BytesLike, id_bits: int = 128,
                        hash_bits: int = 256) -> "Target":
        """An issuer's target from its 32-byte big-endian secret key.
        Raises BadSecretKey when the key is no scalar in 1..r-1 (r the
        group order): 0, r and above sign nothing a token can be made of."""
        def fill(record: _Record) -> None:
            record.has_secret_key = 1
            _copy_in(record.secret_key, secret_key, "secret_key", SCALAR_BYTES)
            Result(_lib.qmtoken_get_pk_from_sk(record.secret_key, record.public_key)).check()

        return cls._made(id_bits, hash_bits, fill)

    @classmethod
    def from_public_key(cls, public_key: BytesLike, id_bits: int = 128,
                        hash_bits: int = 256) -> "Target":
        """A verifier's or requester's target from the 96-byte compressed
        public key (taken as given: a key that is no point of G2 verifies
        no token)."""
        return cls._made(id_bits, hash_bits, lambda record: _copy_in(
            record.public_key, public_key, "public_key", G2_BYTES))

    @property
    def _record(self) -> "ctypes._CArgObject":
        return ctypes.byref(self._page.value)

    @property
    def id_bits(self) -> int:
        return int(_lib.qmtoken_target_id_bits(self._record))

    @property
    def hash_bits(self) -> int:
        return int(_lib.qmtoken_target_hash_bits(self._record))

    @property
    def has_secret_key(self) -> bool:
        return self._page.value.has_secret_key != 0

    @property
    def public_key(self) -> bytes:
        return bytes(self._page.value.public_key)

    @property
    def secret_key(self) -> Optional[bytes]:
        """The 32-byte secret key as bytes (which cannot be wiped), or None."""
        return bytes(self._page.value.secret_key) if self.has_secret_key else None

    @property
    def token_length(self) -> int:
        """48 + ceil(id_bits / 8): the only length at which its tokens verify."""
        return int(_lib.qmtoken_target_token_length(self._record))

    def public(self) -> "Target":
        """The same target without its secret key, for requesters and verifiers."""
        public = Target(bytes(TARGET_RECORD_BYTES))
        mine, theirs = self._page.value, public._page.value
        theirs.reserved = mine.reserved
        theirs.id_bits_le = mine.id_bits_le   # ctypes copies an array into a field
        theirs.hash_bits_le = mine.hash_bits_le
        theirs.public_key = mine.public_key
        return public

    def to_bytes(self) -> bytes:
        """The 134-byte image of the target file, the secret key included."""
        return ctypes.string_at(ctypes.addressof(self._page.value), TARGET_RECORD_BYTES)

    def wipe(self) -> None:
        """Zeroes the whole record, the secret key with it."""
        self._page.wipe()

    def __repr__(self) -> str:
        kind = "secret and public key" if self.has_secret_key else "public key"
        return f"<qmtoken.Target {self.id_bits}/{self.hash_bits} with {kind}>"


def _usable(target: Target) -> None:
    if not _lib.qmtoken_id_bits_usable(target.id_bits):
        raise UnusableTarget(f"the target's ID bits are {target.id_bits}, "
                             f"not {MIN_ID_BITS}..{MAX_ID_BITS}")


class RequestState(_Wipeable):
    """What a requester keeps between gen_request and gen_token: the Blinding
    Factor and the Token ID. It serves one token: gen_token wipes it once it
    made the token."""

    def __init__(self, state: BytesLike, id_bits: int) -> None:
        """From the 64 bytes of to_bytes() and the target's ID bits."""
        self._page = _SecretPage(ctypes.c_uint8 * REQUEST_STATE_BYTES)
        _copy_in(self._page.value, state, "state", REQUEST_STATE_BYTES)
        self.id_bits = _bits(id_bits, "id_bits")
        self.used = False

    @classmethod
    def _empty(cls, id_bits: int) -> "RequestState":
        return cls(bytes(REQUEST_STATE_BYTES), id_bits)

    def to_bytes(self) -> bytes:
        """The 64 bytes, the Blinding Factor included, as bytes that cannot be wiped."""
        return bytes(self._page.value)

    def wipe(self) -> None:
        self._page.wipe()
        self.used = True


def gen_request(target: Target, token_id: Optional[BytesLike] = None,
                blinding_factor: Optional[BytesLike] = None) -> tuple[bytes, RequestState]:
    """A blinded token request for target: (the 48-byte request, its
    RequestState). token_id holds ceil(id_bits / 8) bytes (its last byte cut
    to the ID bits), drawn from the kernel when None; the 32-byte Blinding
    Factor is drawn from the kernel when None (give one only to reproduce a
    known exchange). Raises UnusableTarget for a target whose ID bits lie
    outside 1..256 or whose public key is no point of G2 other than
    infinity, Invalid for a Blinding Factor that is 0 modulo the group
    order: no token could be made of either request."""
    # Before the Token ID is sized by the ID bits: no more than 256 fit.
    _usable(target)
    id_length = -(-target.id_bits // 8)
    identifier = _SecretPage(ctypes.c_uint8 * ID_MAX_BYTES)
    factor = _SecretPage(ctypes.c_uint8 * SCALAR_BYTES)
    try:
        if token_id is None:
            Result(_lib.qmtoken_draw_random(identifier.value, id_length, 0)).check()
        else:
            _copy_in(identifier.value, token_id, "token_id", id_length)
        if blinding_factor is None:
            Result(_lib.qmtoken_draw_blinding_factor(factor.value)).check()
        else:
            _copy_in(factor.value, blinding_factor, "blinding_factor", SCALAR_BYTES)
        request = _G1()
        state = RequestState._empty(target.id_bits)
        result = Result(_lib.qmtoken_gen_request_checked(
            request, state._page.value, target._record, identifier.value, factor.value))
        if result is Result.INVALID:
            raise Invalid("the Blinding Factor is 0 modulo the group order")
        result.check()
        return bytes(request), state
    finally:
        identifier.wipe()
        factor.wipe()


def _signing_target(target: Target) -> None:
    if not target.has_secret_key:
        raise ValueError("the target holds no secret key")


def sign_request(target: Target, request: BytesLike) -> bytes:
    """The 48-byte blinded signature of a 48-byte request with the target's
    secret key. Raises Invalid when the request is no element of G1,
    BadSecretKey when the target's secret key is no scalar in 1..r-1 (a
    damaged target image)."""
    _signing_target(target)
    data = _bytes_of(request, "request", G1_BYTES)
    signature = _G1()
    Result(_lib.qmtoken_sign_request(data, signature, target._record)).check()
    return bytes(signature)


def gen_token(state: RequestState, blinded_signature: BytesLike) -> bytes:
    """The token, 48 + ceil(id_bits / 8) bytes, from the RequestState of the
    request and the issuer's 48-byte blinded signature; the state is wiped
    after. Raises Invalid (the state kept) when the signature is no element
    of G1."""
    if state.used:
        raise ValueError("the request state was used or wiped already")
    data = _bytes_of(blinded_signature, "blinded_signature", G1_BYTES)
    token = (ctypes.c_uint8 * MAX_TOKEN_BYTES)()
    Result(_lib.qmtoken_gen_token(state._page.value, data, token)).check()
    state.wipe()
    return bytes(token)[:G1_BYTES + -(-state.id_bits // 8)]


def verify_token(target: Target, token: BytesLike) -> Result:
    """The verdict on a token: Result.SUCCESS, Result.INVALID (also at any
    length other than target.token_length) or Result.NOT_IN_G1."""
    data = _as_bytes(token, "token")
    return Result(_lib.qmtoken_verify_token(data, len(data), target._record))


def spent_key(target: Target, token: BytesLike) -> bytes:
    """The key under which a verifier records the token as spent, the same
    for every service that spends tokens of the target (qmtoken_spent.h):
    the target's public key, then the Token ID bytes that the token carries,
    96 + ceil(id_bits / 8) bytes. The token is not checked here: record
    only tokens that verify_token or a Verifier called valid. Raises Invalid
    when the token is not target.token_length bytes or the target's ID bits
    lie outside 1..256."""
    data = _as_bytes(token, "token")
    key = (ctypes.c_uint8 * SPENT_KEY_MAX_BYTES)()
    if _lib.qmtoken_spent_key(data, len(data), target._record, key) != Result.SUCCESS:
        raise Invalid(f"a token of {len(data)} bytes has no spent key under a target of "
                      f"{target.id_bits} ID bits")
    return bytes(key)[:_lib.qmtoken_spent_key_length(target._record)]


class SigningKey(_Wipeable):
    """A target's secret key decoded once, for an issuer that signs many
    requests; gives what sign_request gives with that target (BadSecretKey
    raised here for a secret key outside 1..r-1). sign_many
    goes through the library's signer, the key prepared on its first call
    and kept, in the library's pages left out of core dumps, until wipe().
    After wipe(), or the end of its with block, it signs nothing."""

    def __init__(self, target: Target) -> None:
        _signing_target(target)
        # _users guards _wiped and the count of calls that read the key, so
        # that wipe() waits for them; _signer_lock lets one call at a time
        # use the signer. sign() calls run side by side.
        self._users = threading.Condition()
        self._calls = 0
        self._wiped = False
        self._signer_lock = threading.Lock()
        self._signer: Optional[int] = None
        self._page = _SecretPage(_SigningKeyStruct)
        Result(_lib.qmtoken_signing_key_init(ctypes.byref(self._page.value),
                                             target._record)).check()

    @contextlib.contextmanager
    def _in_use(self) -> Iterator[None]:
        """Holds off wipe() for the block; ValueError once the key is wiped
        (the zeroed key would sign nothing)."""
        with self._users:
            if self._wiped:
                raise ValueError("the signing key was wiped")
            self._calls += 1
        try:
            yield
        finally:
            with self._users:
                self._calls -= 1
                self._users.notify_all()

    def sign(self, request: BytesLike) -> bytes:
        """As sign_request: the blinded signature, or Invalid raised.
        ValueError once the key is wiped."""
        data = _bytes_of(request, "request", G1_BYTES)
        signature = _G1()
        with self._in_use():
            result = Result(_lib.qmtoken_sign_request_with_key(
                data, signature, ctypes.byref(self._page.value)))
        result.check()
        return bytes(signature)

    def sign_many(self, requests: Sequence[BytesLike]) -> list[Optional[bytes]]:
        """The blinded signatures of many 48-byte requests at once, cheaper
        than one by one: a list with None for each request that is no
        element of G1. ValueError when a request is not 48 bytes or the key
        is wiped; MemoryError when the library finds no memory for the
        signer."""
        joined = b"".join(_bytes_of(request, f"request {i}", G1_BYTES)
                          for i, request in enumerate(requests))
        count = len(joined) // G1_BYTES
        signatures = (ctypes.c_uint8 * len(joined))()
        results = (ctypes.c_int * count)(*[Result.INVALID] * count)
        with self._in_use(), self._signer_lock:
            if self._signer is None:
                self._signer = cast(Optional[int],
                                    _lib.qmtoken_signer_new(ctypes.byref(self._page.value)))
                if self._signer is None:
                    raise MemoryError("no memory for the library's signer")
            _lib.qmtoken_sign_requests_with_signer(self._signer, joined, count, signatures,
                                                   results)
        for result in results:
            if result not in (Result.SUCCESS, Result.INVALID):
                Result(result).check()
        out = bytes(signatures)
        return [out[i * G1_BYTES:(i + 1) * G1_BYTES] if results[i] == Result.SUCCESS else None
                for i in range(count)]

    # Bound as in _SecretPage.wipe, for a wipe at interpreter exit.
    def wipe(self, _wipe: Callable[["ctypes._CArgObject"], None] = _lib.qmtoken_signing_key_wipe,
             _free: Callable[[Optional[int]], None] = _lib.qmtoken_signer_free,
             _byref: Callable[["ctypes._CData"], "ctypes._CArgObject"] = ctypes.byref) -> None:
        """Zeroes the key and frees the signer (the library wipes it), once
        the calls that use them returned; the calls after it refuse."""
        with self._users:
            self._wiped = True
            self._users.wait_for(lambda: self._calls == 0)
            _wipe(_byref(self._page.value))
            _free(self._signer)
            self._signer = None

    def __del__(self) -> None:
        if hasattr(self, "_page"):
            self.wipe()


class Verifier:
    """Checks many tokens of one target at once, by random linear
    combinations whose coefficients the library draws itself: each verdict
    is what verify_token gives for that token. Raises UnusableTarget when
    no token of the target can verify. close(), or the end of its with
    block, gives its memory back; it verifies nothing after."""

    def __init__(self, target: Target) -> None:
        self._token_length = target.token_length
        size = int(_lib.qmtoken_verifier_sizeof())
        # Page-aligned memory of the verifier's own; it holds the public key only.
        self._map = mmap.mmap(-1, -(-size // mmap.PAGESIZE) * mmap.PAGESIZE,
                              flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
        self._state: Optional[ctypes.Array[ctypes.c_uint8]] = \
            (ctypes.c_uint8 * size).from_buffer(self._map)
        self._lock = threading.Lock()
        Result(_lib.qmtoken_verifier_init(self._state, target._record)).check()

    def verify(self, tokens: Sequence[BytesLike]) -> list[Result]:
        """A list of Results, one per token: SUCCESS, INVALID (also for a
        token of any length other than the target's) or NOT_IN_G1."""
        data = [_as_bytes(token, f"token {i}") for i, token in enumerate(tokens)]
        results = [Result.INVALID] * len(data)
        fitting = [i for i, token in enumerate(data) if len(token) == self._token_length]
        with self._lock:
            if self._state is None:
                raise ValueError("the verifier was closed")
            if fitting:
                pointers = (ctypes.c_char_p * len(fitting))(*(data[i] for i in fitting))
                # Set to a value no batch gives, so a verdict left unwritten is no success.
                verdicts = (ctypes.c_int * len(fitting))(
                    *[Result.UNUSABLE_TARGET] * len(fitting))
                _lib.qmtoken_verify_batch(self._state, pointers, len(fitting), verdicts)
                for i, verdict in zip(fitting, verdicts):
                    results[i] = Result(verdict)
        return results

    def close(self) -> None:
        """Unmaps the verifier's memory; a second close does nothing."""
        with self._lock:
            if self._state is not None:
                # The array holds the map's buffer: it goes first, or the map cannot close.
                self._state = None
                self._map.close()

    def __enter__(self) -> "Verifier":
        return self

    def __exit__(self, kind: Optional[type[BaseException]], error: Optional[BaseException],
                 trace: Optional[TracebackType]) -> None:
        self.close()
