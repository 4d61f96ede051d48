// The key split, the recoding and the exceptional-case check run once per
// key; the multiplication runs all points of a chunk in lockstep, so every
// step is one pass of the same field operations over every point, with the
// step's denominators inverted together (Montgomery's trick). blst's field
// operations are constant-time (blst_fp_inverse's self-check branches the
// same way for every nonzero value); the code here adds no branch or memory
// index of its own on the key: digits select table entries by masks, and
// signs by blst_fp_cneg.
#include "qmtoken_fixed_key.h"

#include "qmtoken.h"

#include <cstring>

// 1 or 2 builds a variant that leaks the key, for the constant-time test to
// catch; never set in the library.
#ifndef QMTOKEN_FIXED_KEY_TEST_LEAK
#define QMTOKEN_FIXED_KEY_TEST_LEAK 0
#endif

namespace {

// lambda = z^2 - 1 for z = -0xd201000000010000: r = lambda^2 + lambda + 1,
// and sigma(x, y) = (beta x, y) is lambda P on G1.
constexpr uint64_t LAMBDA[2] = {0x00000000ffffffff, 0xac45a4010001a402};
constexpr uint64_t Z_SQUARED[2] = {0x0000000100000000, 0xac45a4010001a402}; // lambda + 1
constexpr uint64_t ABS_Z[2] = {qmtoken_abs_z_of_chain(), 0};
static_assert((static_cast<unsigned __int128>(ABS_Z[0]) * ABS_Z[0] ==
               ((static_cast<unsigned __int128>(Z_SQUARED[1]) << 64) | Z_SQUARED[0])));

// blst's beta (e1.c) in its Montgomery form: a cube root of unity mod p.
constexpr blst_fp BETA = {{0xcd03c9e48671f071, 0x5dab22461fcda5d2, 0x587042afd3851b95,
                           0x8eb60ebe01bacb9e, 0x03f97d6e83d050d2, 0x18f0206554638741}};

// A signed integer of 192 bits in two's complement, little-endian limbs:
// the halves of the key are below 2^129 in magnitude, its parts below 2^65.
struct wide {
    uint64_t l[3];
};

// a + b mod 2^192, the carries taken from 128-bit sums, no comparisons.
wide wide_add(const wide &a, const wide &b) {
    wide out;
    unsigned __int128 t = 0;
    for (size_t i = 0; i < 3; ++i) {
        t += static_cast<unsigned __int128>(a.l[i]) + b.l[i];
        out.l[i] = static_cast<uint64_t>(t);
        t >>= 64;
    }
    return out;
}

wide wide_negate(const wide &a) {
    return wide_add({{~a.l[0], ~a.l[1], ~a.l[2]}}, {{1, 0, 0}});
}

// mask & a, mask all ones or all zeros.
wide wide_masked(const wide &a, uint64_t mask) {
    return {{a.l[0] & mask, a.l[1] & mask, a.l[2] & mask}};
}

// *a = |*a|, and 1 when it was negative, by a mask.
uint64_t wide_make_positive(wide *a) {
    const uint64_t negative = a->l[2] >> 63, mask = 0 - negative;
    wide negated = wide_negate(*a);
    for (size_t j = 0; j < 3; ++j)
        a->l[j] = (negated.l[j] & mask) | (a->l[j] & ~mask);
    explicit_bzero(&negated, sizeof negated);
    return negative;
}

// Four bits of a (at most 192) from bit position at on; at is public.
unsigned bits_at(const wide &a, size_t at) {
    const size_t limb = at / 64, shift = at % 64;
    uint64_t v = a.l[limb] >> shift;
    if (shift > 60 && limb + 1 < 3)
        v |= a.l[limb + 1] << (64 - shift);
    return static_cast<unsigned>(v & 15);
}

// q = floor(k / divisor) and rest = k mod divisor for k < 2^256 and a
// divisor below 2^128 whose quotient stays below 2^192 (lambda's of a key,
// |z|'s of a half), bit by bit from the top, the subtraction of each step
// kept or dropped by a mask.
void divide(wide *q, wide *rest, const uint64_t k[4], const uint64_t divisor[2]) {
    uint64_t r0 = 0, r1 = 0, q_limbs[4] = {0, 0, 0, 0};
    for (size_t i = 256; i-- > 0;) {
        const uint64_t bit = (k[i / 64] >> (i % 64)) & 1;
        // r < divisor < 2^128, so 2 r + bit has 129 bits: r2 r1 r0.
        const uint64_t r2 = r1 >> 63;
        r1 = (r1 << 1) | (r0 >> 63);
        r0 = (r0 << 1) | bit;
        unsigned __int128 t = static_cast<unsigned __int128>(r0) - divisor[0];
        const uint64_t d0 = static_cast<uint64_t>(t);
        uint64_t borrow = static_cast<uint64_t>(t >> 64) & 1;
        t = static_cast<unsigned __int128>(r1) - divisor[1] - borrow;
        const uint64_t d1 = static_cast<uint64_t>(t);
        borrow = static_cast<uint64_t>(t >> 64) & 1;
        t = static_cast<unsigned __int128>(r2) - borrow;
        borrow = static_cast<uint64_t>(t >> 64) & 1; // 1: 2 r + bit < divisor
        const uint64_t keep = borrow - 1;            // all ones: subtract the divisor
        r0 = (d0 & keep) | (r0 & ~keep);
        r1 = (d1 & keep) | (r1 & ~keep);
        q_limbs[i / 64] |= (1 - borrow) << (i % 64);
    }
    // k < 2^256 gives q < 2^256 / lambda < 2^129 for a key, and a half
    // below 2^129 gives q < 2^129 / |z| < 2^66: the top limb is empty.
    *q = {{q_limbs[0], q_limbs[1], q_limbs[2]}};
    *rest = {{r0, r1, 0}};
    explicit_bzero(q_limbs, sizeof q_limbs);
    explicit_bzero(&r0, sizeof r0);
    explicit_bzero(&r1, sizeof r1);
}

uint64_t fr_is_zero(const blst_fr &a) {
    uint64_t bits = 0;
    for (limb_t limb : a.l)
        bits |= limb;
    return ((bits | (0 - bits)) >> 63) ^ 1;
}

uint64_t fr_is_equal(const blst_fr &a, const blst_fr &b) {
    blst_fr d;
    blst_fr_sub(&d, &a, &b);
    return fr_is_zero(d);
}

// The value of a digit of a part as an element of Fr, d times the part's
// multiple of P (1, |z|, lambda or lambda |z|): entry e stands for d = 2 e + 1,
// negated when negative is 1.
void digit_value(blst_fr *out, unsigned entry, unsigned negative, const blst_fr &multiple) {
    uint64_t magnitude[4] = {2 * static_cast<uint64_t>(entry) + 1, 0, 0, 0};
    blst_fr_from_uint64(out, magnitude);
    explicit_bzero(magnitude, sizeof magnitude);
    blst_fr_mul(out, out, &multiple);
    blst_fr_cneg(out, out, negative != 0);
}

// acc += addend of the multiplication, replayed on the multiples of P that
// the points are: 1 when the affine addition could meet a case its formula
// leaves out, acc at infinity (0), acc = addend (a doubling) or
// acc = -addend (a sum at infinity).
uint64_t replay_addition(blst_fr *acc, const blst_fr &addend) {
    blst_fr sum, difference;
    blst_fr_add(&sum, acc, &addend);
    blst_fr_sub(&difference, acc, &addend);
    const uint64_t exceptional = fr_is_zero(*acc) | fr_is_zero(difference) | fr_is_zero(sum);
    *acc = sum;
    explicit_bzero(&sum, sizeof sum);
    explicit_bzero(&difference, sizeof difference);
    return exceptional;
}

// acc[i] = 2 acc[i] for every point.
void double_all(qmtoken_fixed_key_work *w, size_t count) {
    for (size_t i = 0; i < count; ++i)
        qmtoken_affine_doubling_fraction(&w->numerators[i], &w->denominators[i], &w->acc[i]);
    qmtoken_fp_invert_all(w->inverses, w->denominators, count);
    for (size_t i = 0; i < count; ++i)
        qmtoken_affine_finish(&w->acc[i], &w->acc[i], &w->acc[i].x, &w->numerators[i],
                              &w->inverses[i], &w->temporaries);
}

// table[i][base][entry] = table[i][base][entry - 1] + acc[i] for every point.
void extend_tables(qmtoken_fixed_key_work *w, size_t count, size_t base, size_t entry) {
    for (size_t i = 0; i < count; ++i)
        qmtoken_affine_addition_fraction(&w->numerators[i], &w->denominators[i],
                                         &w->table[i][base][entry - 1], &w->acc[i].x, &w->acc[i].y);
    qmtoken_fp_invert_all(w->inverses, w->denominators, count);
    for (size_t i = 0; i < count; ++i)
        qmtoken_affine_finish(&w->table[i][base][entry], &w->table[i][base][entry - 1],
                              &w->acc[i].x, &w->numerators[i], &w->inverses[i], &w->temporaries);
}

// table[i][base] = B, 3 B, .. 15 B for B = bases[i], by 2 B in acc.
void fill_tables(qmtoken_fixed_key_work *w, size_t count, size_t base,
                 const blst_p1_affine bases[]) {
    for (size_t i = 0; i < count; ++i) {
        w->table[i][base][0] = bases[i];
        w->acc[i] = bases[i];
    }
    double_all(w, count);
    for (size_t entry = 1; entry < 8; ++entry)
        extend_tables(w, count, base, entry);
}

// All ones when a == b, else zero, for values below 8.
limb_t equal_mask(unsigned a, unsigned b) {
    return static_cast<limb_t>(0) - ((static_cast<limb_t>(a ^ b) - 1) >> (8 * sizeof(limb_t) - 1));
}

// The table entry of a digit: every entry read, the wanted one kept by a mask.
void lookup(blst_p1_affine *out, const blst_p1_affine table[8], unsigned entry) {
#if QMTOKEN_FIXED_KEY_TEST_LEAK == 1
    // A test-only variant that the constant-time test must catch: the entry
    // read by its index.
    *out = table[entry];
    return;
#endif
    memset(out, 0, sizeof *out);
    for (unsigned e = 0; e < 8; ++e) {
        const limb_t mask = equal_mask(e, entry);
        for (size_t j = 0; j < 6; ++j) {
            out->x.l[j] |= table[e].x.l[j] & mask;
            out->y.l[j] |= table[e].y.l[j] & mask;
        }
    }
}

// The table of a part (P's for the parts of P and sigma(P), Q's for the
// others), and whether the part multiplies an image under sigma.
size_t part_table(size_t part) {
    return part % 2;
}
bool part_under_sigma(size_t part) {
    return part >= 2;
}

// The addend of a digit of a part: its entry of the part's table, under
// sigma (beta x, y) for the parts of sigma(P) and sigma(Q), negated when
// negative is 1.
void digit_point(blst_p1_affine *addend, const blst_p1_affine tables[2][8], size_t part,
                 unsigned entry, unsigned negative) {
    lookup(addend, tables[part_table(part)], entry);
    if (part_under_sigma(part)) // public: which part
        blst_fp_mul(&addend->x, &addend->x, &BETA);
#if QMTOKEN_FIXED_KEY_TEST_LEAK == 2
    // A test-only variant that the constant-time test must catch: a
    // branch on the digit's sign.
    if (negative != 0)
        blst_fp_cneg(&addend->y, &addend->y, true);
#else
    blst_fp_cneg(&addend->y, &addend->y, negative != 0);
#endif
}

// acc[i] += the digit of entry and sign negative of part times its point of
// P[i]. The addends (which tell the digit) stay in the workspace, to be
// wiped with it.
void add_digit(qmtoken_fixed_key_work *w, size_t count, size_t part, unsigned entry,
               unsigned negative) {
    for (size_t i = 0; i < count; ++i) {
        blst_p1_affine *addend = &w->addends[i];
        digit_point(addend, w->table[i], part, entry, negative);
        qmtoken_affine_addition_fraction(&w->numerators[i], &w->denominators[i], &w->acc[i],
                                         &addend->x, &addend->y);
    }
    qmtoken_fp_invert_all(w->inverses, w->denominators, count);
    for (size_t i = 0; i < count; ++i)
        qmtoken_affine_finish(&w->acc[i], &w->acc[i], &w->addends[i].x, &w->numerators[i],
                              &w->inverses[i], &w->temporaries);
}

// blst_p1_affine_compress's bytes for a point not at infinity, without its
// branch on the point: x big-endian, 0x80 for the compressed form, 0x20 when
// y is the larger of y and -y (2 y mod p is then 2 y - p, odd).
void compress(uint8_t out[48], const blst_p1_affine &p) {
    blst_bendian_from_fp(out, &p.x);
    blst_fp twice;
    blst_fp_add(&twice, &p.y, &p.y);
    uint64_t limbs[6];
    blst_uint64_from_fp(limbs, &twice);
    out[0] |= static_cast<uint8_t>(0x80 | ((limbs[0] & 1) << 5));
}

// Signs the decoded points of G1 not at infinity: the fixed-key way for
// enough of them, with their |z| P from the subgroup check when it computed
// them (checked_times_abs_z), blst's for a few.
void sign_finite(qmtoken_fixed_key_requests_work *w, size_t count, bool checked_times_abs_z,
                 const qmtoken_fixed_key *key, const blst_scalar *secret) {
    if (count >= QMTOKEN_FIXED_KEY_MIN) {
        if (!checked_times_abs_z)
            qmtoken_times_abs_z(w->finite_times_abs_z, w->finite, count, &w->check);
        qmtoken_fixed_key_sign(w->signatures, w->finite, w->finite_times_abs_z, count, key,
                               &w->sign);
        return;
    }
    for (size_t j = 0; j < count; ++j)
        blst_p1_from_affine(&w->jacobian[j], &w->finite[j]);
    qmtoken_sign_points(w->signatures, w->jacobian, count, secret);
}

// A half h (odd, 0 < h <= 2 lambda + 2) as a + b |z| with both parts odd:
// a is odd as h is and |z| even; an even b becomes b - 1, and a then
// a + |z|. So 0 < a < 2 |z| < 2^65 and -1 <= b < (2 lambda + 2) / |z| < 2^65;
// b's sign is returned apart (1 for b = -1) and b made positive.
uint64_t split_half(wide *a, wide *b, const wide &half) {
    uint64_t limbs[4] = {half.l[0], half.l[1], half.l[2], 0};
    divide(b, a, limbs, ABS_Z);
    const uint64_t even = (b->l[0] & 1) ^ 1;
    *a = wide_add(*a, wide_masked({{ABS_Z[0], ABS_Z[1], 0}}, 0 - even));
    *b = wide_add(*b, {{0 - even, 0 - even, 0 - even}});
    explicit_bzero(limbs, sizeof limbs);
    return wide_make_positive(b);
}

} // namespace

