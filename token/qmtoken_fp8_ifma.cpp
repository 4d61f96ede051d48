// The vector kernels of qmtoken_fp8.h, the only code compiled for AVX-512
// (F and IFMA): nothing here may run where qmtoken_cpu_has_ifma() is false.
//
// Every lane runs the same sequence of operations, whatever its values.
// A multiplication is Montgomery's in radix 2^52 (mul operand by operand,
// sqr product first): with a, b < 2p and 4p < R = 2^416,
// (a b + m p) / R < 2p, so no final subtraction is needed and values stay in
// [0, 2p).
#include "qmtoken_fp8.h"

#include <array>
#include <immintrin.h>
#include <string.h>

namespace {

using u384 = std::array<uint64_t, 6>;
using u416 = std::array<uint64_t, 8>;

constexpr uint64_t LIMB_MASK = (uint64_t{1} << 52) - 1;

// The modulus, as blst's 64-bit limbs (least significant first).
constexpr u384 P64 = {0xb9feffffffffaaab, 0x1eabfffeb153ffff, 0x6730d2a0f6b0f624,
                      0x64774b84f38512bf, 0x4b1ba7b6434bacd7, 0x1a0111ea397fe69a};

constexpr bool at_least(const u384 &a, const u384 &b) {
    for (size_t i = 6; i-- > 0;)
        if (a[i] != b[i])
            return a[i] > b[i];
    return true;
}

constexpr u384 minus(const u384 &a, const u384 &b) {
    u384 out{};
    uint64_t borrow = 0;
    for (size_t i = 0; i < 6; ++i) {
        const uint64_t d = a[i] - b[i];
        out[i] = d - borrow;
        borrow = (a[i] < b[i]) | (d < borrow);
    }
    return out;
}

// 2^bits mod p.
constexpr u384 power_of_two_mod_p(int bits) {
    u384 a{1};
    for (int k = 0; k < bits; ++k) {
        const uint64_t top = a[5] >> 63;
        for (size_t i = 6; i-- > 1;)
            a[i] = a[i] << 1 | a[i - 1] >> 63;
        a[0] <<= 1;
        if (top != 0 || at_least(a, P64))
            a = minus(a, P64);
    }
    return a;
}

constexpr u416 radix_52(const u384 &a) {
    u416 out{};
    for (size_t j = 0; j < 8; ++j) {
        const size_t bit = 52 * j, word = bit / 64, shift = bit % 64;
        uint64_t v = word < 6 ? a[word] >> shift : 0;
        if (shift > 12 && word + 1 < 6)
            v |= a[word + 1] << (64 - shift);
        out[j] = v & LIMB_MASK;
    }
    return out;
}

constexpr u384 twice(const u384 &a) {
    u384 out{};
    for (size_t i = 6; i-- > 1;)
        out[i] = a[i] << 1 | a[i - 1] >> 63;
    out[0] = a[0] << 1;
    return out;
}

// -1 / p mod 2^52, by Newton's iteration (each step doubles the correct bits).
constexpr uint64_t minus_inverse_of_p() {
    uint64_t inverse = 1;
    for (int i = 0; i < 6; ++i)
        inverse *= 2 - P64[0] * inverse;
    return (0 - inverse) & LIMB_MASK;
}

constexpr u416 P52 = radix_52(P64);
constexpr u416 TWO_P52 = radix_52(twice(P64));
constexpr uint64_t N0 = minus_inverse_of_p();
static_assert((N0 * P52[0] & LIMB_MASK) == LIMB_MASK, "N0 p = -1 mod 2^52");
// blst's x 2^384 times 2^448 / R is x R; x R times 2^384 / R is blst's again.
constexpr u416 TO_OURS = radix_52(power_of_two_mod_p(448));
constexpr u416 TO_BLST = radix_52(power_of_two_mod_p(384));
// The element one: R mod p.
constexpr u416 ONE = radix_52(power_of_two_mod_p(416));

struct fp8 {
    __m512i l[8];
};

inline __m512i broadcast(uint64_t v) {
    return _mm512_set1_epi64(static_cast<long long>(v));
}

// Shifts by 52, through the zero-masked forms: GCC 12 takes the unmasked
// ones' undefined pass-through operand for an uninitialized variable.
inline __m512i high_bits(__m512i v) {
    return _mm512_maskz_srli_epi64(0xff, v, 52);
}

inline __m512i high_bits_signed(__m512i v) {
    return _mm512_maskz_srai_epi64(0xff, v, 52);
}

inline fp8 constant(const u416 &c) {
    fp8 out;
    for (size_t j = 0; j < 8; ++j)
        out.l[j] = broadcast(c[j]);
    return out;
}

fp8 load(const qmtoken_fp8 &in) {
    fp8 out;
    for (size_t j = 0; j < 8; ++j)
        out.l[j] = _mm512_load_si512(in.limbs[j]);
    return out;
}

void store(qmtoken_fp8 *out, const fp8 &in) {
    for (size_t j = 0; j < 8; ++j)
        _mm512_store_si512(out->limbs[j], in.l[j]);
}

// out = a b / R. out may be a or b: both are read before out is written.
__attribute__((noinline)) void mul(fp8 &out, const fp8 &a, const fp8 &b) {
    const __m512i zero = _mm512_setzero_si512(), n0 = broadcast(N0);
    __m512i p[8];
    for (size_t j = 0; j < 8; ++j)
        p[j] = broadcast(P52[j]);
    // t holds the columns of the running sum, each below 2^58; column 0
    // leaves by its carry once m p made its low 52 bits zero.
    __m512i t[9];
    for (size_t j = 0; j < 9; ++j)
        t[j] = zero;
#pragma GCC unroll 8
    for (size_t i = 0; i < 8; ++i) {
        const __m512i bi = b.l[i];
#pragma GCC unroll 8
        for (size_t j = 0; j < 8; ++j) {
            t[j] = _mm512_madd52lo_epu64(t[j], a.l[j], bi);
            t[j + 1] = _mm512_madd52hi_epu64(t[j + 1], a.l[j], bi);
        }
        const __m512i m = _mm512_madd52lo_epu64(zero, t[0], n0);
#pragma GCC unroll 8
        for (size_t j = 0; j < 8; ++j) {
            t[j] = _mm512_madd52lo_epu64(t[j], m, p[j]);
            t[j + 1] = _mm512_madd52hi_epu64(t[j + 1], m, p[j]);
        }
        t[1] = _mm512_add_epi64(t[1], high_bits(t[0]));
#pragma GCC unroll 8
        for (size_t j = 0; j < 8; ++j)
            t[j] = t[j + 1];
        t[8] = zero;
    }
    // The value is below 2p < 2^416: the carries end inside the top limb.
    const __m512i mask = broadcast(LIMB_MASK);
    __m512i carry = zero;
    for (size_t j = 0; j < 8; ++j) {
        const __m512i v = _mm512_add_epi64(t[j], carry);
        carry = high_bits(v);
        out.l[j] = _mm512_and_si512(v, mask);
    }
}

// Limbs of any sign (each well inside 2^62) whose value V lies in [0, 2^416):
// V in normalized limbs.
fp8 normalized(const fp8 &in) {
    const __m512i mask = broadcast(LIMB_MASK);
    __m512i carry = _mm512_setzero_si512();
    fp8 out;
    for (size_t j = 0; j < 8; ++j) {
        const __m512i v = _mm512_add_epi64(in.l[j], carry);
        carry = high_bits_signed(v);
        out.l[j] = _mm512_and_si512(v, mask);
    }
    return out;
}

// in - m where in >= m, else in, for normalized in and a constant m.
fp8 subtract_if_at_least(const fp8 &in, const u416 &m) {
    const __m512i mask = broadcast(LIMB_MASK);
    __m512i borrow = _mm512_setzero_si512();
    fp8 less;
    for (size_t j = 0; j < 8; ++j) {
        const __m512i v = _mm512_add_epi64(_mm512_sub_epi64(in.l[j], broadcast(m[j])), borrow);
        borrow = high_bits_signed(v);
        less.l[j] = _mm512_and_si512(v, mask);
    }
    const __mmask8 below = _mm512_cmplt_epi64_mask(borrow, _mm512_setzero_si512());
    fp8 out;
    for (size_t j = 0; j < 8; ++j)
        out.l[j] = _mm512_mask_blend_epi64(below, less.l[j], in.l[j]);
    return out;
}

void add(fp8 &out, const fp8 &a, const fp8 &b) {
    fp8 sum;
    for (size_t j = 0; j < 8; ++j)
        sum.l[j] = _mm512_add_epi64(a.l[j], b.l[j]);
    out = subtract_if_at_least(normalized(sum), TWO_P52);
}

// a - b + 2p lies in (0, 4p).
void sub(fp8 &out, const fp8 &a, const fp8 &b) {
    fp8 difference;
    for (size_t j = 0; j < 8; ++j)
        difference.l[j] = _mm512_sub_epi64(_mm512_add_epi64(a.l[j], broadcast(TWO_P52[j])), b.l[j]);
    out = subtract_if_at_least(normalized(difference), TWO_P52);
}

// out = a^2 / R: each product a_i a_j with i < j taken once and the sum
// doubled, then the squares a_i^2, then Montgomery's reduction column by
// column. 72 multiplications of limbs for the square instead of mul's 128.
__attribute__((noinline)) void sqr(fp8 &out, const fp8 &a) {
    const __m512i zero = _mm512_setzero_si512(), n0 = broadcast(N0);
    // Columns of the 832-bit square, each below 2^58 all along.
    __m512i c[17];
    for (size_t k = 0; k < 17; ++k)
        c[k] = zero;
#pragma GCC unroll 8
    for (size_t i = 0; i < 8; ++i) {
#pragma GCC unroll 8
        for (size_t j = i + 1; j < 8; ++j) {
            c[i + j] = _mm512_madd52lo_epu64(c[i + j], a.l[i], a.l[j]);
            c[i + j + 1] = _mm512_madd52hi_epu64(c[i + j + 1], a.l[i], a.l[j]);
        }
    }
#pragma GCC unroll 16
    for (size_t k = 0; k < 16; ++k)
        c[k] = _mm512_add_epi64(c[k], c[k]);
#pragma GCC unroll 8
    for (size_t i = 0; i < 8; ++i) {
        c[2 * i] = _mm512_madd52lo_epu64(c[2 * i], a.l[i], a.l[i]);
        c[2 * i + 1] = _mm512_madd52hi_epu64(c[2 * i + 1], a.l[i], a.l[i]);
    }
#pragma GCC unroll 8
    for (size_t i = 0; i < 8; ++i) {
        const __m512i m = _mm512_madd52lo_epu64(zero, c[i], n0);
#pragma GCC unroll 8
        for (size_t j = 0; j < 8; ++j) {
            c[i + j] = _mm512_madd52lo_epu64(c[i + j], m, broadcast(P52[j]));
            c[i + j + 1] = _mm512_madd52hi_epu64(c[i + j + 1], m, broadcast(P52[j]));
        }
        c[i + 1] = _mm512_add_epi64(c[i + 1], high_bits(c[i]));
    }
    // As in mul: the value, below 2p, in columns 8 to 15.
    const __m512i mask = broadcast(LIMB_MASK);
    __m512i carry = zero;
    for (size_t j = 0; j < 8; ++j) {
        const __m512i v = _mm512_add_epi64(c[8 + j], carry);
        carry = high_bits(v);
        out.l[j] = _mm512_and_si512(v, mask);
    }
}

void sqr_n(fp8 &out, const fp8 &a, int count) {
    sqr(out, a);
    for (int i = 1; i < count; ++i)
        sqr(out, out);
}

// The value reduced to [0, p).
fp8 reduced(const fp8 &a) {
    return subtract_if_at_least(a, P52);
}

// Lanes where a and b stand for the same element.
__mmask8 equal(const fp8 &a, const fp8 &b) {
    const fp8 x = reduced(a), y = reduced(b);
    __mmask8 same = 0xff;
    for (size_t j = 0; j < 8; ++j)
        same &= _mm512_cmpeq_epi64_mask(x.l[j], y.l[j]);
    return same;
}

__mmask8 is_zero(const fp8 &a) {
    const fp8 x = reduced(a);
    __mmask8 zero = 0xff;
    for (size_t j = 0; j < 8; ++j)
        zero &= _mm512_cmpeq_epi64_mask(x.l[j], _mm512_setzero_si512());
    return zero;
}

fp8 from_blst(const blst_fp in[QMTOKEN_FP8_LANES]) {
    qmtoken_fp8 raw;
    for (size_t lane = 0; lane < QMTOKEN_FP8_LANES; ++lane) {
        u384 limbs;
        memcpy(limbs.data(), in[lane].l, sizeof limbs);
        const u416 split = radix_52(limbs);
        for (size_t j = 0; j < 8; ++j)
            raw.limbs[j][lane] = split[j];
    }
    fp8 out;
    mul(out, load(raw), constant(TO_OURS));
    return out;
}

void to_blst(blst_fp out[QMTOKEN_FP8_LANES], const fp8 &in) {
    fp8 blst_form;
    mul(blst_form, in, constant(TO_BLST));
    qmtoken_fp8 raw;
    store(&raw, reduced(blst_form));
    for (size_t lane = 0; lane < QMTOKEN_FP8_LANES; ++lane) {
        u384 limbs{};
        for (size_t j = 0; j < 8; ++j) {
            const size_t bit = 52 * j, word = bit / 64, shift = bit % 64;
            const uint64_t v = raw.limbs[j][lane];
            limbs[word] |= v << shift;
            if (shift > 12 && word + 1 < 6)
                limbs[word + 1] |= v >> (64 - shift);
        }
        memcpy(out[lane].l, limbs.data(), sizeof limbs);
    }
}

// blst's addition chain for (p - 3) / 4 (its sqrt-addchain.h): the table of
// odd powers, then squarings each followed by a multiplication.
struct chain_step {
    int squarings, power;
};
constexpr chain_step CHAIN[] = {
    {12, 15}, {7, 7}, {4, 1},  {6, 6},  {7, 11}, {5, 4}, {2, 8},  {6, 3},  {6, 3},  {6, 9}, {3, 8},
    {7, 3},   {4, 3}, {6, 7},  {6, 14}, {3, 13}, {8, 3}, {7, 11}, {5, 12}, {6, 3},  {6, 5}, {4, 9},
    {8, 5},   {4, 3}, {7, 11}, {9, 10}, {2, 8},  {5, 6}, {7, 1},  {7, 9},  {6, 11}, {5, 5}, {5, 10},
    {5, 10},  {8, 3}, {7, 2},  {9, 7},  {5, 3},  {3, 8}, {8, 7},  {3, 8},  {7, 9},  {9, 7}, {6, 2},
    {6, 4},   {5, 4}, {5, 4},  {4, 3},  {3, 8},  {8, 2}, {7, 4},  {5, 4},  {5, 4},  {4, 7}, {4, 6},
    {7, 4},   {5, 5}, {5, 4},  {5, 4},  {5, 4},  {5, 4}, {5, 4},  {5, 4},  {4, 3},  {6, 2}, {4, 1},
};

// in^((p - 3) / 4).
void power_p_minus_3_over_4(fp8 &out, const fp8 &in) {
    fp8 t[16];
    t[13] = in;
    sqr(t[0], t[13]);
    mul(t[8], t[0], t[13]);
    sqr(t[4], t[0]);
    mul(t[1], t[8], t[0]);
    mul(t[6], t[4], t[8]);
    mul(t[9], t[1], t[4]);
    mul(t[12], t[6], t[4]);
    mul(t[3], t[9], t[4]);
    mul(t[7], t[12], t[4]);
    mul(t[15], t[3], t[4]);
    mul(t[10], t[7], t[4]);
    mul(t[2], t[15], t[4]);
    mul(t[11], t[10], t[4]);
    sqr(t[0], t[3]);
    mul(t[14], t[11], t[4]);
    mul(t[5], t[0], t[8]);
    mul(t[4], t[0], t[1]);
    for (const chain_step &step : CHAIN) {
        sqr_n(t[0], t[0], step.squarings);
        mul(t[0], t[0], t[step.power]);
    }
    sqr(out, t[0]);
}

// Jacobian points of y^2 = x^3 + 4, the formulas of the Explicit-Formulas
// Database for a = 0. Each leaves Z = 0 when an input is at infinity or an
// addition meets equal or opposite points, and Z = 0 then stays to the end.
struct point8 {
    fp8 x, y, z;
};

// dbl-2009-l: 2M + 5S.
void point_double(point8 &p) {
    fp8 a, b, c, d, e, f, t;
    sqr(a, p.x);
    sqr(b, p.y);
    sqr(c, b);
    add(t, p.x, b);
    sqr(t, t);
    sub(t, t, a);
    sub(t, t, c);
    add(d, t, t);
    add(e, a, a);
    add(e, e, a);
    sqr(f, e);
    mul(p.z, p.y, p.z);
    add(p.z, p.z, p.z);
    add(t, d, d);
    sub(p.x, f, t);
    sub(t, d, p.x);
    mul(t, e, t);
    add(c, c, c);
    add(c, c, c);
    add(c, c, c);
    sub(p.y, t, c);
}

// madd-2007-bl, q affine: 7M + 4S.
void point_add_affine(point8 &p, const fp8 &qx, const fp8 &qy) {
    fp8 z1z1, u2, s2, h, hh, i, j, r, v, t;
    sqr(z1z1, p.z);
    mul(u2, qx, z1z1);
    mul(s2, qy, p.z);
    mul(s2, s2, z1z1);
    sub(h, u2, p.x);
    sqr(hh, h);
    add(i, hh, hh);
    add(i, i, i);
    mul(j, h, i);
    sub(r, s2, p.y);
    add(r, r, r);
    mul(v, p.x, i);
    sqr(t, r);
    sub(t, t, j);
    sub(t, t, v);
    sub(t, t, v);
    add(p.z, p.z, h);
    sqr(p.z, p.z);
    sub(p.z, p.z, z1z1);
    sub(p.z, p.z, hh);
    p.x = t;
    sub(t, v, p.x);
    mul(t, r, t);
    mul(j, p.y, j);
    add(j, j, j);
    sub(p.y, t, j);
}

// add-2007-bl: 11M + 5S.
void point_add(point8 &p, const point8 &q) {
    fp8 z1z1, z2z2, u1, u2, s1, s2, h, i, j, r, v, t;
    sqr(z1z1, p.z);
    sqr(z2z2, q.z);
    mul(u1, p.x, z2z2);
    mul(u2, q.x, z1z1);
    mul(s1, p.y, q.z);
    mul(s1, s1, z2z2);
    mul(s2, q.y, p.z);
    mul(s2, s2, z1z1);
    sub(h, u2, u1);
    add(i, h, h);
    sqr(i, i);
    mul(j, h, i);
    sub(r, s2, s1);
    add(r, r, r);
    mul(v, u1, i);
    add(t, p.z, q.z);
    sqr(t, t);
    sub(t, t, z1z1);
    sub(t, t, z2z2);
    mul(p.z, t, h);
    sqr(t, r);
    sub(t, t, j);
    sub(t, t, v);
    sub(p.x, t, v);
    sub(t, v, p.x);
    mul(t, r, t);
    mul(s1, s1, j);
    add(s1, s1, s1);
    sub(p.y, t, s1);
}

// out = |z| in, bit by bit as blst multiplies: a doubling, then for each
// entry of QMTOKEN_ABS_Z_DOUBLINGS an addition of in and that many doublings.
template <typename Addition> void times_abs_z(point8 &out, Addition &&addition) {
    point_double(out);
    for (size_t doublings : QMTOKEN_ABS_Z_DOUBLINGS) {
        addition(out);
        for (size_t k = 0; k < doublings; ++k)
            point_double(out);
    }
}

} // namespace

