"""The Python module qmtoken against the library it was installed with.

Run by run_installed.sh on a fresh install prefix, which sets
QMTOKEN_TEST_PREFIX (the prefix) and QMTOKEN_TEST_DECOY (a directory on
LD_LIBRARY_PATH holding a copy of the library that must not be loaded).
"""

import base64
import ctypes
import os
import re
import shutil
import subprocess
import sys
import threading

import pytest

import qmtoken
from qmtoken import Result

SOURCE = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))
PREFIX = os.environ.get("QMTOKEN_TEST_PREFIX")
installed_only = pytest.mark.skipif(PREFIX is None,
                                    reason="needs the install prefix (run_installed.sh)")
MYPY = shutil.which("mypy")
with_mypy = pytest.mark.skipif(MYPY is None, reason="mypy is missing (Debian's mypy)")


# The project's one parser of its known-answer vectors.
sys.path.insert(0, os.path.join(SOURCE, "tests", "cli"))
from known_answers import load_vectors  # noqa: E402

KNOWN = load_vectors()
IKM = bytes.fromhex(KNOWN["ikm"])
TOKEN_ID = bytes.fromhex(KNOWN["token_id"])
FACTOR = bytes.fromhex(KNOWN["blinding_factor"])
TOKEN = base64.b64decode(KNOWN["token"])
FORGED = [base64.b64decode(KNOWN["forged_token_0"]), base64.b64decode(KNOWN["forged_token_1"])]
# (0, 2) compressed: a point of the curve of order 3, so no element of G1.
ORDER_3_POINT = b"\x80" + bytes(47)
# The group order r, the count of scalars.
R = 0x73eda753299d7d483339d80809a1d80553bda402fffe5bfeffffffff00000001


def altered(data, at, mask):
    return data[:at] + bytes([data[at] ^ mask]) + data[at + 1:]


@pytest.fixture
def shop():
    with qmtoken.Target.generate(128, 256, IKM) as target:
        yield target


@installed_only
def test_module_and_library_come_from_the_install_prefix():
    prefix = os.path.realpath(PREFIX)
    assert os.path.realpath(qmtoken.__file__).startswith(prefix + os.sep)
    with open("/proc/self/maps", encoding="utf-8") as maps:
        loaded = {line.split()[-1] for line in maps if "libqmtoken.so" in line}
    assert loaded and all(os.path.realpath(path).startswith(prefix + os.sep) for path in loaded), \
        loaded
    decoy = os.environ.get("QMTOKEN_TEST_DECOY")
    assert decoy and os.path.isfile(os.path.join(decoy, "libqmtoken.so.0"))
    assert decoy in os.environ.get("LD_LIBRARY_PATH", "").split(os.pathsep)


@installed_only
def test_a_missing_library_stops_the_import_instead_of_taking_another(tmp_path):
    module = os.path.dirname(os.path.realpath(qmtoken.__file__))
    copy = tmp_path / "site" / "qmtoken"
    copy.mkdir(parents=True)
    for name in os.listdir(module):
        if name.endswith(".py"):
            (copy / name).write_bytes(open(os.path.join(module, name), "rb").read())
    done = subprocess.run([sys.executable, "-c", "import qmtoken"], capture_output=True,
                          text=True, env=dict(os.environ, PYTHONPATH=str(copy.parent)))
    assert done.returncode == 1
    assert "the library this module was installed with, is missing" in done.stderr


@installed_only
def test_sizes_are_the_installed_headers():
    with open(os.path.join(PREFIX, "include", "qmtoken.h"), encoding="utf-8") as header:
        defined = dict(re.findall(r"^#define QMTOKEN_(\w+) (\d+)", header.read(), re.M))
    assert len(defined) == 10
    assert {name: getattr(qmtoken, name) for name in defined} == \
        {name: int(value) for name, value in defined.items()}
    assert ctypes.sizeof(qmtoken._Record) == qmtoken.TARGET_RECORD_BYTES
    with open(os.path.join(PREFIX, "include", "qmtoken_spent.h"), encoding="utf-8") as header:
        assert re.search(r"^#define QMTOKEN_SPENT_KEY_MAX_BYTES "
                         r"\(QMTOKEN_G2_BYTES \+ QMTOKEN_ID_MAX_BYTES\)$", header.read(), re.M)
    assert qmtoken.SPENT_KEY_MAX_BYTES == qmtoken.G2_BYTES + qmtoken.ID_MAX_BYTES
    # qmtoken_signing_key: uint8_t opaque[QMTOKEN_SCALAR_BYTES].
    assert qmtoken.SIGNING_KEY_BYTES == qmtoken.SCALAR_BYTES == \
        ctypes.sizeof(qmtoken._SigningKeyStruct)


