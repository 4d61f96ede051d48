// Curve work for checking and signing many tokens at once, out of blst's
// public functions.
//
// Cofactor clearing is a multiplication by h_eff, so the verifier's sum
// sum c_i H_i equals h_eff * sum c_i Q_i for the points Q_i before clearing:
// hashing without clearing and clearing the sum once saves a clearing per
// token. The hash here is blst_hash_to_g1's (suite
// BLS12381G1_XMD:SHA-256_SSWU_RO_ with the tag "MY-DST") up to the clearing;
// it is not constant-time, as it only ever sees public data.
#pragma once

#include <blst.h>
#include <cstddef>
#include <cstdint>

// |z| = 0xd201000000010000, z being the curve's (negative) parameter, from
// its top bit down: a doubling, then for each entry an addition of the base
// and that many doublings. The multiplication by |z| of the subgroup check,
// the cofactor clearing (h_eff = |z| + 1) and the Miller loop walk it, and
// blst's precomputed line table holds one line per step of it.
inline constexpr size_t QMTOKEN_ABS_Z_DOUBLINGS[] = {2, 3, 9, 32, 16};

// The value that QMTOKEN_ABS_Z_DOUBLINGS spells, and the count of its steps.
constexpr uint64_t qmtoken_abs_z_of_chain() {
    uint64_t value = 2;
    for (size_t doublings : QMTOKEN_ABS_Z_DOUBLINGS)
        value = (value + 1) << doublings;
    return value;
}
constexpr size_t qmtoken_abs_z_steps() {
    size_t steps = 1;
    for (size_t doublings : QMTOKEN_ABS_Z_DOUBLINGS)
        steps += 1 + doublings;
    return steps;
}
static_assert(qmtoken_abs_z_of_chain() == 0xd201000000010000);

// Lines of blst_precompute_lines's table: one per step of the chain.
inline constexpr size_t QMTOKEN_LINE_COUNT = qmtoken_abs_z_steps();
static_assert(QMTOKEN_LINE_COUNT == 68);

// Longest augmentation plus message that qmtoken_hash_to_curve_uncleared
// takes: a compressed G2 key (96 bytes) and a Token ID (32) fit many times.
inline constexpr size_t QMTOKEN_CURVE_INPUT_MAX = 512;

// Secret-key multiplications per shared inversion in qmtoken_sign_points.
inline constexpr size_t QMTOKEN_SIGN_CHUNK = 64;

// Messages per shared inversion in qmtoken_hash_to_curve_uncleared_batch.
inline constexpr size_t QMTOKEN_HASH_CHUNK = 32;

// Q with qmtoken_clear_cofactor(Q) == blst_hash_to_g1(message, "MY-DST",
// augmentation). 0 done; 1 the two lengths add up to more than
// QMTOKEN_CURVE_INPUT_MAX, and out is untouched. Either pointer may be null
// when its length is 0.
int qmtoken_hash_to_curve_uncleared(blst_p1 *out, const uint8_t *message, size_t message_length,
                                    const uint8_t *augmentation, size_t augmentation_length);

// For count messages of message_length bytes each and one augmentation:
// out[i] is qmtoken_hash_to_curve_uncleared's Q of messages[i] in affine form
// (all zero for the point at infinity, as blst writes it), with one inversion
// per QMTOKEN_HASH_CHUNK messages for the sums and one for the conversion,
// and the square roots of both maps taken together by qmtoken_sqrt_batch
// (the vector path, where the CPU has it). 0 done; 1 the lengths add up to more than
// QMTOKEN_CURVE_INPUT_MAX, and out is untouched.
int qmtoken_hash_to_curve_uncleared_batch(blst_p1_affine out[], const uint8_t *const messages[],
                                          size_t message_length, size_t count,
                                          const uint8_t *augmentation, size_t augmentation_length);

// Q with qmtoken_clear_cofactor(Q) == blst_map_to_g1(u0, u1): the simplified
// SWU map of u0 (and of u1 unless it is null) to the 11-isogenous curve, the
// sum there, and the isogeny to E. u0 and u1 are reduced field elements.
void qmtoken_map_to_curve_uncleared(blst_p1 *out, const blst_fp *u0, const blst_fp *u1);

// out[i] = qmtoken_map_to_curve_uncleared(u0[i], u1[i]) in affine form (all
// zero for the point at infinity), for count pairs of reduced field
// elements, with the inversions shared as in
// qmtoken_hash_to_curve_uncleared_batch.
void qmtoken_map_to_curve_uncleared_batch(blst_p1_affine out[], const blst_fp u0[],
                                          const blst_fp u1[], size_t count);

