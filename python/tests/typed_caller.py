"""A caller of the whole public module, for mypy --strict: each assert_type
fails the check where a call's type is not the one shown (Any among them,
as when the module's annotations are missing or not found). Run as a
program it makes one exchange and exits 0 only if every verdict is right."""

from typing import Optional, assert_type

import qmtoken
from qmtoken import Result


def exchange() -> list[Result]:
    assert_type(qmtoken.version(), str)
    assert_type(qmtoken.draw_random(16), bytes)
    with qmtoken.Target.generate(id_bits=128, hash_bits=256) as issuer:
        assert_type(issuer, qmtoken.Target)
        public = issuer.public()
        assert_type(public.public_key, bytes)
        assert_type(public.secret_key, Optional[bytes])
        assert_type(public.token_length, int)
        again = qmtoken.Target.from_bytes(bytearray(public.to_bytes()))
        same = qmtoken.Target.from_public_key(memoryview(public.public_key), public.id_bits)

        request, state = qmtoken.gen_request(public)
        assert_type(state, qmtoken.RequestState)
        blinded = qmtoken.sign_request(issuer, request)
        with qmtoken.SigningKey(issuer) as key:
            assert_type(key, qmtoken.SigningKey)
            assert_type(key.sign(request), bytes)
            signed: list[Optional[bytes]] = key.sign_many([request, bytes(48)])
        token = qmtoken.gen_token(state, blinded)
        assert_type(token, bytes)
        assert_type(qmtoken.spent_key(public, token), bytes)

    verdicts = [qmtoken.verify_token(again, token), qmtoken.verify_token(same, token)]
    with qmtoken.Verifier(public) as verifier:
        verdicts += verifier.verify([token, token[:-1]])
    verdicts.append(Result.SUCCESS if signed == [blinded, None] else Result.INVALID)
    try:
        qmtoken.Target.from_secret_key(bytes(qmtoken.SCALAR_BYTES))
    except qmtoken.BadSecretKey as error:
        assert_type(error.result, Result)
        assert_type(Result.BAD_SECRET_KEY.text, str)
        verdicts.append(Result.SUCCESS if error.result is Result.BAD_SECRET_KEY else Result.INVALID)
    try:
        raise qmtoken.Error("a caller's own refusal")
    except qmtoken.Error as error:
        assert_type(error.result, Optional[Result])
        verdicts.append(Result.SUCCESS if error.result is None else Result.INVALID)
    return verdicts


if __name__ == "__main__":
    S, I = Result.SUCCESS, Result.INVALID
    raise SystemExit(0 if exchange() == [S, S, S, I, S, S, S] else 1)