def test_version_is_the_librarys():
    assert re.fullmatch(r"\d+\.\d+\.\d+", qmtoken.version())
    assert qmtoken.version().split(".")[0] == "0"


def test_known_keys_and_exchange(shop):
    assert shop.secret_key.hex() == KNOWN["secret_key"]
    assert shop.public_key.hex() == KNOWN["public_key"]
    assert (shop.id_bits, shop.hash_bits, shop.token_length) == (128, 256, 64)
    assert qmtoken.Target.from_secret_key(shop.secret_key, 128).public_key == shop.public_key

    public = shop.public()
    assert not public.has_secret_key and public.secret_key is None
    assert public.to_bytes()[:6] == b"\x00\x00\x80\x00\x00\x01"
    assert public.to_bytes()[6:38] == bytes(32)
    request, state = qmtoken.gen_request(public, TOKEN_ID, FACTOR)
    assert base64.b64encode(request).decode() == KNOWN["token_request_code"]
    blinded = qmtoken.sign_request(shop, request)
    assert base64.b64encode(blinded).decode() == KNOWN["blinded_signature"]
    token = qmtoken.gen_token(state, blinded)
    assert token == TOKEN
    assert qmtoken.verify_token(public, token) is Result.SUCCESS


def test_known_token_of_12_id_bits():
    target = qmtoken.Target.generate(12, 256, IKM)
    request, state = qmtoken.gen_request(target, b"\x12\xab", FACTOR)
    token = qmtoken.gen_token(state, qmtoken.sign_request(target, request))
    assert token == base64.b64decode(KNOWN["token_12_bits"])
    assert token[48:] == b"\x12\x0b" and target.token_length == 50
    assert qmtoken.verify_token(target.public(), token) is Result.SUCCESS


@installed_only
def test_target_image_is_the_file_qtu_writes(tmp_path):
    (tmp_path / "targets").mkdir()
    env = dict(os.environ, QUILLMERE_TOKEN_PATH=str(tmp_path))
    qtu = os.path.join(PREFIX, "bin", "qtu")
    for words in (["keygen", "shop", "128/256", KNOWN["ikm"]], ["strip", "shop", "shop-public"]):
        subprocess.run([qtu, *words], env=env, check=True, capture_output=True)
    for name, made in (("shop", qmtoken.Target.generate(128, 256, IKM)),
                       ("shop-public", qmtoken.Target.generate(128, 256, IKM).public())):
        image = (tmp_path / "targets" / f"{name}.target").read_bytes()
        assert made.to_bytes() == image
        assert qmtoken.verify_token(qmtoken.Target.from_bytes(image), TOKEN) is Result.SUCCESS


VERDICTS = [
    ("known", TOKEN, Result.SUCCESS),
    ("token_id_bit", altered(TOKEN, 55, 0x10), Result.INVALID),
    ("no_encoding", altered(TOKEN, 0, 0x80), Result.NOT_IN_G1),
    # x moved by one bit: a point of the curve, outside G1
    ("signature_bit", altered(TOKEN, 10, 0x01), Result.NOT_IN_G1),
    ("order_3", ORDER_3_POINT + TOKEN[48:], Result.NOT_IN_G1),
    ("shortened", TOKEN[:-1], Result.INVALID),
    ("lengthened", TOKEN + b"\x00", Result.INVALID),
    ("empty", b"", Result.INVALID),
    ("forged_0", FORGED[0], Result.INVALID),
    ("forged_1", FORGED[1], Result.INVALID),
]


