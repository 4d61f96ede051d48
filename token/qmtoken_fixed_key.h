// Signing many points of G1 with one secret key at once, in constant time:
// the key split once as k = q lambda + k1 (lambda = z^2 - 1, the eigenvalue
// of sigma(x, y) = (beta x, y) on G1), both halves odd and recoded into signed
// 4-bit windows; every point gets a table of its 8 odd multiples P..15P, and
// every doubling and addition runs in affine coordinates for all points with
// one shared inversion. Table entries are read by masked scans.
//
// The points a run meets are multiples m P with m fixed by the key alone, so
// whether an affine addition could meet equal or opposite points, or a point
// at infinity, is known once the key is loaded: qmtoken_fixed_key_load says
// so, and such a key must take blst's way instead.
#pragma once

#include "qmtoken.h"
#include "qmtoken_curve.h"

#include <blst.h>
#include <cstddef>
#include <cstdint>

// Points per call of qmtoken_fixed_key_sign.
inline constexpr size_t QMTOKEN_FIXED_KEY_CHUNK = QMTOKEN_G1_CHECK_MAX;

// Fewer requests than this in one call go blst's way: the shared inversions
// of the affine steps cost more than they save.
inline constexpr size_t QMTOKEN_FIXED_KEY_MIN = 32;

// Windows of 4 bits below each half's top digit, which is always 1.
inline constexpr size_t QMTOKEN_FIXED_KEY_WINDOWS = 32;

// A loaded key: for each window of each half, the table entry (0..7 for
// 1P..15P) and whether it is subtracted. Secret; wipe it after use.
struct qmtoken_fixed_key {
    uint8_t entry[2][QMTOKEN_FIXED_KEY_WINDOWS];
    uint8_t negative[2][QMTOKEN_FIXED_KEY_WINDOWS];
    uint8_t second_negative; // the sign of the second half q, applied to its top digit
};

// The caller's workspace of qmtoken_fixed_key_sign, a few hundred KiB. The
// accumulators and slopes depend on the key: qmtoken_fixed_key_wipe_work
// clears them.
struct qmtoken_fixed_key_work {
    blst_p1_affine table[QMTOKEN_FIXED_KEY_CHUNK][8];
    blst_p1_affine acc[QMTOKEN_FIXED_KEY_CHUNK];
    blst_p1_affine addends[QMTOKEN_FIXED_KEY_CHUNK];
    blst_fp numerators[QMTOKEN_FIXED_KEY_CHUNK];
    blst_fp denominators[QMTOKEN_FIXED_KEY_CHUNK];
    blst_fp inverses[QMTOKEN_FIXED_KEY_CHUNK];
};

// Splits and recodes secret, and checks that no affine step can meet an
// exceptional case with it, without a branch or memory index that depends on
// the key. 1: the key lies in 1..r-1 and is fit for qmtoken_fixed_key_sign;
// 0: it is not (key is filled all the same, and must be wiped).
int qmtoken_fixed_key_load(qmtoken_fixed_key *key, const blst_scalar *secret);

void qmtoken_fixed_key_wipe(qmtoken_fixed_key *key);
void qmtoken_fixed_key_wipe_work(qmtoken_fixed_key_work *work);

// out[i] = the compressed secret * points[i], byte for byte what
// blst_sign_pk_in_g2 and blst_p1_compress give, for count (at most
// QMTOKEN_FIXED_KEY_CHUNK) affine points of G1, none at infinity, and a key
// that qmtoken_fixed_key_load found fit. No branch or memory index depends on
// the key.
void qmtoken_fixed_key_sign(uint8_t out[][48], const blst_p1_affine points[], size_t count,
                            const qmtoken_fixed_key *key, qmtoken_fixed_key_work *work);

// qmtoken_sign_requests_with_key's answers for count requests: decoding,
// the batched subgroup check, and qmtoken_fixed_key_sign. false, with
// nothing written, when this way does not fit: fewer than
// QMTOKEN_FIXED_KEY_MIN requests, a key that qmtoken_fixed_key_load refuses,
// or no memory for the workspace.
bool qmtoken_fixed_key_sign_requests(const uint8_t (*requests)[48], size_t count,
                                     uint8_t (*signatures)[48], qmtoken_result results[],
                                     const blst_scalar *secret);