int qmtoken_fixed_key_load(qmtoken_fixed_key *key, const blst_scalar *secret) {
    uint64_t k[4];
    blst_uint64_from_scalar(k, secret);
    wide q, k1;
    divide(&q, &k1, k, LAMBDA);

    // k = q lambda + k1. Both halves odd: with e = 1 when q is even and
    // s = (q + k1) mod 2, q' lambda + k1' = k + s r for q' = q - e + s z^2
    // and k1' = k1 + e lambda + s (r = lambda z^2 + 1), both odd as
    // z^2 = lambda + 1 is even and lambda odd. For k < r = lambda^2 +
    // lambda + 1 (the only keys found fit), q <= lambda + 1, so
    // 0 < k1' <= 2 lambda and -1 <= q' <= 2 lambda + 2; the sign of q' is
    // kept apart.
    const uint64_t e = (q.l[0] & 1) ^ 1, s = (q.l[0] ^ k1.l[0]) & 1;
    const wide lambda = {{LAMBDA[0], LAMBDA[1], 0}}, z_squared = {{Z_SQUARED[0], Z_SQUARED[1], 0}};
    const wide minus_e = {{0 - e, 0 - e, 0 - e}};
    wide halves[2];
    halves[0] = wide_add(wide_add(k1, wide_masked(lambda, 0 - e)), {{s, 0, 0}});
    halves[1] = wide_add(wide_add(q, minus_e), wide_masked(z_squared, 0 - s));
    const uint64_t second_negative = wide_make_positive(&halves[1]);

    // Each half h = a + b |z|, so that h P = a P + b Q and
    // h sigma(P) = a sigma(P) + b sigma(Q): the parts of P, Q, sigma(P) and
    // sigma(Q), odd, below 2^65 in magnitude, with their signs.
    wide parts[QMTOKEN_FIXED_KEY_PARTS];
    uint64_t part_negative[QMTOKEN_FIXED_KEY_PARTS];
    for (size_t h = 0; h < 2; ++h) {
        const uint64_t half_negative = h == 1 ? second_negative : 0;
        const uint64_t b_negative = split_half(&parts[2 * h], &parts[2 * h + 1], halves[h]);
        part_negative[2 * h] = half_negative;
        part_negative[2 * h + 1] = half_negative ^ b_negative;
    }
    for (size_t j = 1; j < QMTOKEN_FIXED_KEY_PARTS; ++j)
        key->later_part_negative[j - 1] = static_cast<uint8_t>(part_negative[j]);

    // Signed odd digits: for an odd n < 2^65, the digit of window i is
    // 2 b - 15 for the 4 bits b of n at 4 i + 1, and the top digit (of
    // n >> 64) is 1. b >= 8 gives 2 (b - 8) + 1, entry b - 8; b < 8 gives
    // -(2 (7 - b) + 1), entry 7 - b. A negative part negates every digit.
    for (size_t j = 0; j < QMTOKEN_FIXED_KEY_PARTS; ++j) {
        for (size_t i = 0; i < QMTOKEN_FIXED_KEY_WINDOWS; ++i) {
            const unsigned b = bits_at(parts[j], 4 * i + 1);
            const unsigned negative = ((b >> 3) & 1) ^ 1;
            key->entry[j][i] = static_cast<uint8_t>((b & 7) ^ ((0u - negative) & 7));
            key->negative[j][i] = static_cast<uint8_t>(negative ^ part_negative[j]);
        }
    }

    // The run replayed on the multiple of P each point stands for, from
    // acc = P (the top digit of P's part). The tables' own steps (2 B, then
    // 3 B .. 15 B) never meet a case: r is far above 15.
    blst_fr multiples[QMTOKEN_FIXED_KEY_PARTS], acc, addend;
    const uint64_t abs_z_limbs[4] = {ABS_Z[0], 0, 0, 0};
    const uint64_t lambda_limbs[4] = {LAMBDA[0], LAMBDA[1], 0, 0}, one[4] = {1, 0, 0, 0};
    blst_fr_from_uint64(&multiples[0], one);
    blst_fr_from_uint64(&multiples[1], abs_z_limbs);
    blst_fr_from_uint64(&multiples[2], lambda_limbs);
    blst_fr_mul(&multiples[3], &multiples[2], &multiples[1]);
    acc = multiples[0];
    uint64_t exceptional = 0;
    for (size_t j = 1; j < QMTOKEN_FIXED_KEY_PARTS; ++j) {
        digit_value(&addend, 0, key->later_part_negative[j - 1], multiples[j]);
        exceptional |= replay_addition(&acc, addend);
    }
    for (size_t i = QMTOKEN_FIXED_KEY_WINDOWS; i-- > 0;) {
        for (size_t d = 0; d < 4; ++d) {
            exceptional |= fr_is_zero(acc); // 2 O; y = 0 has no point of odd order
            blst_fr_add(&acc, &acc, &acc);
        }
        for (size_t j = 0; j < QMTOKEN_FIXED_KEY_PARTS; ++j) {
            digit_value(&addend, key->entry[j][i], key->negative[j][i], multiples[j]);
            exceptional |= replay_addition(&acc, addend);
        }
    }
    // The replay must end on k itself; anything else would be a fault of the
    // split, refused rather than signed with.
    blst_fr whole;
    blst_fr_from_scalar(&whole, secret);
    const uint64_t fit =
        static_cast<uint64_t>(blst_sk_check(secret)) & fr_is_equal(acc, whole) & (exceptional ^ 1);

    explicit_bzero(k, sizeof k);
    explicit_bzero(&q, sizeof q);
    explicit_bzero(&k1, sizeof k1);
    explicit_bzero(halves, sizeof halves);
    explicit_bzero(parts, sizeof parts);
    explicit_bzero(part_negative, sizeof part_negative);
    explicit_bzero(&acc, sizeof acc);
    explicit_bzero(&addend, sizeof addend);
    explicit_bzero(&whole, sizeof whole);
    return static_cast<int>(fit);
}

