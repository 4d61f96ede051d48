/*
 * The token scheme: blind BLS signatures over BLS12-381, public keys in G2,
 * signatures in G1, tag "MY-DST", the issuer's compressed public key hashed
 * in front of the Token ID. All curve work is blst's; these functions keep no
 * state, touch no file, print nothing, and may run on any thread at the same
 * time as any other (each call works only on its arguments).
 *
 * A C interface in blst's style: plain pointers to byte arrays of the named
 * sizes, one named result type. C and C++ include it unchanged.
 */
#ifndef QMTOKEN_H
#define QMTOKEN_H

#include <stddef.h>
#include <stdint.h>

#include "qmtoken_version.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QMTOKEN_G1_BYTES 48     /* compressed G1 point: request, blinded signature */
#define QMTOKEN_G2_BYTES 96     /* compressed G2 point: public key */
#define QMTOKEN_SCALAR_BYTES 32 /* big-endian scalar: secret key, Blinding Factor */
#define QMTOKEN_IKM_BYTES 32    /* input keying material of a key pair */
#define QMTOKEN_ID_MAX_BYTES 32 /* the longest Token ID (256 ID bits) */
#define QMTOKEN_MAX_TOKEN_BYTES 80
#define QMTOKEN_REQUEST_STATE_BYTES 64
#define QMTOKEN_TARGET_RECORD_BYTES 134
#define QMTOKEN_MIN_ID_BITS 1
#define QMTOKEN_MAX_ID_BITS 256

/* The sizes above as the library was built with them, for bindings that
 * cannot read a macro: each returns its macro. */
size_t qmtoken_g1_bytes(void);
size_t qmtoken_g2_bytes(void);
size_t qmtoken_scalar_bytes(void);
size_t qmtoken_ikm_bytes(void);
size_t qmtoken_id_max_bytes(void);
size_t qmtoken_max_token_bytes(void);
size_t qmtoken_request_state_bytes(void);
size_t qmtoken_target_record_bytes(void);

/* A result whose value must be looked at: a verdict, or a refusal that left
 * the output untouched or zeroed. */
#if defined(__GNUC__) || defined(__clang__)
#define QMTOKEN_MUST_CHECK __attribute__((warn_unused_result))
/* The pointer arguments at these places (counted from 1) must not be NULL:
 * the function reads or writes through them whatever the other arguments
 * say. A pointer beside a count that may be 0 is left out. */
#define QMTOKEN_NONNULL(...) __attribute__((nonnull(__VA_ARGS__)))
#else
#define QMTOKEN_MUST_CHECK
#define QMTOKEN_NONNULL(...)
#endif

/* Every result of the library. Each function names those it gives. */
typedef enum {
    QMTOKEN_SUCCESS = 0,         /* done; for a token: it verifies */
    QMTOKEN_INVALID = 1,         /* the token does not verify; the request or
                                    blinded signature is no element of G1 */
    QMTOKEN_NOT_IN_G1 = 2,       /* the token's signature is no element of G1
                                    (so the token does not verify either) */
    QMTOKEN_NO_RANDOMNESS = 3,   /* the kernel could not deliver random bytes */
    QMTOKEN_UNUSABLE_TARGET = 4, /* the target's ID bits lie outside 1..256 or
                                    its public key is no point of G2 other
                                    than infinity: no token of it verifies */
    QMTOKEN_BAD_SECRET_KEY = 5   /* the secret key is no scalar in 1..r-1
                                    (r the group order) */
} qmtoken_result;

/* A static English text for each result ("success", ...), and one for a
 * value that is no qmtoken_result; never NULL. */
const char *qmtoken_result_string(qmtoken_result result);

/* The 134-byte image of a target file, read and written as one block. The
 * two counts are little-endian byte pairs, whatever the host's byte order:
 * read and set them with the qmtoken_target_ functions below. */
typedef struct qmtoken_target_record {
    uint8_t reserved;                         /* 0 */
    uint8_t has_secret_key;                   /* 1: secret_key is set; 0: public key only */
    uint8_t id_bits_le[2];                    /* ID bits, 1..256 */
    uint8_t hash_bits_le[2];                  /* hash bits, 1..256; shown only */
    uint8_t secret_key[QMTOKEN_SCALAR_BYTES]; /* big-endian scalar, zero when absent */
    uint8_t public_key[QMTOKEN_G2_BYTES];     /* compressed G2 point */
} qmtoken_target_record;
/* The name qtu and older callers use. */
typedef qmtoken_target_record target_record;

#ifdef __cplusplus
static_assert(sizeof(qmtoken_target_record) == QMTOKEN_TARGET_RECORD_BYTES,
              "a target file is 134 bytes");
#else
_Static_assert(sizeof(qmtoken_target_record) == QMTOKEN_TARGET_RECORD_BYTES,
               "a target file is 134 bytes");
