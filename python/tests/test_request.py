"""qmtoken.request: many requests and tokens at once, against the one-token
functions and the known answers."""

import base64
import os
import sys

import pytest

import qmtoken
from qmtoken import Result, request

SOURCE = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))


# The project's one parser of its known-answer vectors.
sys.path.insert(0, os.path.join(SOURCE, "tests", "cli"))
from known_answers import load_vectors  # noqa: E402

KNOWN = load_vectors()
IKM = bytes.fromhex(KNOWN["ikm"])
TOKEN_ID = bytes.fromhex(KNOWN["token_id"])
FACTOR = bytes.fromhex(KNOWN["blinding_factor"])


@pytest.fixture
def shop():
    with qmtoken.Target.generate(128, 256, IKM) as target:
        yield target


def test_known_answers_in_bulk(shop):
    requests, states = request.gen_requests(shop, 3, [TOKEN_ID] * 3, [FACTOR] * 3)
    assert requests == [base64.b64decode(KNOWN["token_request_code"])] * 3
    blinded = base64.b64decode(KNOWN["blinded_signature"])
    assert states.finish(shop.public(), [blinded] * 3) == [base64.b64decode(KNOWN["token"])] * 3


def test_bulk_equals_one_by_one_and_every_token_verifies(shop):
    public = shop.public()
    ids = [qmtoken.draw_random(16) for _ in range(300)]
    factors = [qmtoken.draw_random(32) for _ in range(300)]
    requests, states = request.gen_requests(public, 300, ids, factors)
    signer = qmtoken.SigningKey(shop)
    answers = signer.sign_many(requests)
    tokens = states.finish(public, answers)
    for i in (0, 1, 255, 256, 299):
        one, state = qmtoken.gen_request(public, ids[i], factors[i])
        assert one == requests[i]
        assert qmtoken.gen_token(state, answers[i]) == tokens[i]
    verifier = qmtoken.Verifier(public)
    assert verifier.verify(tokens) == [Result.SUCCESS] * 300
    assert len(set(tokens)) == 300


def test_wrong_answers_give_none_and_keep_their_states_for_another(shop):
    public = shop.public()
    other = qmtoken.Target.generate(128, 256)
    requests, states = request.gen_requests(public, 4)
    right = qmtoken.SigningKey(shop).sign_many(requests)
    wrong = qmtoken.SigningKey(other).sign_many(requests)
    first = states.finish(public, [right[0], wrong[1], right[3], b"\x80" + bytes(47)])
    assert first[0] is not None and first[1:] == [None, None, None]
    assert states.waiting == [False, True, True, True]
    again = states.finish(public, right)
    assert again[0] is None, "a request gave a second token"
    assert all(again[1:])
    assert qmtoken.Verifier(public).verify(first[:1] + again[1:]) == [Result.SUCCESS] * 4
    assert request.check_blinded_signature(public, requests[1], right[1]) == Result.SUCCESS
    assert request.check_blinded_signature(public, requests[1], wrong[1]) == Result.INVALID
    assert request.check_blinded_signature(public, requests[2], right[1]) == Result.INVALID


def test_states_of_tokens_made_are_wiped(shop):
    public = shop.public()
    requests, states = request.gen_requests(public, 2, [TOKEN_ID] * 2, [FACTOR] * 2)
    answers = qmtoken.SigningKey(shop).sign_many(requests)
    states.finish(public, [answers[0], bytes(48)])
    held = bytes(states._page.value)
    assert held[:64] == bytes(64)
    assert held[64:96] == FACTOR
    states.wipe()
    assert bytes(states._page.value) == bytes(len(held))


def test_refusals(shop):
    public = shop.public()
    requests, states = request.gen_requests(public, 2)
    with pytest.raises(ValueError):
        states.finish(public, [bytes(48)])
    with pytest.raises(ValueError):
        states.finish(qmtoken.Target.generate().public(), [bytes(48)] * 2)
    with pytest.raises(ValueError):
        request.gen_requests(public, 2, [TOKEN_ID])
    with pytest.raises(ValueError):
        request.gen_requests(public, -1)
    assert request.gen_requests(public, 0)[0] == []
