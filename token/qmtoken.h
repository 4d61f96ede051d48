// The token scheme: blind BLS signatures over BLS12-381, public keys in G2,
// signatures in G1, tag "MY-DST", the issuer's compressed public key hashed
// in front of the Token ID. All curve work is blst's; these functions keep no
// state, touch no file and print nothing.
#pragma once

#include <bit>
#include <blst.h>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string.h>

inline constexpr size_t QMTOKEN_G1_BYTES = 48;
inline constexpr size_t QMTOKEN_G2_BYTES = 96;
inline constexpr size_t QMTOKEN_SCALAR_BYTES = 32;
inline constexpr size_t QMTOKEN_ID_MAX_BYTES = 32;
inline constexpr size_t QMTOKEN_MAX_TOKEN_BYTES = QMTOKEN_G1_BYTES + QMTOKEN_ID_MAX_BYTES; // 80
inline constexpr size_t QMTOKEN_REQUEST_STATE_BYTES = 64;
inline constexpr int QMTOKEN_MIN_ID_BITS = 1;
inline constexpr int QMTOKEN_MAX_ID_BITS = 256;

// The 134-byte image of a target file, read and written as one block.
struct target_record {
    uint8_t reserved;       // 0
    uint8_t has_secret_key; // 1: secret_key is set; 0: public key only
    uint16_t id_bits;       // little-endian on disk, 1..256
    uint16_t hash_bits;     // little-endian on disk, 1..256; stored and shown only
    uint8_t secret_key[QMTOKEN_SCALAR_BYTES]; // big-endian scalar, zero when absent
    uint8_t public_key[QMTOKEN_G2_BYTES];     // compressed G2 point
};
static_assert(sizeof(target_record) == 134, "a target file is exactly 134 bytes");
static_assert(std::endian::native == std::endian::little,
              "target_record is the little-endian file image");

// Wipes a secret when the scope that holds it ends, whatever the way out.
struct scoped_wipe {
    void *secret;
    size_t size;
    ~scoped_wipe() { explicit_bzero(secret, size); }
};

void qmtoken_keygen(std::span<const uint8_t, 32> ikm, std::span<uint8_t, 32> secret_key,
                    std::span<uint8_t, 96> public_key);
void qmtoken_get_pk_from_sk(std::span<const uint8_t, 32> secret_key,
                            std::span<uint8_t, 96> public_key);

// token_id must hold at least ceil(id_bits / 8) bytes; only those are read.
void qmtoken_gen_request(std::span<uint8_t, 48> request, std::span<uint8_t, 64> request_state,
                         const target_record &record, std::span<const uint8_t> token_id,
                         std::span<const uint8_t, 32> blinding_factor);
// 0 signed; 1 the request is not a point of G1 (output untouched).
int qmtoken_sign_request(std::span<const uint8_t, 48> request,
                         std::span<uint8_t, 48> blinded_signature, const target_record &record);
// The same with the secret key already decoded (blst_scalar_from_bendian of
// the record's secret_key), for a stream that signs many requests; the caller
// wipes the scalar when done.
int qmtoken_sign_request_scalar(std::span<const uint8_t, 48> request,
                                std::span<uint8_t, 48> blinded_signature,
                                const blst_scalar &secret);
// 0 token written (80 bytes); 1 the blinded signature is not a point of G1.
int qmtoken_gen_token(std::span<const uint8_t, 64> request_state,
                      std::span<const uint8_t, 48> blinded_signature, std::span<uint8_t, 80> token);
// 0 valid; 1 not valid; 2 the signature is not a point of G1. Reads the first
// qmtoken_target_token_length(record) bytes; a shorter span is not valid.
int qmtoken_verify_token(std::span<const uint8_t> token, const target_record &record);
int qmtoken_target_token_length(const target_record &record);

void bit_truncated_copy(const uint8_t *source, uint8_t *destination, size_t length, int bits);