@pytest.mark.parametrize("name, token, verdict", VERDICTS, ids=[case[0] for case in VERDICTS])
def test_verdicts_alone_and_in_a_batch(shop, name, token, verdict):
    public = shop.public()
    assert qmtoken.verify_token(public, bytearray(token)) is verdict
    assert qmtoken.Verifier(public).verify([TOKEN, memoryview(token), TOKEN]) == \
        [Result.SUCCESS, verdict, Result.SUCCESS]


def test_forged_pair_refused_in_every_batch(shop):
    # The pair cancels under coefficients c_1 = 2 c_0, which a batch whose
    # coefficients are the verifier's own never uses.
    verifier = qmtoken.Verifier(shop.public())
    for _ in range(10):
        assert verifier.verify(FORGED) == [Result.INVALID, Result.INVALID]
        assert verifier.verify([TOKEN, *FORGED, TOKEN]) == \
            [Result.SUCCESS, Result.INVALID, Result.INVALID, Result.SUCCESS]
    assert verifier.verify([]) == []


REFUSALS = [
    (Result.INVALID, qmtoken.Invalid,
     "invalid: the token does not verify, or the point is no element of G1"),
    (Result.NOT_IN_G1, qmtoken.NotInG1, "the token's signature is no element of G1"),
    (Result.NO_RANDOMNESS, qmtoken.NoRandomness, "the kernel could not deliver random bytes"),
    (Result.UNUSABLE_TARGET, qmtoken.UnusableTarget,
     "unusable target: ID bits outside 1..256 or a public key that is no point of G2"),
    (Result.BAD_SECRET_KEY, qmtoken.BadSecretKey, "the secret key is no scalar in 1..r-1"),
]


@pytest.mark.parametrize("result, error, text", REFUSALS, ids=[case[0].name for case in REFUSALS])
def test_result_check_raises_the_librarys_exception(result, error, text):
    Result.SUCCESS.check()
    assert result.text == text
    with pytest.raises(error) as raised:
        result.check()
    assert isinstance(raised.value, qmtoken.Error) and raised.value.result is result
    assert str(raised.value) == f"QMTOKEN_{result.name}: {text}"
    assert error.meaning == text
    assert str(error("a detail")) == f"QMTOKEN_{result.name}: a detail"


def test_every_result_of_the_library_is_a_member():
    assert [member.value for member in Result] == list(range(len(Result)))
    assert Result.SUCCESS.text == "success"
    assert {member for member in Result if member is not Result.SUCCESS} == \
        {result for result, _, _ in REFUSALS}
    beyond = qmtoken._lib.qmtoken_result_string(len(Result))
    assert beyond == b"unknown qmtoken_result"


def test_points_refused(shop):
    request, state = qmtoken.gen_request(shop, TOKEN_ID, FACTOR)
    not_a_point = altered(request, 0, 0x80)   # no compressed encoding
    key = qmtoken.SigningKey(shop)
    for bad in (not_a_point, ORDER_3_POINT):
        with pytest.raises(qmtoken.Invalid):
            qmtoken.sign_request(shop, bad)
        with pytest.raises(qmtoken.Invalid):
            key.sign(bad)
        with pytest.raises(qmtoken.Invalid):
            qmtoken.gen_token(state, bad)
    assert key.sign_many([request, not_a_point, ORDER_3_POINT]) == \
        [qmtoken.sign_request(shop, request), None, None]
    # A refused blinded signature leaves the state for the right one.
    assert qmtoken.gen_token(state, key.sign(request)) == TOKEN


def test_unusable_targets_refused(shop):
    not_a_key = qmtoken.Target.from_public_key(bytes(96), 128)
    assert qmtoken.verify_token(not_a_key, TOKEN) is Result.INVALID
    with pytest.raises(qmtoken.UnusableTarget):
        qmtoken.Verifier(not_a_key)
    for id_bits in (0, 257, 65535):
        image = bytearray(shop.public().to_bytes())
        image[2:4] = id_bits.to_bytes(2, "little")
        target = qmtoken.Target.from_bytes(image)
        assert target.id_bits == id_bits
        assert qmtoken.verify_token(target, TOKEN) is Result.INVALID
        with pytest.raises(qmtoken.UnusableTarget):
            qmtoken.gen_request(target)
        with pytest.raises(qmtoken.UnusableTarget):
            qmtoken.Verifier(target)