void qmtoken_fp8_mul(qmtoken_fp8 *out, const qmtoken_fp8 *a, const qmtoken_fp8 *b) {
    fp8 r;
    mul(r, load(*a), load(*b));
    store(out, r);
}

void qmtoken_fp8_sqr(qmtoken_fp8 *out, const qmtoken_fp8 *a) {
    fp8 r;
    sqr(r, load(*a));
    store(out, r);
}

void qmtoken_fp8_add(qmtoken_fp8 *out, const qmtoken_fp8 *a, const qmtoken_fp8 *b) {
    fp8 r;
    add(r, load(*a), load(*b));
    store(out, r);
}

void qmtoken_fp8_sub(qmtoken_fp8 *out, const qmtoken_fp8 *a, const qmtoken_fp8 *b) {
    fp8 r;
    sub(r, load(*a), load(*b));
    store(out, r);
}

void qmtoken_fp8_from_blst(qmtoken_fp8 *out, const blst_fp in[QMTOKEN_FP8_LANES]) {
    store(out, from_blst(in));
}

void qmtoken_fp8_to_blst(blst_fp out[QMTOKEN_FP8_LANES], const qmtoken_fp8 *in) {
    to_blst(out, load(*in));
}

void qmtoken_fp8_sqrt(blst_fp out[QMTOKEN_FP8_LANES], bool is_root[QMTOKEN_FP8_LANES],
                      const blst_fp in[QMTOKEN_FP8_LANES]) {
    const fp8 x = from_blst(in);
    fp8 root, square;
    power_p_minus_3_over_4(root, x);
    mul(root, root, x);
    sqr(square, root);
    const __mmask8 roots = equal(square, x);
    to_blst(out, root);
    for (size_t lane = 0; lane < QMTOKEN_FP8_LANES; ++lane)
        is_root[lane] = (roots >> lane) & 1;
}

