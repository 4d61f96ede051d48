// The requester's bulk functions. Each chunk shares what the one-token
// functions do once per token: the hashes to the curve (one inversion per
// QMTOKEN_HASH_CHUNK), the conversions to affine form (one per 64 points),
// the inversions of the Blinding Factors (one by Montgomery's trick) and the
// checks of the tokens (the batch verifier). The multiplications by a
// Blinding Factor or its inverse stay blst's constant-time ones.
#include "qmtoken_request.h"

#include "qmtoken_batch_state.h"
#include "qmtoken_curve.h"
#include "qmtoken_fp8.h"
#include "qmtoken_private.h"
#include "scoped_wipe.h"

#include <algorithm>
#include <blst.h>
#include <cstring>

namespace {

// Tokens per pass: the arrays below live on the stack of the call.
constexpr size_t CHUNK = 256;
// Bits that blst's multiplication reads of a reduced scalar: its GLV path,
// the one of blst_sign_pk_in_g2, for every scalar below the group order.
constexpr size_t SCALAR_BITS = 255;

void gen_requests_chunk(uint8_t (*requests)[48], uint8_t (*states)[64], const target_record *record,
                        const uint8_t (*token_ids)[32], const uint8_t (*factors)[32],
                        size_t count) {
    const int id_bits = qmtoken_target_id_bits(record);
    const bool usable = qmtoken_id_bits_in_range(id_bits);
    const size_t length = usable ? qmtoken_id_length(id_bits) : 0;
    const uint8_t *ids[CHUNK] = {};
    for (size_t i = 0; i < count; ++i) {
        // The state as qmtoken_gen_request writes it: the factor as given,
        // then the Token ID cut to the target's bits.
        memcpy(states[i], factors[i], 32);
        bit_truncated_copy(token_ids[i], states[i] + 32, 32, usable ? id_bits : 0);
        ids[i] = states[i] + 32;
    }
    blst_p1_affine hashes[CHUNK];
    // A key and a Token ID of at most 32 bytes always fit.
    (void)qmtoken_hash_to_curve_uncleared_batch(hashes, ids, length, count, record->public_key,
                                                sizeof record->public_key);
    blst_p1 blinded[CHUNK];
    blst_scalar factor;
    scoped_wipe wipe_factor{&factor, sizeof factor};
    for (size_t i = 0; i < count; ++i) {
        blst_p1 hash;
        blst_p1_from_affine(&hash, &hashes[i]);
        qmtoken_clear_cofactor(&hash, &hash);
        blst_scalar_from_be_bytes(&factor, states[i], 32); // reduced, as qmtoken_gen_request
        blst_p1_mult(&blinded[i], &hash, factor.b, SCALAR_BITS);
    }
    blst_p1_affine affine[CHUNK];
    qmtoken_p1s_to_affine(affine, blinded, count);
    for (size_t i = 0; i < count; ++i)
        blst_p1_affine_compress(requests[i], &affine[i]);
    explicit_bzero(blinded, sizeof blinded); // f H reveals nothing alone, but with H it gives f
    explicit_bzero(affine, sizeof affine);
}

// What the Blinding Factors of a chunk pass through, wiped as one.
struct finish_secrets {
    blst_fr factors[CHUNK];
    blst_fr prefix[CHUNK];
    blst_fr inverse;
    blst_scalar scalar;
    blst_p1 unblinded[CHUNK];
};

void finish_chunk(qmtoken_verifier *verifier, const uint8_t (*states)[64],
                  const uint8_t (*blinded_signatures)[48], size_t count, uint8_t (*tokens)[80],
                  qmtoken_result results[]) {
    const size_t id_length = verifier->token_length - QMTOKEN_G1_BYTES;
    const uint8_t *answers[CHUNK] = {};
    for (size_t i = 0; i < count; ++i)
        answers[i] = blinded_signatures[i];
    blst_p1_affine points[CHUNK];
    BLST_ERROR decoded[CHUNK];
    qmtoken_p1_uncompress_batch(points, decoded, answers, count);

    finish_secrets s;
    scoped_wipe wipe_secrets{&s, sizeof s};
    // The places that can give a token: the answer is a point of the curve
    // and the factor is invertible. Whether a factor is 0 is no secret worth
    // a constant-time test: such a request never gives a token.
    size_t place[CHUNK];
    size_t places = 0;
    for (size_t i = 0; i < count; ++i) {
        memset(tokens[i], 0, 80);
        results[i] = QMTOKEN_INVALID;
        blst_scalar_from_be_bytes(&s.scalar, states[i], 32);
        uint8_t any = 0;
        for (uint8_t byte : s.scalar.b)
            any |= byte;
        if (decoded[i] != BLST_SUCCESS || any == 0)
            continue;
        blst_fr_from_scalar(&s.factors[places], &s.scalar);
        place[places++] = i;
    }
    if (places == 0)
        return;
    // Montgomery's trick: one inversion for all factors of the chunk.
    s.prefix[0] = s.factors[0];
    for (size_t k = 1; k < places; ++k)
        blst_fr_mul(&s.prefix[k], &s.prefix[k - 1], &s.factors[k]);
    blst_fr_inverse(&s.inverse, &s.prefix[places - 1]);
    for (size_t k = places; k-- > 0;) {
        blst_fr own = s.inverse; // 1 / f_k once the product of the others is taken out
        if (k > 0) {
            blst_fr_mul(&own, &s.inverse, &s.prefix[k - 1]);
            blst_fr_mul(&s.inverse, &s.inverse, &s.factors[k]);
        }
        blst_scalar_from_fr(&s.scalar, &own);
        explicit_bzero(&own, sizeof own);
        blst_p1 blinded;
        blst_p1_from_affine(&blinded, &points[place[k]]);
        blst_p1_mult(&s.unblinded[k], &blinded, s.scalar.b, SCALAR_BITS);
    }
    blst_p1_affine signatures[CHUNK];
    qmtoken_p1s_to_affine(signatures, s.unblinded, places);
    const uint8_t *candidates[CHUNK];
    for (size_t k = 0; k < places; ++k) {
        uint8_t *token = tokens[place[k]];
        blst_p1_affine_compress(token, &signatures[k]);
        memcpy(token + 48, states[place[k]] + 32, id_length);
        candidates[k] = token;
    }
    qmtoken_result checked[CHUNK];
    qmtoken_verify_batch(verifier, candidates, places, checked);
    for (size_t k = 0; k < places; ++k) {
        if (checked[k] == QMTOKEN_SUCCESS)
            results[place[k]] = QMTOKEN_SUCCESS;
        else
            memset(tokens[place[k]], 0, 80);
    }
}

// A compressed point of G1, decoded.
bool decode_in_g1(blst_p1_affine *point, const uint8_t bytes[48]) {
    return blst_p1_uncompress(point, bytes) == BLST_SUCCESS && blst_p1_affine_in_g1(point);
}

} // namespace

