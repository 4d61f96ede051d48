// Signing many points of G1 with one secret key at once, in constant time:
// the key split once as k = q lambda + k1 (lambda = z^2 - 1, the eigenvalue
// of sigma(x, y) = (beta x, y) on G1), each half split again as a + b |z|,
// so that k P = a0 P + b0 Q + a1 sigma(P) + b1 sigma(Q) with Q = |z| P,
// which the subgroup check computes anyway; the four parts (about 65 bits)
// are made odd and recoded into signed 4-bit windows; every point gets tables
// of the 8 odd multiples P..15P and Q..15Q, and every doubling and addition
// runs in affine coordinates for all points with one shared inversion. Table
// entries are read by masked scans.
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

// The parts of the key, by the point each multiplies: P, Q, sigma(P),
// sigma(Q).
inline constexpr size_t QMTOKEN_FIXED_KEY_PARTS = 4;

// Windows of 4 bits below each part's top digit, which is always 1.
inline constexpr size_t QMTOKEN_FIXED_KEY_WINDOWS = 16;

// A loaded key: for each window of each part, the table entry (0..7 for
// 1P..15P) and whether it is subtracted, and the signs of the parts of Q,
// sigma(P) and sigma(Q), applied to their top digits (P's part is always
// positive). Secret; wipe it after use.
struct qmtoken_fixed_key {
    uint8_t entry[QMTOKEN_FIXED_KEY_PARTS][QMTOKEN_FIXED_KEY_WINDOWS];
    uint8_t negative[QMTOKEN_FIXED_KEY_PARTS][QMTOKEN_FIXED_KEY_WINDOWS];
    uint8_t later_part_negative[QMTOKEN_FIXED_KEY_PARTS - 1];
};

// The caller's workspace of qmtoken_fixed_key_sign, a few hundred KiB. What
// depends on the key comes first, up to the tables, which hold multiples of
// the points alone; qmtoken_fixed_key_wipe_work clears it.
struct qmtoken_fixed_key_work {
    blst_p1_affine acc[QMTOKEN_FIXED_KEY_CHUNK];
    blst_p1_affine addends[QMTOKEN_FIXED_KEY_CHUNK];
    blst_fp numerators[QMTOKEN_FIXED_KEY_CHUNK];
    blst_fp denominators[QMTOKEN_FIXED_KEY_CHUNK];
    blst_fp inverses[QMTOKEN_FIXED_KEY_CHUNK];
    qmtoken_affine_temporaries temporaries;
    blst_p1_affine table[QMTOKEN_FIXED_KEY_CHUNK][2][8]; // multiples of P, then of Q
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
// QMTOKEN_FIXED_KEY_CHUNK) affine points of G1, none at infinity, with
// times_abs_z[i] = |z| points[i], and a key that qmtoken_fixed_key_load found
// fit. No branch or memory index depends on the key.
void qmtoken_fixed_key_sign(uint8_t out[][48], const blst_p1_affine points[],
                            const blst_p1_affine times_abs_z[], size_t count,
                            const qmtoken_fixed_key *key, qmtoken_fixed_key_work *work);

// The workspace of qmtoken_fixed_key_sign_requests. What depends on the
// key (the part of sign before its tables) comes first.
struct qmtoken_fixed_key_requests_work {
    qmtoken_fixed_key_work sign;
    qmtoken_g1_check_work check;
    blst_p1_affine decoded[QMTOKEN_FIXED_KEY_CHUNK];
    blst_p1_affine finite[QMTOKEN_FIXED_KEY_CHUNK];
    blst_p1_affine finite_times_abs_z[QMTOKEN_FIXED_KEY_CHUNK];
    blst_p1 jacobian[QMTOKEN_FIXED_KEY_CHUNK];
    size_t decoded_places[QMTOKEN_FIXED_KEY_CHUNK];
    size_t finite_places[QMTOKEN_FIXED_KEY_CHUNK];
    int in_g1[QMTOKEN_FIXED_KEY_CHUNK];
    uint8_t signatures[QMTOKEN_FIXED_KEY_CHUNK][48];
};

// qmtoken_sign_requests_with_key's answers for count requests: decoding,
// the batched subgroup check (whose |z| P the signing takes over, or
// qmtoken_times_abs_z's where the check went blst's way), and
// qmtoken_fixed_key_sign with key, which
// qmtoken_fixed_key_load made of secret and found fit. false, with nothing
// written, for fewer than QMTOKEN_FIXED_KEY_MIN requests. The key-dependent
// part of work is left for its owner to wipe.
bool qmtoken_fixed_key_sign_requests(const uint8_t (*requests)[48], size_t count,
                                     uint8_t (*signatures)[48], qmtoken_result results[],
                                     const qmtoken_fixed_key *key, const blst_scalar *secret,
                                     qmtoken_fixed_key_requests_work *work);
