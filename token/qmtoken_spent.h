/*
 * The key under which a verifier records a spent token, so that every
 * service that spends tokens of a target keeps compatible records: the
 * target's compressed public key, then the Token ID bytes that the token
 * carries (the bytes that are hashed with the key). The signature and the
 * text of a token take no part in it, so the spellings of one token share
 * one key, and tokens of two keys never do.
 *
 * A C interface in blst's style, like qmtoken.h; C and C++ include it
 * unchanged.
 */
#ifndef QMTOKEN_SPENT_H
#define QMTOKEN_SPENT_H

#include "qmtoken.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The Token ID starts here; the bytes before it are the public key. */
#define QMTOKEN_SPENT_KEY_ID_OFFSET QMTOKEN_G2_BYTES
/* The longest key: the public key and the longest Token ID (128 bytes). */
#define QMTOKEN_SPENT_KEY_MAX_BYTES (QMTOKEN_G2_BYTES + QMTOKEN_ID_MAX_BYTES)
/* QMTOKEN_SPENT_KEY_MAX_BYTES, for bindings. */
size_t qmtoken_spent_key_max_bytes(void);

/* 96 + ceil(id_bits / 8), the same for every token of the record; 0 when
 * id_bits is out of range. */
QMTOKEN_NONNULL(1) size_t qmtoken_spent_key_length(const qmtoken_target_record *record);

/* Writes the key of token into key (qmtoken_spent_key_length(record) bytes,
 * the rest of the array untouched): QMTOKEN_SUCCESS; QMTOKEN_INVALID, key
 * untouched, when token_length is not qmtoken_target_token_length(record) or
 * id_bits is out of range. The token is not checked here: record only tokens
 * that qmtoken_verify_token (or the batch verifier) called valid. */
QMTOKEN_MUST_CHECK QMTOKEN_NONNULL(3, 4) qmtoken_result
    qmtoken_spent_key(const uint8_t *token, size_t token_length,
                      const qmtoken_target_record *record,
                      uint8_t key[QMTOKEN_SPENT_KEY_MAX_BYTES]);

#ifdef __cplusplus
}
#endif

#endif /* QMTOKEN_SPENT_H */
