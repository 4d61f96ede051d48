/*
 * The token scheme: blind BLS signatures over BLS12-381, public keys in G2,
 * signatures in G1, tag "MY-DST", the issuer's compressed public key hashed
 * in front of the Token ID. All curve work is blst's; these functions keep no
 * state, touch no file and print nothing.
 *
 * A C interface in blst's style: plain pointers to byte arrays of the named
 * sizes, int results with named values. C and C++ include it unchanged.
 */
#ifndef QMTOKEN_H
#define QMTOKEN_H

#include <stddef.h>
#include <stdint.h>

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

/* Results of qmtoken_sign_request and qmtoken_gen_token. */
enum {
    QMTOKEN_SUCCESS = 0,
    QMTOKEN_REFUSED = 1 /* the 48 bytes are no element of G1; output untouched */
};

/* Results of qmtoken_verify_token and of the batch verifier. */
enum {
    QMTOKEN_VALID = 0,
    QMTOKEN_INVALID = 1,
    QMTOKEN_NOT_IN_G1 = 2 /* the token's signature is no element of G1 */
};

/* Result of qmtoken_draw_blinding_factor when the kernel cannot deliver. */
enum { QMTOKEN_NO_RANDOMNESS = 1 };

/* The 134-byte image of a target file, read and written as one block. */
typedef struct {
    uint8_t reserved;                         /* 0 */
    uint8_t has_secret_key;                   /* 1: secret_key is set; 0: public key only */
    uint16_t id_bits;                         /* little-endian on disk, 1..256 */
    uint16_t hash_bits;                       /* little-endian on disk, 1..256; shown only */
    uint8_t secret_key[QMTOKEN_SCALAR_BYTES]; /* big-endian scalar, zero when absent */
    uint8_t public_key[QMTOKEN_G2_BYTES];     /* compressed G2 point */
} target_record;

#ifdef __cplusplus
static_assert(sizeof(target_record) == QMTOKEN_TARGET_RECORD_BYTES, "a target file is 134 bytes");
#else
_Static_assert(sizeof(target_record) == QMTOKEN_TARGET_RECORD_BYTES, "a target file is 134 bytes");
#endif

void qmtoken_keygen(const uint8_t ikm[QMTOKEN_IKM_BYTES], uint8_t secret_key[QMTOKEN_SCALAR_BYTES],
                    uint8_t public_key[QMTOKEN_G2_BYTES]);
void qmtoken_get_pk_from_sk(const uint8_t secret_key[QMTOKEN_SCALAR_BYTES],
                            uint8_t public_key[QMTOKEN_G2_BYTES]);

/* Only the first ceil(id_bits / 8) bytes of token_id are read. The Blinding
 * Factor may be any 32 bytes; it is taken modulo the group order. */
void qmtoken_gen_request(uint8_t request[QMTOKEN_G1_BYTES],
                         uint8_t request_state[QMTOKEN_REQUEST_STATE_BYTES],
                         const target_record *record, const uint8_t token_id[QMTOKEN_ID_MAX_BYTES],
                         const uint8_t blinding_factor[QMTOKEN_SCALAR_BYTES]);
/* QMTOKEN_SUCCESS or QMTOKEN_REFUSED. */
int qmtoken_sign_request(const uint8_t request[QMTOKEN_G1_BYTES],
                         uint8_t blinded_signature[QMTOKEN_G1_BYTES], const target_record *record);
/* QMTOKEN_SUCCESS (80 token bytes written) or QMTOKEN_REFUSED. */
int qmtoken_gen_token(const uint8_t request_state[QMTOKEN_REQUEST_STATE_BYTES],
                      const uint8_t blinded_signature[QMTOKEN_G1_BYTES],
                      uint8_t token[QMTOKEN_MAX_TOKEN_BYTES]);
/* QMTOKEN_VALID, QMTOKEN_INVALID or QMTOKEN_NOT_IN_G1. A token is exactly
 * qmtoken_target_token_length(record) bytes: any other token_length, shorter
 * or longer, is not valid. */
int qmtoken_verify_token(const uint8_t *token, size_t token_length, const target_record *record);
/* 48 + ceil(id_bits / 8). */
int qmtoken_target_token_length(const target_record *record);
/* Whether id_bits lies in QMTOKEN_MIN_ID_BITS..QMTOKEN_MAX_ID_BITS: only such
 * records make tokens that can verify. */
int qmtoken_id_bits_usable(int id_bits);

/* Draws a Blinding Factor f with 0 < f < r from the kernel, without waiting
 * for it: QMTOKEN_SUCCESS or QMTOKEN_NO_RANDOMNESS. */
int qmtoken_draw_blinding_factor(uint8_t blinding_factor[QMTOKEN_SCALAR_BYTES]);

/* The secret key of a target decoded once, for a stream that signs many
 * requests. Opaque to callers; wipe it when the stream ends. */
typedef struct {
    uint8_t scalar[QMTOKEN_SCALAR_BYTES];
} qmtoken_signing_key;

void qmtoken_signing_key_init(qmtoken_signing_key *key, const target_record *record);
void qmtoken_signing_key_wipe(qmtoken_signing_key *key);
/* The same answer as qmtoken_sign_request with the key's record. */
int qmtoken_sign_request_with_key(const uint8_t request[QMTOKEN_G1_BYTES],
                                  uint8_t blinded_signature[QMTOKEN_G1_BYTES],
                                  const qmtoken_signing_key *key);
/* count requests at once, cheaper than one by one: results[i] and
 * blinded_signatures[i] are what qmtoken_sign_request_with_key gives for
 * requests[i] (the signature is left untouched when it refuses). */
void qmtoken_sign_requests_with_key(const uint8_t (*requests)[QMTOKEN_G1_BYTES], size_t count,
                                    uint8_t (*blinded_signatures)[QMTOKEN_G1_BYTES], int results[],
                                    const qmtoken_signing_key *key);

#ifdef __cplusplus
}
#endif

#endif /* QMTOKEN_H */
