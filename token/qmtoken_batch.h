/*
 * Checking many tokens of one target at once. All tokens of a stream share
 * one public key, so n tokens can be checked together by a random linear
 * combination, e(sum c_i S_i, g2) = e(sum c_i H_i, PK) with secret c_i,
 * each drawn from 2^128 values, for one Miller loop over both pairs and one final exponentiation
 * instead of n pairing checks. A failing combination is narrowed down until
 * every bad token is found, so each result equals what qmtoken_verify_token
 * gives for that token (except with probability about 2^-128 per
 * combination).
 *
 * The verifier is opaque: allocate qmtoken_verifier_sizeof() bytes (about
 * 700 KiB; aligned as malloc aligns), one per stream, not on a small
 * stack. One verifier serves one thread at a time; verifiers of their own
 * run in any number of threads at once.
 */
#ifndef QMTOKEN_BATCH_H
#define QMTOKEN_BATCH_H

#include "qmtoken.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qmtoken_verifier qmtoken_verifier;

size_t qmtoken_verifier_sizeof(void);

/* QMTOKEN_SUCCESS, or QMTOKEN_UNUSABLE_TARGET when no token of the record can
 * verify (ID bits outside 1..256, or a public key that is no point of G2
 * other than infinity). The verifier works in both cases: with such a
 * target it reports every token as qmtoken_verify_token would (QMTOKEN_INVALID,
 * or QMTOKEN_NOT_IN_G1 when its signature is no element of G1). */
QMTOKEN_MUST_CHECK QMTOKEN_NONNULL(1, 2) qmtoken_result
    qmtoken_verifier_init(qmtoken_verifier *verifier, const qmtoken_target_record *record);

/* tokens[i] holds qmtoken_target_token_length(record) bytes; results[i]
 * gets what qmtoken_verify_token gives for token i at that length. The
 * coefficients are derived inside the call, after the tokens were given,
 * from 32 bytes of the kernel (getrandom, without waiting) and a hash of
 * every token, so that no bytes the kernel may give let tokens that do not
 * each verify pass; where the kernel cannot deliver, every token is checked
 * alone. No result depends on anything but the
 * tokens and the target. Any count; the tokens are combined in groups whose
 * size follows the recent share of bad tokens. */
QMTOKEN_NONNULL(1)
void qmtoken_verify_batch(qmtoken_verifier *verifier, const uint8_t *const tokens[], size_t count,
                          qmtoken_result results[]);

#ifdef __cplusplus
}
#endif

#endif /* QMTOKEN_BATCH_H */