#endif

/* The two counts of a record, 0..65535 as stored. */
QMTOKEN_NONNULL(1) int qmtoken_target_id_bits(const qmtoken_target_record *record);
QMTOKEN_NONNULL(1) int qmtoken_target_hash_bits(const qmtoken_target_record *record);
/* Stores both counts (each taken modulo 65536). */
QMTOKEN_NONNULL(1)
void qmtoken_target_set_bits(qmtoken_target_record *record, int id_bits, int hash_bits);

/* The version of the library that runs, QMTOKEN_VERSION when it is the one
 * the program was built with. */
const char *qmtoken_version(void);

/* The same IKM always gives the same pair; the secret key lies in 1..r-1. */
QMTOKEN_NONNULL(1, 2, 3)
void qmtoken_keygen(const uint8_t ikm[QMTOKEN_IKM_BYTES], uint8_t secret_key[QMTOKEN_SCALAR_BYTES],
                    uint8_t public_key[QMTOKEN_G2_BYTES]);
/* QMTOKEN_SUCCESS, or QMTOKEN_BAD_SECRET_KEY (public_key zeroed) when the
 * secret key is no scalar in 1..r-1. */
QMTOKEN_MUST_CHECK QMTOKEN_NONNULL(1, 2) qmtoken_result
    qmtoken_get_pk_from_sk(const uint8_t secret_key[QMTOKEN_SCALAR_BYTES],
                           uint8_t public_key[QMTOKEN_G2_BYTES]);

/* Only the first ceil(id_bits / 8) bytes of token_id are read (16 for 128
 * ID bits), so token_id needs no more. The Blinding Factor may be any 32
 * bytes; it is taken modulo the group order. Nothing is checked: see
 * qmtoken_gen_request_checked. */
QMTOKEN_NONNULL(1, 2, 3, 4, 5)
void qmtoken_gen_request(uint8_t request[QMTOKEN_G1_BYTES],
                         uint8_t request_state[QMTOKEN_REQUEST_STATE_BYTES],
                         const qmtoken_target_record *record, const uint8_t *token_id,
                         const uint8_t blinding_factor[QMTOKEN_SCALAR_BYTES]);
/* What qmtoken_gen_request writes, for a request that can be completed:
 * QMTOKEN_SUCCESS; QMTOKEN_UNUSABLE_TARGET when the record's ID bits lie
 * outside 1..256 or its public key is no point of G2 other than infinity;
 * QMTOKEN_INVALID when the Blinding Factor is 0 modulo the group order.
 * request and request_state are zeroed when it refuses. */
QMTOKEN_MUST_CHECK QMTOKEN_NONNULL(1, 2, 3, 4, 5) qmtoken_result
    qmtoken_gen_request_checked(uint8_t request[QMTOKEN_G1_BYTES],
                                uint8_t request_state[QMTOKEN_REQUEST_STATE_BYTES],
                                const qmtoken_target_record *record, const uint8_t *token_id,
                                const uint8_t blinding_factor[QMTOKEN_SCALAR_BYTES]);
/* QMTOKEN_SUCCESS; QMTOKEN_INVALID when the 48 bytes are no element of G1,
 * or QMTOKEN_BAD_SECRET_KEY when the record's secret key is no scalar in
 * 1..r-1 (blinded_signature untouched either way). */
QMTOKEN_MUST_CHECK QMTOKEN_NONNULL(1, 2, 3) qmtoken_result
    qmtoken_sign_request(const uint8_t request[QMTOKEN_G1_BYTES],
                         uint8_t blinded_signature[QMTOKEN_G1_BYTES],
                         const qmtoken_target_record *record);
/* QMTOKEN_SUCCESS (80 token bytes written: the token, then zeros), or
 * QMTOKEN_INVALID when the blinded signature is no element of G1 (token
 * untouched). */
QMTOKEN_MUST_CHECK QMTOKEN_NONNULL(1, 2, 3) qmtoken_result
    qmtoken_gen_token(const uint8_t request_state[QMTOKEN_REQUEST_STATE_BYTES],
                      const uint8_t blinded_signature[QMTOKEN_G1_BYTES],
                      uint8_t token[QMTOKEN_MAX_TOKEN_BYTES]);
/* QMTOKEN_SUCCESS (valid), QMTOKEN_INVALID or QMTOKEN_NOT_IN_G1. A token is
 * exactly qmtoken_target_token_length(record) bytes: any other token_length,
 * shorter or longer, is not valid (and token is then not read). */
QMTOKEN_MUST_CHECK QMTOKEN_NONNULL(3) qmtoken_result
    qmtoken_verify_token(const uint8_t *token, size_t token_length,
                         const qmtoken_target_record *record);