def test_signing_needs_a_secret_key(shop):
    request, _ = qmtoken.gen_request(shop)
    for call in (lambda: qmtoken.sign_request(shop.public(), request),
                 lambda: qmtoken.SigningKey(shop.public())):
        with pytest.raises(ValueError, match="no secret key"):
            call()


SIZED = [
    ("ikm", lambda shop, b: qmtoken.Target.generate(128, 256, b), 32),
    ("secret_key", lambda shop, b: qmtoken.Target.from_secret_key(b), 32),
    ("public_key", lambda shop, b: qmtoken.Target.from_public_key(b), 96),
    ("a target image", lambda shop, b: qmtoken.Target.from_bytes(b), 134),
    ("token_id", lambda shop, b: qmtoken.gen_request(shop, b), 16),
    ("blinding_factor", lambda shop, b: qmtoken.gen_request(shop, None, b), 32),
    ("request", lambda shop, b: qmtoken.sign_request(shop, b), 48),
    ("request", lambda shop, b: qmtoken.SigningKey(shop).sign(b), 48),
    ("request 1", lambda shop, b: qmtoken.SigningKey(shop).sign_many([bytes(48), b]), 48),
    ("blinded_signature", lambda shop, b: qmtoken.gen_token(qmtoken.gen_request(shop)[1], b), 48),
    ("state", lambda shop, b: qmtoken.RequestState(b, 128), 64),
]


@pytest.mark.parametrize("name, call, length", SIZED, ids=[case[0] for case in SIZED])
def test_wrong_lengths_raise_value_error(shop, name, call, length):
    for wrong in (length - 1, length + 1, 0):
        with pytest.raises(ValueError, match=f"^{name} must be {length} bytes, not {wrong}$"):
            call(shop, bytes(wrong))
    with pytest.raises(TypeError):
        call(shop, "x" * length)


@pytest.mark.parametrize("id_bits", [0, 257, -1, 12.0, None])
def test_counts_outside_1_to_256_refused(id_bits):
    with pytest.raises(ValueError, match="id_bits must be an int from 1 to 256"):
        qmtoken.Target.generate(id_bits)
    with pytest.raises(ValueError, match="hash_bits must be an int from 1 to 256"):
        qmtoken.Target.from_public_key(bytes(96), 128, id_bits)


def test_drawn_values_differ():
    first, second = qmtoken.Target.generate(), qmtoken.Target.generate()
    assert first.public_key != second.public_key
    assert qmtoken.draw_random(32) != qmtoken.draw_random(32) and qmtoken.draw_random(0) == b""
    request_1, _ = qmtoken.gen_request(first, TOKEN_ID)
    request_2, _ = qmtoken.gen_request(first, TOKEN_ID)
    assert request_1 != request_2   # a Blinding Factor of its own each time


def test_state_serves_one_token_and_secrets_are_wiped(shop):
    request, state = qmtoken.gen_request(shop, TOKEN_ID, FACTOR)
    again = qmtoken.RequestState(state.to_bytes(), 128)
    blinded = qmtoken.sign_request(shop, request)
    assert qmtoken.gen_token(state, blinded) == TOKEN
    assert state.to_bytes() == bytes(64)
    with pytest.raises(ValueError, match="used or wiped"):
        qmtoken.gen_token(state, blinded)
    assert qmtoken.gen_token(again, blinded) == TOKEN

    with qmtoken.Target.generate(128, 256, IKM) as target:
        assert target.secret_key.hex() == KNOWN["secret_key"]
    assert target.to_bytes() == bytes(134) and target.secret_key is None


