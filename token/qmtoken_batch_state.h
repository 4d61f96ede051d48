// The batch verifier's state, opaque to the scheme's callers; its own file
// and its unit tests see inside. Not installed.
#pragma once

#include "qmtoken_batch.h"
#include "qmtoken_curve.h"

#include <blst.h>
#include <cstddef>
#include <cstdint>

// Tokens per combination at most, and per pass of decoding, subgroup checks
// and hashing; a call may pass any number, they are taken in chunks of this
// size.
inline constexpr size_t QMTOKEN_BATCH_MAX = 1024;

// Bytes of a token's coefficient c = a + lambda b: the halves a (first 8
// bytes) and b (last 8), each a little-endian 64-bit number.
inline constexpr size_t QMTOKEN_COEFFICIENT_BYTES = 2 * QMTOKEN_SPLIT_HALF_BYTES;
// Bytes drawn from the kernel per chunk; the coefficients are derived from
// them and from the chunk's tokens.
inline constexpr size_t QMTOKEN_BATCH_RANDOM_BYTES = 32;
// A half times a weight of at most QMTOKEN_BATCH_MAX: 64 + 11 bits.
inline constexpr size_t QMTOKEN_WEIGHTED_HALF_BYTES = 16;

// Room for the multi-scalar multiplication's workspace at up to 2
// QMTOKEN_BATCH_MAX points (62 KiB of affine buckets and their batches). The
// verifier checks the fit when it is set up and falls back to one token at a
// time, which only a unit test notices:
// QmtokenBatch.MultiScalarScratchFitsTheVerifier fails when it does not fit.
inline constexpr size_t QMTOKEN_BATCH_SCRATCH_BYTES = 65536;

// The target's key, decoded and checked once, the lines of g2 and of the key
// precomputed for the one Miller loop that takes both pairs of a check, and
// the workspace of one chunk.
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
    int bad_seen; // a combination of this stream held a bad token
    size_t last_size;

    // Workspace of the chunk under way: the tokens whose signature decodes,
    // lies in G1 and is not infinity. hashes are the points before cofactor
    // clearing (all zero for infinity): sums of them are cleared instead.
    // The sigma_ arrays hold sigma of each point; the pointer arrays list, for
    // place i, at 2i the point and its half a_i (or its weighted half), at
    // 2i + 1 sigma of the point and b_i, as qmtoken_mult_split_many takes them.
    size_t count;
    uint32_t position[QMTOKEN_BATCH_MAX]; // index in the caller's arrays
    const uint8_t *ids[QMTOKEN_BATCH_MAX];
    blst_p1_affine signatures[QMTOKEN_BATCH_MAX];
    blst_p1_affine hashes[QMTOKEN_BATCH_MAX];
    blst_p1_affine sigma_signatures[QMTOKEN_BATCH_MAX];
    blst_p1_affine sigma_hashes[QMTOKEN_BATCH_MAX];
    uint8_t coefficients[QMTOKEN_BATCH_MAX][QMTOKEN_COEFFICIENT_BYTES];
    // a_i w and b_i w, w = 1 + place in the combination
    uint8_t weighted[QMTOKEN_BATCH_MAX][2][QMTOKEN_WEIGHTED_HALF_BYTES];
    const blst_p1_affine *signature_points[2 * QMTOKEN_BATCH_MAX];
    const blst_p1_affine *hash_points[2 * QMTOKEN_BATCH_MAX];
    const uint8_t *coefficient_scalars[2 * QMTOKEN_BATCH_MAX];
    const uint8_t *weighted_scalars[2 * QMTOKEN_BATCH_MAX];
    int in_g1[QMTOKEN_BATCH_MAX];
    qmtoken_g1_check_work g1_check;
    // blst's buckets; before the first combination of a chunk, the pieces of
    // the message its coefficients are hashed from.
    alignas(8) uint8_t scratch[QMTOKEN_BATCH_SCRATCH_BYTES];
};

// coefficients[0 .. count of places) from random and every one of the
// chunk's count tokens (which the places were taken from), as
// qmtoken_verify_batch derives them: a hash of all of them, none zero.
void qmtoken_verifier_derive_coefficients(qmtoken_verifier *verifier,
                                          const uint8_t random[QMTOKEN_BATCH_RANDOM_BYTES],
                                          const uint8_t *const tokens[], size_t count);
// A coefficient whose halves are both zero becomes a = 1, b = 0; any other
// stays as it is.
void qmtoken_coefficient_make_nonzero(uint8_t coefficient[QMTOKEN_COEFFICIENT_BYTES]);

// The combinations over the workspace's count places, as qmtoken_verify_batch
// checks them once it has filled the places: results[position[i]] for every
// place i. The unit tests fill places with points no Token ID hashes to.
void qmtoken_verifier_check_places(qmtoken_verifier *verifier, qmtoken_result results[]);
