"""The Python module qmtoken against the library it was installed with.

Run by run_installed.sh on a fresh install prefix, which sets
QMTOKEN_TEST_PREFIX (the prefix) and QMTOKEN_TEST_DECOY (a directory on
LD_LIBRARY_PATH holding a copy of the library that must not be loaded).
"""

import base64
import ctypes
import os
import re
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


def known_answers():
    values = {}
    with open(os.path.join(SOURCE, "tests", "data", "token-scheme.txt"), encoding="ascii") as file:
        for line in file:
            fields = line.split()
            if len(fields) == 2 and not line.startswith("#"):
                values[fields[0]] = fields[1]
    return values


KNOWN = known_answers()
IKM = bytes.fromhex(KNOWN["ikm"])
TOKEN_ID = bytes.fromhex(KNOWN["token_id"])
FACTOR = bytes.fromhex(KNOWN["blinding_factor"])
TOKEN = base64.b64decode(KNOWN["token"])
FORGED = [base64.b64decode(KNOWN["forged_token_0"]), base64.b64decode(KNOWN["forged_token_1"])]
# (0, 2) compressed: a point of the curve of order 3, so no element of G1.
ORDER_3_POINT = b"\x80" + bytes(47)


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


def test_result_check_raises_the_librarys_exception():
    Result.SUCCESS.check()
    for result, error in ((Result.INVALID, qmtoken.Invalid), (Result.NOT_IN_G1, qmtoken.NotInG1),
                          (Result.NO_RANDOMNESS, qmtoken.NoRandomness),
                          (Result.UNUSABLE_TARGET, qmtoken.UnusableTarget)):
        with pytest.raises(error) as raised:
            result.check()
        assert isinstance(raised.value, qmtoken.Error) and raised.value.result is result
        assert str(raised.value).startswith(f"QMTOKEN_{result.name}: ")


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
            "print(len(key.sign(request)))\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert (done.returncode, done.stdout, done.stderr) == (0, "48\n", "")


def test_secrets_sit_in_pages_left_out_of_core_dumps(shop):
    """smaps flags "dd" (VM_DONTDUMP) on the pages of the record and the
    signing key."""
    key = qmtoken.SigningKey(shop)
    starts = [ctypes.addressof(ctypes.c_char.from_buffer(page._map))
              for page in (shop._page, key._page)]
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
    assert len(flags) == 2 and all("dd" in value for value in flags.values()), flags


def test_one_verifier_shared_by_threads(shop):
    verifier = qmtoken.Verifier(shop.public())
    bad = altered(TOKEN, 55, 0x10)
    seen = []

    def work(i):
        tokens = [TOKEN, bad] if i % 2 else [bad, TOKEN, *FORGED]
        want = [Result.SUCCESS, Result.INVALID] if i % 2 else \
            [Result.INVALID, Result.SUCCESS, Result.INVALID, Result.INVALID]
        seen.append(all(verifier.verify(tokens) == want for _ in range(20)))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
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