def test_secrets_held_at_interpreter_exit_are_wiped_quietly():
    code = ("import qmtoken\n"
            "issuer = qmtoken.Target.generate()\n"
            "key = qmtoken.SigningKey(issuer)\n"
            "request, state = qmtoken.gen_request(issuer)\n"
            "print(len(key.sign(request)), len(key.sign_many([request])))\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert (done.returncode, done.stdout, done.stderr) == (0, "48 1\n", "")


def test_secrets_sit_in_pages_left_out_of_core_dumps(shop):
    """smaps flags "dd" (VM_DONTDUMP) on the pages of the record, the
    signing key and the library's signer that sign_many keeps."""
    key = qmtoken.SigningKey(shop)
    assert key.sign_many([qmtoken.gen_request(shop)[0]])[0] is not None
    starts = [ctypes.addressof(ctypes.c_char.from_buffer(page._map))
              for page in (shop._page, key._page)] + [key._signer]
    flags = {}
    with open("/proc/self/smaps", encoding="utf-8") as smaps:
        span = None
        for line in smaps:
            bounds = re.match(r"^([0-9a-f]+)-([0-9a-f]+) ", line)
            if bounds:
                span = (int(bounds.group(1), 16), int(bounds.group(2), 16))
            elif line.startswith("VmFlags:"):
                for start in starts:
                    if span[0] <= start < span[1]:
                        flags[start] = line.split()[1:]
    assert len(flags) == 3 and all("dd" in value for value in flags.values()), flags


def run_in_threads(work, count):
    """work(i) for i in 0..count-1, each on a thread of its own, all at once."""
    threads = [threading.Thread(target=work, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


def test_one_verifier_shared_by_threads(shop):
    verifier = qmtoken.Verifier(shop.public())
    bad = altered(TOKEN, 55, 0x10)
    seen = []

    def work(i):
        tokens = [TOKEN, bad] if i % 2 else [bad, TOKEN, *FORGED]
        want = [Result.SUCCESS, Result.INVALID] if i % 2 else \
            [Result.INVALID, Result.SUCCESS, Result.INVALID, Result.INVALID]
        seen.append(all(verifier.verify(tokens) == want for _ in range(20)))

    run_in_threads(work, 8)
    assert seen == [True] * 8


def test_sign_many_gives_what_each_gives_alone(shop):
    public = shop.public()
    requests = [qmtoken.gen_request(public)[0] for _ in range(5)]
    key = qmtoken.SigningKey(shop)
    assert key.sign_many(requests) == [qmtoken.sign_request(shop, r) for r in requests]
    assert key.sign_many([]) == []
    key.wipe()


def readme_example():
    with open(os.path.join(SOURCE, "doc", "library.md"), encoding="utf-8") as file:
        readme = file.read()
    section = re.search(r"^## A Python module\n(.*?)(?=^## |\Z)", readme, re.S | re.M)
    assert section, "doc/library.md has no section 'A Python module'"
    code = re.search(r"^```python\n(.*?)^```\n", section.group(1), re.S | re.M)
    shown = re.search(r"^```python\n.*?^```\n.*?^```text\n(.*?)^```\n", section.group(1),
                      re.S | re.M)
    assert code and shown, "the section has no python block followed by its output"
    return code.group(1), shown.group(1)


def test_readme_example_runs_as_written(tmp_path):
    code, shown = readme_example()
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          cwd=tmp_path)
    assert (done.returncode, done.stderr, done.stdout) == (0, "", shown)


WIPED_KEY_CALLS = [
    ("sign", lambda key, request: key.sign(request)),
    ("sign_many", lambda key, request: key.sign_many([request])),
]


@pytest.mark.parametrize("name, call", WIPED_KEY_CALLS, ids=[case[0] for case in WIPED_KEY_CALLS])
def test_a_wiped_signing_key_refuses_to_sign(shop, name, call):
    request, _ = qmtoken.gen_request(shop.public(), TOKEN_ID, FACTOR)
    key = qmtoken.SigningKey(shop)
    key.wipe()
    with pytest.raises(ValueError, match="^the signing key was wiped$"):
        call(key, request)
    with qmtoken.SigningKey(shop) as key:
        assert call(key, request) is not None
    with pytest.raises(ValueError, match="^the signing key was wiped$"):
        call(key, request)
    key.wipe()   # a second wipe is harmless


def test_the_base_error_can_be_raised_by_callers():
    assert str(qmtoken.Error("no such target")) == "no such target"
    assert qmtoken.Error().result is None and str(qmtoken.Error()) == "a refusal of the library"
    assert str(qmtoken.Invalid()).startswith("QMTOKEN_INVALID: ")


def test_a_verifier_closes_at_the_end_of_its_with_block(shop):
    with qmtoken.Verifier(shop.public()) as verifier:
        assert verifier.verify([TOKEN]) == [Result.SUCCESS]
    with pytest.raises(ValueError, match="^the verifier was closed$"):
        verifier.verify([TOKEN])
    verifier.close()   # a second close is harmless


def test_sign_many_prepares_the_key_once(shop, monkeypatch):
    """A stream of sign_many calls makes one signer, not one per call, and
    never the one-call path that prepares the key afresh."""
    made = []
    make = qmtoken._lib.qmtoken_signer_new

    def counted(key):
        made.append(key)
        return make(key)

    def refused(*arguments):
        raise AssertionError("qmtoken_sign_requests_with_key prepares the key on every call")

    monkeypatch.setattr(qmtoken._lib, "qmtoken_signer_new", counted, raising=False)
    monkeypatch.setattr(qmtoken._lib, "qmtoken_sign_requests_with_key", refused)
    public = shop.public()
    requests = [qmtoken.gen_request(public)[0] for _ in range(40)]
    want = [qmtoken.sign_request(shop, request) for request in requests]
    with qmtoken.SigningKey(shop) as key:
        for count in (40, 1, 33):
            assert key.sign_many(requests[:count]) == want[:count]
    assert len(made) == 1


def test_one_signing_key_shared_by_threads(shop):
    public = shop.public()
    requests = [qmtoken.gen_request(public)[0] for _ in range(40)]
    want = [qmtoken.sign_request(shop, request) for request in requests]
    key = qmtoken.SigningKey(shop)
    seen = []

    def work(i):
        chosen = requests[i:] if i % 2 else requests[:33 + i]
        wanted = want[i:] if i % 2 else want[:33 + i]
        seen.append(all(key.sign_many(chosen) == wanted and key.sign(chosen[0]) == wanted[0]
                        for _ in range(5)))

    run_in_threads(work, 8)
    assert seen == [True] * 8
    key.wipe()


@pytest.fixture(scope="session")
def mypy_cache(tmp_path_factory):
    """One cache for the session's mypy runs, so that each reads the
    standard library's stubs once."""
    return tmp_path_factory.mktemp("mypy-cache")


def mypy(where, cache, *arguments):
    """mypy --strict in where: (status, output)."""
    done = subprocess.run([MYPY, "--strict", "--cache-dir", str(cache), *arguments],
                          capture_output=True, text=True, cwd=where)
    return done.returncode, done.stdout + done.stderr


@with_mypy
def test_the_module_passes_mypy_strict(tmp_path, mypy_cache):
    assert mypy(tmp_path, mypy_cache, "-p", "qmtoken") == \
        (0, "Success: no issues found in 4 source files\n")


@with_mypy
def test_a_typed_caller_passes_mypy_strict_and_runs(tmp_path, mypy_cache):
    """The module is found as an installed package through its py.typed
    marker: without it mypy reports the import and every assert_type."""
    caller = os.path.join(SOURCE, "python", "tests", "typed_caller.py")
    assert mypy(tmp_path, mypy_cache, caller) == (0, "Success: no issues found in 1 source file\n")
    done = subprocess.run([sys.executable, caller], capture_output=True, text=True)
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")


MISTYPED = [
    ("token_id_as_length", "qmtoken.gen_request(issuer, 16)", "arg-type"),
    ("one_token_for_a_list", "qmtoken.Verifier(issuer).verify(bytes(64))", "arg-type"),
    ("signature_as_int", "n: int = qmtoken.sign_request(issuer, bytes(48))", "assignment"),
    ("verdict_as_bool", "ok: bool = qmtoken.verify_token(issuer, bytes(64))", "assignment"),
    ("many_as_bytes", "b: list[bytes] = qmtoken.SigningKey(issuer).sign_many([])", "assignment"),
]


@with_mypy
@pytest.mark.parametrize("name, line, code", MISTYPED, ids=[case[0] for case in MISTYPED])
def test_mypy_strict_finds_a_mistyped_call(tmp_path, mypy_cache, name, line, code):
    (tmp_path / "caller.py").write_text(
        f"import qmtoken\nissuer = qmtoken.Target.generate()\n{line}\n")
    status, output = mypy(tmp_path, mypy_cache, "caller.py")
    assert status == 1 and re.fullmatch(rf"caller\.py:3: error: .*  \[{code}\]\n"
                                        r"Found 1 error in 1 file \(checked 1 source file\)\n",
                                        output), output


def scalar(value):
    return value.to_bytes(32, "big")


@pytest.mark.parametrize("key", [0, R, R + 1, 2 * R - 1, 2**256 - 1],
                         ids=["0", "r", "r+1", "2r-1", "2^256-1"])
def test_secret_keys_outside_1_to_r_minus_1_refused(shop, key):
    with pytest.raises(qmtoken.BadSecretKey,
                       match="^QMTOKEN_BAD_SECRET_KEY: the secret key is no scalar in 1..r-1$"):
        qmtoken.Target.from_secret_key(scalar(key))
    # A target file with such a key: nothing signs with it.
    image = bytearray(shop.to_bytes())
    image[6:38] = scalar(key)
    damaged = qmtoken.Target.from_bytes(image)
    request, _ = qmtoken.gen_request(damaged.public(), TOKEN_ID, FACTOR)
    for call in (lambda: qmtoken.sign_request(damaged, request),
                 lambda: qmtoken.SigningKey(damaged)):
        with pytest.raises(qmtoken.BadSecretKey):
            call()


@pytest.mark.parametrize("key", [1, R - 1], ids=["1", "r-1"])
def test_secret_keys_at_the_ends_of_the_range_sign(key):
    issuer = qmtoken.Target.from_secret_key(scalar(key), 128)
    public = issuer.public()
    request, state = qmtoken.gen_request(public, TOKEN_ID, FACTOR)
    token = qmtoken.gen_token(state, qmtoken.SigningKey(issuer).sign_many([request])[0])
    assert qmtoken.verify_token(public, token) is Result.SUCCESS
    assert qmtoken.verify_token(public, TOKEN) is Result.INVALID


# Compressed: the point at infinity; x = 0 with the sign bit clear; no
# encoding at all.
NO_PUBLIC_KEYS = [("infinity", b"\xc0" + bytes(95)), ("zero", b"\x80" + bytes(95)),
                  ("uncompressed_flag", bytes(96))]


@pytest.mark.parametrize("name, key", NO_PUBLIC_KEYS, ids=[case[0] for case in NO_PUBLIC_KEYS])
def test_requests_for_no_public_key_refused(name, key):
    target = qmtoken.Target.from_public_key(key, 128)
    with pytest.raises(qmtoken.UnusableTarget, match="^QMTOKEN_UNUSABLE_TARGET: "):
        qmtoken.gen_request(target, TOKEN_ID, FACTOR)
    with pytest.raises(qmtoken.UnusableTarget):
        qmtoken.gen_request(target)


@pytest.mark.parametrize("factor", [0, R, 2 * R], ids=["0", "r", "2r"])
def test_blinding_factors_of_0_modulo_r_refused(shop, factor):
    with pytest.raises(qmtoken.Invalid, match="^QMTOKEN_INVALID: the Blinding Factor is 0 "
                                              "modulo the group order$"):
        qmtoken.gen_request(shop, TOKEN_ID, scalar(factor))
    # Taken modulo r otherwise: r + 1 blinds as 1 does.
    assert qmtoken.gen_request(shop, TOKEN_ID, scalar(factor + 1))[0] == \
        qmtoken.gen_request(shop, TOKEN_ID, scalar(1))[0]


def test_spent_key_is_the_public_key_and_the_token_id(shop):
    public = shop.public()
    assert qmtoken.spent_key(public, TOKEN) == shop.public_key + TOKEN_ID
    assert qmtoken.spent_key(shop, bytearray(TOKEN)) == shop.public_key + TOKEN_ID
    twelve = qmtoken.Target.generate(12, 256, IKM)
    token_12 = base64.b64decode(KNOWN["token_12_bits"])
    assert qmtoken.spent_key(twelve, token_12) == twelve.public_key + b"\x12\x0b"
    for wrong in (TOKEN[:-1], TOKEN + b"\x00", b"", token_12):
        with pytest.raises(qmtoken.Invalid, match=f"^QMTOKEN_INVALID: a token of {len(wrong)} "
                                                  "bytes has no spent key under a target of "
                                                  "128 ID bits$"):
            qmtoken.spent_key(public, wrong)
    image = bytearray(public.to_bytes())
    image[2:4] = (257).to_bytes(2, "little")
    with pytest.raises(qmtoken.Invalid):
        qmtoken.spent_key(qmtoken.Target.from_bytes(image), TOKEN)


@installed_only
def test_the_docstring_names_each_header_function_left_out():
    """The module names every function of the installed headers but those
    its docstring names as left out, and no function they do not declare."""
    declared = set()
    for name in ("qmtoken.h", "qmtoken_batch.h", "qmtoken_spent.h"):
        with open(os.path.join(PREFIX, "include", name), encoding="utf-8") as header:
            code = re.sub(r"/\*.*?\*/", " ", header.read(), flags=re.S)
        declared |= set(re.findall(r"\b(qmtoken_\w+)\s*\(", code))
    with open(qmtoken.__file__, encoding="utf-8") as module:
        source = module.read()
    # Declared by name in a string, as _lib's attribute, or as a size.
    used = {quoted or attribute for quoted, attribute in
            re.findall(r'"(qmtoken_\w+)"|_lib\.(qmtoken_\w+)', source)} | \
        {f"qmtoken_{name}" for name in re.findall(r'_size\("(\w+)"\)', source)}
    left_out = re.search(r"declare but two:\s+(\w+),.*?\),\s+and\s+(\w+),", qmtoken.__doc__, re.S)
    assert left_out, qmtoken.__doc__
    assert used | set(left_out.groups()) == declared
    assert not used & set(left_out.groups())


@with_mypy
def test_readme_example_passes_mypy_strict(tmp_path, mypy_cache):
    code, _ = readme_example()
    (tmp_path / "example.py").write_text(code)
    assert mypy(tmp_path, mypy_cache, "example.py") == \
        (0, "Success: no issues found in 1 source file\n")


def test_a_wipe_while_threads_sign_waits_for_their_calls(shop):
    """Each call made while another thread wipes the key either signs with
    the whole key or refuses as wiped: none signs with a key half zeroed or
    a signer already freed."""
    public = shop.public()
    requests = [qmtoken.gen_request(public)[0] for _ in range(33)]
    want = [qmtoken.sign_request(shop, request) for request in requests]
    for _ in range(5):
        key = qmtoken.SigningKey(shop)
        # Each thread signed once, in its loop; a thread that never gets
        # there breaks the barrier for the others rather than hanging.
        signing = threading.Barrier(5, timeout=60)
        wrong = []

        def work(many):
            first = True
            while True:
                try:
                    got = key.sign_many(requests) if many else [key.sign(requests[0])]
                except ValueError as refusal:
                    if str(refusal) != "the signing key was wiped":
                        wrong.append(refusal)
                    return
                except qmtoken.Error as refusal:
                    wrong.append(refusal)
                    return
                if got != (want if many else want[:1]):
                    wrong.append(got)
                if first:
                    first = False
                    signing.wait()

        threads = [threading.Thread(target=work, args=(i % 2,), daemon=True)
                   for i in range(4)]
        for thread in threads:
            thread.start()
        signing.wait()
        key.wipe()
        for thread in threads:
            thread.join()
        assert wrong == []