void qmtoken_fp8_in_g1(int results[QMTOKEN_FP8_LANES],
                       const blst_p1_affine points[QMTOKEN_FP8_LANES],
                       const blst_fp *beta_squared) {
    blst_fp xs[QMTOKEN_FP8_LANES], ys[QMTOKEN_FP8_LANES], betas[QMTOKEN_FP8_LANES];
    for (size_t lane = 0; lane < QMTOKEN_FP8_LANES; ++lane) {
        xs[lane] = points[lane].x;
        ys[lane] = points[lane].y;
        betas[lane] = *beta_squared;
    }
    const fp8 x = from_blst(xs), y = from_blst(ys), beta2 = from_blst(betas);
    // Scott's check, as the scalar one: P lies in G1 exactly when
    // sigma^2(P) = (beta^2 x, y) equals -z^2 P.
    point8 first{x, y, constant(ONE)};
    times_abs_z(first, [&](point8 &acc) { point_add_affine(acc, x, y); });
    point8 second = first;
    times_abs_z(second, [&](point8 &acc) { point_add(acc, first); });
    // -z^2 P = (X / Z^2, -Y / Z^3) against (beta^2 x, y).
    fp8 zz, zzz, t;
    sqr(zz, second.z);
    mul(zzz, zz, second.z);
    mul(t, beta2, x);
    mul(t, t, zz);
    const __mmask8 same_x = equal(t, second.x);
    mul(t, y, zzz);
    add(t, t, second.y);
    const __mmask8 same_y = is_zero(t);
    const __mmask8 exceptional = is_zero(second.z);
    for (size_t lane = 0; lane < QMTOKEN_FP8_LANES; ++lane) {
        if ((exceptional >> lane) & 1)
            results[lane] = -1;
        else
            results[lane] = (same_x >> lane) & (same_y >> lane) & 1;
    }
}