void qmtoken_gen_requests(uint8_t (*requests)[48], uint8_t (*request_states)[64],
                          const target_record *record, const uint8_t (*token_ids)[32],
                          const uint8_t (*blinding_factors)[32], size_t count) {
    for (size_t done = 0; done < count; done += CHUNK)
        gen_requests_chunk(requests + done, request_states + done, record, token_ids + done,
                           blinding_factors + done, std::min(CHUNK, count - done));
}

void qmtoken_finish_tokens(qmtoken_verifier *verifier, const uint8_t (*request_states)[64],
                           const uint8_t (*blinded_signatures)[48], size_t count,
                           uint8_t (*tokens)[80], qmtoken_result results[]) {
    for (size_t done = 0; done < count; done += CHUNK)
        finish_chunk(verifier, request_states + done, blinded_signatures + done,
                     std::min(CHUNK, count - done), tokens + done, results + done);
}

qmtoken_result qmtoken_check_blinded_signature(const uint8_t request[48],
                                               const uint8_t blinded_signature[48],
                                               const target_record *record) {
    blst_p1_affine asked, answer;
    blst_p2_affine key;
    if (!decode_in_g1(&asked, request) || !decode_in_g1(&answer, blinded_signature) ||
        blst_p2_uncompress(&key, record->public_key) != BLST_SUCCESS ||
        blst_p2_affine_is_inf(&key) || !blst_p2_affine_in_g2(&key))
        return QMTOKEN_INVALID;
    // Infinity answers only infinity, which no request of a usable key is.
    if (blst_p1_affine_is_inf(&asked) || blst_p1_affine_is_inf(&answer))
        return QMTOKEN_INVALID;
    blst_fp12 signed_side, asked_side;
    blst_miller_loop(&signed_side, blst_p2_affine_generator(), &answer);
    blst_miller_loop(&asked_side, &key, &asked);
    return blst_fp12_finalverify(&signed_side, &asked_side) ? QMTOKEN_SUCCESS : QMTOKEN_INVALID;
}

namespace {

static_assert(sizeof(blst_fp12) == QMTOKEN_PAIRING_VALUE_BYTES);

// The final exponentiation gives each value of the pairing group one
// representation (blst keeps its field elements reduced), so equal values
// have equal bytes.
qmtoken_result pairing_side(const qmtoken_verifier *verifier, const blst_fp6 *lines,
                            const uint8_t point_bytes[48], uint8_t value[576]) {
    blst_p1_affine point;
    if (!verifier->key_usable || !decode_in_g1(&point, point_bytes) ||
        blst_p1_affine_is_inf(&point))
        return QMTOKEN_INVALID;
    blst_fp12 loop, side;
    blst_miller_loop_lines(&loop, lines, &point);
    blst_final_exp(&side, &loop);
    memcpy(value, &side, sizeof side);
    return QMTOKEN_SUCCESS;
}

} // namespace

qmtoken_result qmtoken_request_value(const qmtoken_verifier *verifier, const uint8_t request[48],
                                     uint8_t value[576]) {
    return pairing_side(verifier, verifier->key_lines, request, value);
}

qmtoken_result qmtoken_blinded_signature_value(const qmtoken_verifier *verifier,
                                               const uint8_t blinded_signature[48],
                                               uint8_t value[576]) {
    return pairing_side(verifier, verifier->generator_lines, blinded_signature, value);
}
