// Checking many tokens of one target at once. All tokens of a stream share one
// public key, so n tokens can be checked together by a random linear
// combination, e(sum c_i S_i, g2) = e(sum c_i H_i, PK) with 128-bit c_i, for
// two Miller loops and one final exponentiation instead of n pairing checks.
// A failing combination is narrowed down until every bad token is found, so
// each result equals what qmtoken_verify_token gives for that token (except
// with probability about 2^-128 per combination).
#pragma once

#include "qmtoken.h"

#include <blst.h>
#include <cstddef>
#include <cstdint>

// Tokens per combination at most; a call may pass any number, they are taken
// in chunks of this size.
inline constexpr size_t QMTOKEN_BATCH_MAX = 256;
// Random bytes the caller supplies per token (a little-endian scalar).
inline constexpr size_t QMTOKEN_COEFFICIENT_BYTES = 16;
// Room for blst's multi-scalar-multiplication buckets at QMTOKEN_BATCH_MAX
// points (6 KiB with blst 0.3.10); checked against blst when the verifier is
// set up.
inline constexpr size_t QMTOKEN_BATCH_SCRATCH_BYTES = 16384;

// The target's key, decoded and checked once, with the lines of both Miller
// loops precomputed, and the workspace of one chunk. About 150 KiB: allocate
// one per stream, not on a small stack. Not for use by two threads at once.
struct qmtoken_verifier {
    target_record record; // the target with its secret key cleared
    int id_bits_usable;   // id_bits in 1..256; otherwise every token is not valid
    int key_usable;       // the key decodes, is not infinity and lies in G2
    int batch_usable;     // blst's scratch fits; otherwise tokens are checked one by one
    size_t token_length;
    blst_fp6 generator_lines[68];
    blst_fp6 key_lines[68];
    // Recent share of bad tokens; it sets the size of the next combination so
    // that a stream of bad tokens is checked one by one instead of being
    // narrowed down batch after batch.
    double bad_rate;
    size_t last_size;

    // Workspace of the chunk under way: the tokens that decode and lie in G1.
    size_t count;
    uint32_t position[QMTOKEN_BATCH_MAX]; // index in the caller's arrays
    blst_p1_affine signatures[QMTOKEN_BATCH_MAX];
    blst_p1 hashes_projective[QMTOKEN_BATCH_MAX];
    blst_p1_affine hashes[QMTOKEN_BATCH_MAX];
    uint8_t coefficients[QMTOKEN_BATCH_MAX][QMTOKEN_COEFFICIENT_BYTES];
    uint8_t weighted[QMTOKEN_BATCH_MAX][24]; // c_i * (1 + place in the combination)
    const blst_p1_affine *signature_points[QMTOKEN_BATCH_MAX];
    const blst_p1_affine *hash_points[QMTOKEN_BATCH_MAX];
    const blst_p1 *projective_points[QMTOKEN_BATCH_MAX];
    const uint8_t *coefficient_scalars[QMTOKEN_BATCH_MAX];
    const uint8_t *weighted_scalars[QMTOKEN_BATCH_MAX];
    alignas(8) uint8_t scratch[QMTOKEN_BATCH_SCRATCH_BYTES];
};

// 0 the key is usable and id_bits in range; 1 not, and every token will be
// reported not valid (1, or 2 when its signature is no point of G1), as
// qmtoken_verify_token would. The verifier works in both cases.
int qmtoken_verifier_init(qmtoken_verifier *verifier, const target_record &record);

// tokens[i] holds qmtoken_target_token_length(record) bytes; coefficients
// holds QMTOKEN_COEFFICIENT_BYTES fresh random bytes per token, drawn after
// the tokens arrived (from the kernel: their secrecy is what makes a bad token
// unable to hide in a combination). results[i] gets what
// qmtoken_verify_token(token i, record) returns: 0 valid, 1 not valid, 2 the
// signature is not a point of G1.
void qmtoken_verify_batch(qmtoken_verifier *verifier, const uint8_t *const tokens[], size_t count,
                          const uint8_t *coefficients, int results[]);
