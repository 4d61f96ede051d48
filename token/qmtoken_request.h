/*
 * The requester's side in bulk: many Token Request Codes made at once, and
 * many blinded signatures turned into verified tokens at once. Each result
 * equals what the one-token functions of qmtoken.h give, but the hashes to
 * G1, the conversions to affine form, the inversions of the Blinding Factors
 * and the checks of the tokens are shared by the whole call.
 *
 * Like qmtoken.h these keep no state and print nothing; the Blinding Factors
 * and their inverses pass through locals that are wiped before the return.
 */
#ifndef QMTOKEN_REQUEST_H
#define QMTOKEN_REQUEST_H

#include "qmtoken.h"
#include "qmtoken_batch.h"

#ifdef __cplusplus
extern "C" {
#endif

/* requests[i] and request_states[i] are what qmtoken_gen_request gives for
 * token_ids[i] and blinding_factors[i], for i < count. */
void qmtoken_gen_requests(uint8_t (*requests)[QMTOKEN_G1_BYTES],
                          uint8_t (*request_states)[QMTOKEN_REQUEST_STATE_BYTES],
                          const target_record *record,
                          const uint8_t (*token_ids)[QMTOKEN_ID_MAX_BYTES],
                          const uint8_t (*blinding_factors)[QMTOKEN_SCALAR_BYTES], size_t count);

/* Unblinds blinded_signatures[i] with request_states[i] and checks the token
 * against the public key of the record the verifier was set up with
 * (qmtoken_verifier_init), for i < count. results[i]: QMTOKEN_SUCCESS, the
 * token of qmtoken_gen_token in tokens[i] (its 80 bytes: the token, then
 * zeros), and it verifies; QMTOKEN_INVALID, tokens[i] all zero, when the
 * blinded signature is no point of the curve, its Blinding Factor is 0
 * modulo the group order, or the token does not verify (another key's
 * answer, an answer to another request). */
void qmtoken_finish_tokens(qmtoken_verifier *verifier,
                           const uint8_t (*request_states)[QMTOKEN_REQUEST_STATE_BYTES],
                           const uint8_t (*blinded_signatures)[QMTOKEN_G1_BYTES], size_t count,
                           uint8_t (*tokens)[QMTOKEN_MAX_TOKEN_BYTES], qmtoken_result results[]);

/* QMTOKEN_SUCCESS when blinded_signature answers request under the record's
 * public key, e(blinded_signature, g2) = e(request, public key), both points
 * in G1; otherwise QMTOKEN_INVALID. Public values only: it tells which
 * request an answer belongs to without any Blinding Factor. */
QMTOKEN_MUST_CHECK qmtoken_result qmtoken_check_blinded_signature(
    const uint8_t request[QMTOKEN_G1_BYTES], const uint8_t blinded_signature[QMTOKEN_G1_BYTES],
    const target_record *record);

/* Values that tell which request an answer belongs to when many are
 * looked through: an answer B answers a request R exactly when
 * e(B, g2) = e(R, public key), and these are the two sides, for the public
 * key of the verifier's record, as bytes that are equal exactly when the
 * values are. A side costs one pairing; a caller that keeps the requests'
 * values matches each further answer at the cost of its own value alone.
 * QMTOKEN_SUCCESS, or QMTOKEN_INVALID (value untouched) when the point is
 * no element of G1 other than infinity or the verifier's key is unusable. */
#define QMTOKEN_PAIRING_VALUE_BYTES 576
QMTOKEN_MUST_CHECK qmtoken_result qmtoken_request_value(const qmtoken_verifier *verifier,
                                                        const uint8_t request[QMTOKEN_G1_BYTES],
                                                        uint8_t value[QMTOKEN_PAIRING_VALUE_BYTES]);
QMTOKEN_MUST_CHECK qmtoken_result qmtoken_blinded_signature_value(
    const qmtoken_verifier *verifier, const uint8_t blinded_signature[QMTOKEN_G1_BYTES],
    uint8_t value[QMTOKEN_PAIRING_VALUE_BYTES]);

#ifdef __cplusplus
}
#endif

#endif /* QMTOKEN_REQUEST_H */