void qmtoken_fixed_key_wipe(qmtoken_fixed_key *key) {
    explicit_bzero(key, sizeof *key);
}

void qmtoken_fixed_key_wipe_work(qmtoken_fixed_key_work *work) {
    explicit_bzero(&work->temporaries, sizeof work->temporaries);
    explicit_bzero(work->acc, sizeof work->acc);
    explicit_bzero(work->addends, sizeof work->addends);
    explicit_bzero(work->numerators, sizeof work->numerators);
    explicit_bzero(work->denominators, sizeof work->denominators);
    explicit_bzero(work->inverses, sizeof work->inverses);
}

void qmtoken_fixed_key_sign(uint8_t out[][48], const blst_p1_affine points[],
                            const blst_p1_affine times_abs_z[], size_t count,
                            const qmtoken_fixed_key *key, qmtoken_fixed_key_work *w) {
    if (count == 0)
        return;
    fill_tables(w, count, 0, points);
    fill_tables(w, count, 1, times_abs_z);

    // acc = P +-Q +-sigma(P) +-sigma(Q): every top digit is 1.
    for (size_t i = 0; i < count; ++i)
        w->acc[i] = points[i];
    for (size_t j = 1; j < QMTOKEN_FIXED_KEY_PARTS; ++j)
        add_digit(w, count, j, 0, key->later_part_negative[j - 1]);
    for (size_t i = QMTOKEN_FIXED_KEY_WINDOWS; i-- > 0;) {
        for (size_t d = 0; d < 4; ++d)
            double_all(w, count);
        for (size_t j = 0; j < QMTOKEN_FIXED_KEY_PARTS; ++j)
            add_digit(w, count, j, key->entry[j][i], key->negative[j][i]);
    }
    for (size_t i = 0; i < count; ++i)
        compress(out[i], w->acc[i]);
}