/* 48 + ceil(id_bits / 8). */
QMTOKEN_NONNULL(1) size_t qmtoken_target_token_length(const qmtoken_target_record *record);
/* 1 when id_bits lies in QMTOKEN_MIN_ID_BITS..QMTOKEN_MAX_ID_BITS (only such
 * records make tokens that can verify), otherwise 0. */
int qmtoken_id_bits_usable(int id_bits);

/* Fills all length bytes from the kernel, getrandom(2) with the given flags
 * (GRND_NONBLOCK: never wait; GRND_RANDOM: the blocking pool), retrying when
 * a signal interrupts it or it delivers fewer bytes: QMTOKEN_SUCCESS, or
 * QMTOKEN_NO_RANDOMNESS with all length bytes zeroed. */
QMTOKEN_MUST_CHECK qmtoken_result qmtoken_draw_random(uint8_t *out, size_t length,
                                                      unsigned int flags);
/* Draws a Blinding Factor f with 0 < f < r from the kernel, without waiting
 * for it: QMTOKEN_SUCCESS, or QMTOKEN_NO_RANDOMNESS with the factor zeroed. */
QMTOKEN_MUST_CHECK QMTOKEN_NONNULL(1) qmtoken_result
    qmtoken_draw_blinding_factor(uint8_t blinding_factor[QMTOKEN_SCALAR_BYTES]);

/* The secret key of a target decoded once, for a stream that signs many
 * requests: the secret scalar in blst's own form. Its bytes are for the
 * qmtoken_signing_key_ functions alone; it is fixed in size so that it can
 * sit in any memory of the caller's (locked pages, for one). Copy it whole,
 * and wipe every copy with qmtoken_signing_key_wipe. */
typedef struct {
    uint8_t opaque[QMTOKEN_SCALAR_BYTES];
} qmtoken_signing_key;
/* sizeof(qmtoken_signing_key), for bindings. */
size_t qmtoken_signing_key_bytes(void);

/* QMTOKEN_SUCCESS, or QMTOKEN_BAD_SECRET_KEY (key zeroed) when the record's
 * secret key is no scalar in 1..r-1. has_secret_key is not looked at. */
QMTOKEN_MUST_CHECK QMTOKEN_NONNULL(1, 2) qmtoken_result
    qmtoken_signing_key_init(qmtoken_signing_key *key, const qmtoken_target_record *record);
QMTOKEN_NONNULL(1) void qmtoken_signing_key_wipe(qmtoken_signing_key *key);
/* The same answer as qmtoken_sign_request with the key's record. */
QMTOKEN_MUST_CHECK QMTOKEN_NONNULL(1, 2, 3) qmtoken_result
    qmtoken_sign_request_with_key(const uint8_t request[QMTOKEN_G1_BYTES],
                                  uint8_t blinded_signature[QMTOKEN_G1_BYTES],
                                  const qmtoken_signing_key *key);
/* count requests at once, cheaper than one by one: results[i] and
 * blinded_signatures[i] are what qmtoken_sign_request_with_key gives for
 * requests[i] (the signature is left untouched when it refuses). Each call
 * prepares the key anew: a stream of calls is cheaper through a signer. */
QMTOKEN_NONNULL(5)
void qmtoken_sign_requests_with_key(const uint8_t (*requests)[QMTOKEN_G1_BYTES], size_t count,
                                    uint8_t (*blinded_signatures)[QMTOKEN_G1_BYTES],
                                    qmtoken_result results[], const qmtoken_signing_key *key);

/* A signer: a signing key prepared once for many calls of
 * qmtoken_sign_requests_with_signer (split and recoded for the batched
 * multiplication), with the workspace of those calls. The library maps it
 * in pages of its own, left out of core dumps, and locks the pages that hold
 * the key and what depends on it where the lock limit allows (otherwise they
 * stay unlocked, without a word). qmtoken_signer_free wipes and unmaps it.
 * A signer serves one call at a time: give each thread its own. */
typedef struct qmtoken_signer qmtoken_signer;

/* A signer holding its own copy of key (the caller may wipe key at once),
 * or NULL when no memory can be had. */
QMTOKEN_MUST_CHECK
    QMTOKEN_NONNULL(1) qmtoken_signer *qmtoken_signer_new(const qmtoken_signing_key *key);
/* Wipes and unmaps a signer; NULL is ignored. */
void qmtoken_signer_free(qmtoken_signer *signer);
/* What qmtoken_sign_requests_with_key gives with the signer's key. */
QMTOKEN_NONNULL(1)
void qmtoken_sign_requests_with_signer(qmtoken_signer *signer,
                                       const uint8_t (*requests)[QMTOKEN_G1_BYTES], size_t count,
                                       uint8_t (*blinded_signatures)[QMTOKEN_G1_BYTES],
                                       qmtoken_result results[]);

#ifdef __cplusplus
}
#endif

#endif /* QMTOKEN_H */