// out[i] = 1 / in[i] for count (at least 1) nonzero values, by one inversion
// (Montgomery's trick). No branch or memory index depends on the values, and
// the inverse of their product, a local, is wiped before the return. out and
// in must not overlap.
void qmtoken_fp_invert_all(blst_fp out[], const blst_fp in[], size_t count);

// The affine formulas of p + q and 2 p, in two halves around an inversion
// that the caller shares over many points: the slope's numerator and
// denominator, then the result from the numerator and the denominator's
// inverse. They leave out the exceptional cases (a denominator of zero) and
// never branch on the points: callers with points that depend on a secret
// take them as they are.

// lambda = (q.y - p.y) / (q.x - p.x) for p + q.
inline void qmtoken_affine_addition_fraction(blst_fp *numerator, blst_fp *denominator,
                                             const blst_p1_affine *p, const blst_fp *qx,
                                             const blst_fp *qy) {
    blst_fp_sub(numerator, qy, &p->y);
    blst_fp_sub(denominator, qx, &p->x);
}

// lambda = 3 x^2 / 2 y for 2 p.
inline void qmtoken_affine_doubling_fraction(blst_fp *numerator, blst_fp *denominator,
                                             const blst_p1_affine *p) {
    blst_fp_sqr(numerator, &p->x);
    blst_fp_mul_by_3(numerator, numerator);
    blst_fp_add(denominator, &p->y, &p->y);
}

// The values qmtoken_affine_finish works through, in the caller's memory so
// that a caller whose points depend on a secret can wipe them.
struct qmtoken_affine_temporaries {
    blst_fp slope, x, t;
};

// out = p + q, or 2 p when qx is p's x, from the slope's numerator and the
// inverse of its denominator. out may be p, and qx may point into p.
inline void qmtoken_affine_finish(blst_p1_affine *out, const blst_p1_affine *p, const blst_fp *qx,
                                  const blst_fp *numerator, const blst_fp *inverse,
                                  qmtoken_affine_temporaries *temporaries) {
    blst_fp *slope = &temporaries->slope, *x = &temporaries->x, *t = &temporaries->t;
    blst_fp_mul(slope, numerator, inverse);
    blst_fp_sqr(x, slope);
    blst_fp_sub(x, x, &p->x);
    blst_fp_sub(x, x, qx);
    blst_fp_sub(t, &p->x, x);
    blst_fp_mul(t, t, slope);
    blst_fp_sub(&out->y, t, &p->y);
    out->x = *x;
}

// out[i] = in[i] in affine form, all zero for the point at infinity (as blst
// writes it), with one inversion per 64 points. blst_p1s_to_affine alone
// would spoil every point of a call that holds one at infinity.
void qmtoken_p1s_to_affine(blst_p1_affine out[], const blst_p1 in[], size_t count);

// Points per call of the batched subgroup check; from QMTOKEN_G1_CHECK_MIN
// points on, its shared inversions make it cheaper than blst's check.
inline constexpr size_t QMTOKEN_G1_CHECK_MAX = 256;
inline constexpr size_t QMTOKEN_G1_CHECK_MIN = 64;

// The caller's workspace of qmtoken_in_g1_batch (about 90 KiB).
struct qmtoken_g1_check_work {
    blst_p1_affine first[QMTOKEN_G1_CHECK_MAX];  // |z| P
    blst_p1_affine second[QMTOKEN_G1_CHECK_MAX]; // z^2 P
    blst_fp numerators[QMTOKEN_G1_CHECK_MAX];
    blst_fp denominators[QMTOKEN_G1_CHECK_MAX];
    blst_fp inverses[QMTOKEN_G1_CHECK_MAX];
    bool exceptional[QMTOKEN_G1_CHECK_MAX]; // checked by blst instead
};

// results[i] = blst_p1_affine_in_g1(&points[i]) for count points of the
// curve (the point at infinity all zero), the same check in affine
// coordinates with the inversions of each step shared by up to
// QMTOKEN_G1_CHECK_MAX points. Not constant-time: for public points only.
// A call of QMTOKEN_G1_CHECK_MIN to QMTOKEN_G1_CHECK_MAX points leaves
// work->first[i] = |z| points[i] for every point found in G1 and not at
// infinity (the chain of such a point meets no exceptional case).
void qmtoken_in_g1_batch(int results[], const blst_p1_affine points[], size_t count,
                         qmtoken_g1_check_work *work);