bool qmtoken_fixed_key_sign_requests(const uint8_t (*requests)[48], size_t count,
                                     uint8_t (*signatures)[48], qmtoken_result results[],
                                     const qmtoken_fixed_key *key, const blst_scalar *secret,
                                     qmtoken_fixed_key_requests_work *w) {
    if (count < QMTOKEN_FIXED_KEY_MIN)
        return false;

    // Chunks of equal size, so that no short tail goes blst's way.
    const size_t chunks = (count + QMTOKEN_FIXED_KEY_CHUNK - 1) / QMTOKEN_FIXED_KEY_CHUNK;
    const size_t per_chunk = (count + chunks - 1) / chunks;
    static_assert(QMTOKEN_FIXED_KEY_CHUNK <= QMTOKEN_G1_CHECK_MAX);
    for (size_t done = 0; done < count;) {
        size_t n = 0;
        for (; done < count && n < per_chunk; ++done) {
            results[done] = QMTOKEN_INVALID;
            if (blst_p1_uncompress(&w->decoded[n], requests[done]) == BLST_SUCCESS)
                w->decoded_places[n++] = done;
        }
        qmtoken_in_g1_batch(w->in_g1, w->decoded, n, &w->check);
        const bool checked_times_abs_z = n >= QMTOKEN_G1_CHECK_MIN;
        // The point at infinity (all zero as decoded) is signed as itself.
        size_t m = 0;
        for (size_t j = 0; j < n; ++j) {
            const size_t place = w->decoded_places[j];
            if (!w->in_g1[j])
                continue;
            results[place] = QMTOKEN_SUCCESS;
            if (blst_p1_affine_is_inf(&w->decoded[j])) {
                memset(signatures[place], 0, 48);
                signatures[place][0] = 0xc0;
                continue;
            }
            w->finite[m] = w->decoded[j];
            if (checked_times_abs_z)
                w->finite_times_abs_z[m] = w->check.first[j];
            w->finite_places[m++] = place;
        }
        sign_finite(w, m, checked_times_abs_z, key, secret);
        for (size_t j = 0; j < m; ++j)
            memcpy(signatures[w->finite_places[j]], w->signatures[j], 48);
    }
    return true;
}
