// Eight field elements at once, by AVX-512 IFMA, for the public work of
// checking tokens: the square roots of the hash and of decompression, and
// the subgroup check. Private to the scheme; never given a secret.
//
// The qmtoken_ functions without fp8 in their name choose once per process
// (CPUID, and QMTOKEN_SIMD=off forcing the scalar path) and take any count:
// full groups of eight go through the vector kernels, the rest and every
// lane that meets an exceptional case through blst, with exactly blst's
// results either way. The qmtoken_fp8_ kernels may run only where
// qmtoken_cpu_has_ifma() (the batches call them only where
// qmtoken_simd_enabled()); they live in a file of their own, the only one
// compiled for AVX-512.
#pragma once

#include "qmtoken_curve.h"

#include <blst.h>
#include <cstddef>
#include <cstdint>

// Lanes of a vector: field elements per kernel call.
inline constexpr size_t QMTOKEN_FP8_LANES = 8;

// Whether the vector kernels run: the CPU and its operating system support
// AVX-512F and AVX-512 IFMA, and QMTOKEN_SIMD is not "off". Decided at the
// first call, once per process.
bool qmtoken_simd_enabled();

// Whether the CPU and its operating system support the kernels, whatever
// QMTOKEN_SIMD says (for the tests of the kernels themselves).
bool qmtoken_cpu_has_ifma();

// out[i] = blst_fp_sqrt's root of in[i] (in^((p+1)/4), also for a non-square),
// is_root[i] = what blst_fp_sqrt returns.
void qmtoken_sqrt_batch(blst_fp out[], bool is_root[], const blst_fp in[], size_t count);

// results[i] = blst_p1_uncompress(&out[i], in[i]), and out[i] as blst leaves
// it wherever the result is BLST_SUCCESS.
void qmtoken_p1_uncompress_batch(blst_p1_affine out[], BLST_ERROR results[],
                                 const uint8_t *const in[], size_t count);

// qmtoken_in_g1_batch's results, the groups of eight by the vector kernel.
void qmtoken_in_g1_batch_simd(int results[], const blst_p1_affine points[], size_t count,
                              qmtoken_g1_check_work *work);

// The kernels. An element of a vector is held in 8 limbs of 52 bits in
// Montgomery form with R = 2^416, its value kept in [0, 2p); limbs[j][lane]
// holds limb j of that lane. Exposed for the unit tests, which reach every
// value of that range, also those above p.
struct qmtoken_fp8 {
    alignas(64) uint64_t limbs[8][QMTOKEN_FP8_LANES];
};

// a * b / R, a + b, a - b (mod p), in [0, 2p), for inputs in [0, 2p).
void qmtoken_fp8_mul(qmtoken_fp8 *out, const qmtoken_fp8 *a, const qmtoken_fp8 *b);
void qmtoken_fp8_sqr(qmtoken_fp8 *out, const qmtoken_fp8 *a);
void qmtoken_fp8_add(qmtoken_fp8 *out, const qmtoken_fp8 *a, const qmtoken_fp8 *b);
void qmtoken_fp8_sub(qmtoken_fp8 *out, const qmtoken_fp8 *a, const qmtoken_fp8 *b);
// From and to blst's form (Montgomery with R = 2^384, reduced).
void qmtoken_fp8_from_blst(qmtoken_fp8 *out, const blst_fp in[QMTOKEN_FP8_LANES]);
void qmtoken_fp8_to_blst(blst_fp out[QMTOKEN_FP8_LANES], const qmtoken_fp8 *in);

// qmtoken_sqrt_batch for exactly eight elements.
void qmtoken_fp8_sqrt(blst_fp out[QMTOKEN_FP8_LANES], bool is_root[QMTOKEN_FP8_LANES],
                      const blst_fp in[QMTOKEN_FP8_LANES]);

// For eight points of the curve, none at infinity: 1 when the point lies in
// G1, 0 when not, -1 when its multiplications met a case the formulas leave
// out (blst decides those). beta_squared: qmtoken_beta_squared().
void qmtoken_fp8_in_g1(int results[QMTOKEN_FP8_LANES],
                       const blst_p1_affine points[QMTOKEN_FP8_LANES], const blst_fp *beta_squared);