// out[i] = |z| points[i] for count points of G1 not at infinity, the
// subgroup check's first multiplication alone, with the inversions of each
// step shared by up to QMTOKEN_G1_CHECK_MAX points. Not constant-time: for
// public points only.
void qmtoken_times_abs_z(blst_p1_affine out[], const blst_p1_affine points[], size_t count,
                         qmtoken_g1_check_work *work);

// beta^2 for blst's cube root of unity beta, in blst's form: the x of
// sigma^2(x, y) = (beta^2 x, y) in the subgroup check.
const blst_fp *qmtoken_beta_squared();

// sigma(x, y) = (beta x, y), beta blst's cube root of unity mod p (the one
// of blst_p1_affine_in_g1), is an endomorphism of the whole curve E(Fp); on
// G1 it is the multiplication by lambda = z^2 - 1 (mod r). Outside G1 it is
// no multiplication by lambda in general (tests show a point of order 3 and
// G1 plus one where it is not), but like any endomorphism it commutes with
// every multiplication: h_eff sigma(Q) = sigma(h_eff Q) = lambda h_eff Q for
// every Q of E(Fp), as h_eff Q lies in G1.
//
// out[i] = sigma(in[i]); the point at infinity (all zero) stays all zero.
// out may be in.
void qmtoken_sigma(blst_p1_affine out[], const blst_p1_affine in[], size_t count);

// Bytes of each half of a scalar split as c = a + lambda b.
inline constexpr size_t QMTOKEN_SPLIT_HALF_BYTES = 8;

// out = a P + b sigma(P) for a point P of E(Fp) of any order (all zero for
// infinity), sigma_p = sigma(P), and little-endian a and b of bits bits
// each, both walked at once. For P in G1 that is (a + lambda b) P; it is not
// blst_p1_mult of a + lambda b, whose GLV path for scalars of 176 bits and
// more assumes a point of G1.
void qmtoken_mult_split(blst_p1 *out, const blst_p1_affine *p, const blst_p1_affine *sigma_p,
                        const uint8_t *a, const uint8_t *b, size_t bits);

// out = sum over k < count of a_k P_k + b_k sigma(P_k), given interleaved:
// points[2k] = P_k, points[2k+1] = sigma(P_k), scalars[2k] = a_k and
// scalars[2k+1] = b_k, each little-endian of bits bits, for points of E(Fp)
// of any order (all zero for infinity): one multi-scalar multiplication of
// the 2 count points, Pippenger's with its buckets in affine form and the
// additions into them sharing inversions (from 32 pairs on; blst's below),
// whose workspace takes qmtoken_mult_split_many_scratch_sizeof(count) bytes
// of scratch (aligned for 64-bit limbs); count 1 is qmtoken_mult_split.
size_t qmtoken_mult_split_many_scratch_sizeof(size_t count);
void qmtoken_mult_split_many(blst_p1 *out, const blst_p1_affine *const points[],
                             const uint8_t *const scalars[], size_t count, size_t bits,
                             void *scratch);

// out_a and out_b = qmtoken_mult_split_many of points_a and of points_b under
// the same scalars, both at once: the same buckets' lists, and the additions
// of both in the same batches. The same scratch as qmtoken_mult_split_many.
void qmtoken_mult_split_many_2(blst_p1 *out_a, blst_p1 *out_b,
                               const blst_p1_affine *const points_a[],
                               const blst_p1_affine *const points_b[],
                               const uint8_t *const scalars[], size_t count, size_t bits,
                               void *scratch);

// out = h_eff * in, h_eff = 0xd201000000010001. out may be in.
void qmtoken_clear_cofactor(blst_p1 *out, const blst_p1 *in);

// The product of blst_miller_loop_lines(lines_a, p_a) and
// blst_miller_loop_lines(lines_b, p_b), in one loop that squares once per
// step for both pairs. A point at infinity contributes one; both at infinity
// give one.
void qmtoken_miller_loop_lines_2(blst_fp12 *out, const blst_fp6 lines_a[QMTOKEN_LINE_COUNT],
                                 const blst_p1_affine *p_a,
                                 const blst_fp6 lines_b[QMTOKEN_LINE_COUNT],
                                 const blst_p1_affine *p_b);

// out[i] = compressed secret * points[i], byte for byte what
// blst_sign_pk_in_g2 and blst_p1_compress give, for count points of G1 (a
// point at infinity gives 0xc0 and zeros). A key in 1..r-1 takes blst's
// constant-time multiplication and one inversion per QMTOKEN_SIGN_CHUNK
// points; any other key takes blst_sign_pk_in_g2 point by point.
void qmtoken_sign_points(uint8_t out[][48], const blst_p1 *points, size_t count,
                         const blst_scalar *secret);
