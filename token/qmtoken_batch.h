/*
 * Checking many tokens of one target at once. All tokens of a stream share
 * one public key, so n tokens can be checked together by a random linear
 * combination, e(sum c_i S_i, g2) = e(sum c_i H_i, PK) with 128-bit c_i, for
 * two Miller loops and one final exponentiation instead of n pairing checks.
 * A failing combination is narrowed down until every bad token is found, so
 * each result equals what qmtoken_verify_token gives for that token (except
 * with probability about 2^-128 per combination).
 *
 * The verifier is opaque: allocate qmtoken_verifier_sizeof() bytes (about
 * 150 KiB, aligned as malloc aligns), one per stream, not on a small stack,
 * and not for two threads at once.
 */
#ifndef QMTOKEN_BATCH_H
#define QMTOKEN_BATCH_H

#include "qmtoken.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Tokens per combination at most; a call may pass any number, they are
 * taken in chunks of this size. */
#define QMTOKEN_BATCH_MAX 256

typedef struct qmtoken_verifier qmtoken_verifier;

size_t qmtoken_verifier_sizeof(void);

/* QMTOKEN_SUCCESS when the key is usable and id_bits in range; otherwise 1,
 * and every token will be reported not valid (QMTOKEN_INVALID, or
 * QMTOKEN_NOT_IN_G1 when its signature is no point of G1), as
 * qmtoken_verify_token would. The verifier works in both cases. */
int qmtoken_verifier_init(qmtoken_verifier *verifier, const target_record *record);

/* tokens[i] holds qmtoken_target_token_length(record) bytes; results[i]
 * gets what qmtoken_verify_token gives for token i at that length. The
 * coefficients are drawn from the kernel (getrandom, without waiting) inside
 * the call, after the tokens were given; where the kernel cannot deliver,
 * every token is checked alone. No result depends on anything but the
 * tokens and the target. */
void qmtoken_verify_batch(qmtoken_verifier *verifier, const uint8_t *const tokens[], size_t count,
                          int results[]);

#ifdef __cplusplus
}
#endif

#endif /* QMTOKEN_BATCH_H */
