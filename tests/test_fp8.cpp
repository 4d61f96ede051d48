// The eight-lane field arithmetic against blst, lane by lane, and the
// batches built on it against blst's functions one element at a time. The
// kernel tests skip where the CPU has no AVX-512 IFMA; the batch tests run on
// whichever path the process chose (ctest runs them also with
// QMTOKEN_SIMD=off). Inputs come from seeded generators, so a failure repeats.
#include "qmtoken_fp8.h"

#include <array>
#include <blst.h>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

// Inputs are handed to the kernels in groups of this size, so a vector walked in steps of LANES
// must have a length divisible by it. Otherwise the last group would read past the end.
constexpr size_t LANES = QMTOKEN_FP8_LANES;
// Domain separation tag for blst_hash_to_g1 in random_g1. No test here compares a hashed point
// with a stored one, so the content only has to stay constant for runs to repeat.
constexpr uint8_t TAG[] = {'M', 'Y', '-', 'D', 'S', 'T'};

// An integer below 2^384, least significant 64 bits first.
using u384 = std::array<uint64_t, 6>;

// The initializer zeroes the upper five limbs. blst_fp_from_uint64 turns the plain integer into
// blst's Montgomery form, so the result can go straight into blst_fp_mul and its like.
blst_fp fp_of(uint64_t value) {
    const uint64_t limbs[6] = {value};
    blst_fp out;
    blst_fp_from_uint64(&out, limbs);
    return out;
}

bool less(const u384 &a, const u384 &b) {
    // Runs from limb 5 down to limb 0, because the most significant limb that differs decides. The
    // decrement sits in the condition so that the unsigned index can reach 0 without wrapping past
    // it.
    for (size_t i = 6; i-- > 0;)
        if (a[i] != b[i])
            return a[i] < b[i];
    return false;
}

// The sum must stay below 2^384, since a carry out of limb 5 is dropped. 2p is below 2^382, so
// sums of two values up to p fit with room to spare.
u384 plus(const u384 &a, const u384 &b) {
    u384 out;
    unsigned __int128 carry = 0;
    for (size_t i = 0; i < 6; ++i) {
        carry += static_cast<unsigned __int128>(a[i]) + b[i];
        out[i] = static_cast<uint64_t>(carry);
        carry >>= 64;
    }
    return out;
}

// Needs a >= b. Otherwise the last borrow is dropped and the result is the difference plus 2^384.
u384 minus(const u384 &a, const u384 &b) {
    u384 out;
    uint64_t borrow = 0;
    for (size_t i = 0; i < 6; ++i) {
        const unsigned __int128 d = static_cast<unsigned __int128>(a[i]) - b[i] - borrow;
        out[i] = static_cast<uint64_t>(d);
        // A negative difference wraps to a 128-bit value whose high half is all ones, so its
        // lowest bit is the borrow. Example: 0 - 1 - 0 leaves 2^64 - 1 in the limb and a borrow of
        // 1.
        borrow = static_cast<uint64_t>(d >> 64) & 1;
    }
    return out;
}

u384 small(uint64_t v) {
    return u384{v};
}

// p, from blst: the integer of -1, plus one.
const u384 &modulus() {
    // Computed once, on first use, and then shared by reference. blst_uint64_from_fp takes -1 out
    // of Montgomery form and yields the integer p - 1, so p never has to be written out here.
    static const u384 p = [] {
        blst_fp minus_one = fp_of(1);
        blst_fp_cneg(&minus_one, &minus_one, true);
        u384 v;
        blst_uint64_from_fp(v.data(), &minus_one);
        return plus(v, small(1));
    }();
    return p;
}

// The exclusive upper bound of the integers that the kernels hold in a lane. Values in [p, 2p) are
// allowed there, so an element has two representations, v and v + p.
const u384 &twice_modulus() {
    static const u384 p2 = plus(modulus(), modulus());
    return p2;
}

// 2^bits - 1.
u384 ones(size_t bits) {
    // bits may be 384 at most, as a larger count would index past the sixth limb. ones(52) is 2^52
    // - 1 and touches limb 0 alone, while ones(320) fills five limbs and leaves the sixth zero.
    u384 out{};
    for (size_t i = 0; i < bits; ++i)
        out[i / 64] |= uint64_t{1} << (i % 64);
    return out;
}

// 1 / 2^416 as blst's element: the factor between an integer held by the
// kernels and the element it stands for.
const blst_fp &inverse_r() {
    static const blst_fp inverse = [] {
        blst_fp r = fp_of(1), two = fp_of(2), out;
        // 416 doublings starting from 1 give 2^416. The exponent is the width of a lane: eight
        // limbs of 52 bits.
        for (int i = 0; i < 416; ++i)
            blst_fp_mul(&r, &r, &two);
        blst_fp_inverse(&out, &r);
        return out;
    }();
    return inverse;
}

// The element that the kernels' integer v in [0, 2p) stands for: v / 2^416.
blst_fp element_of(const u384 &v) {
    // v is below 2p, so a single subtraction reaches [0, p). For example p + 1 becomes 1, and both
    // therefore give the same blst_fp bytes, which the byte comparison in same() relies on.
    const u384 reduced = less(v, modulus()) ? v : minus(v, modulus());
    blst_fp out;
    blst_fp_from_uint64(&out, reduced.data());
    // Dividing by 2^416 takes the kernels' factor off the integer. Without it the tests would
    // compare v itself, not the element it represents, with blst's result.
    blst_fp_mul(&out, &out, &inverse_r());
    return out;
}

// Writes all eight limbs of one lane and leaves the other lanes alone. A fresh qmtoken_fp8 is thus
// fully set only after a call for each lane.
void set_lane(qmtoken_fp8 *out, size_t lane, const u384 &v) {
    for (size_t j = 0; j < 8; ++j) {
        uint64_t limb = 0;
        for (size_t bit = 0; bit < 52; ++bit) {
            // Position of the bit in the whole integer. Bit 12 of limb 1 is bit 64, the lowest bit
            // of v[1]. Positions 384 to 415 of the last limb lie outside v and stay zero.
            const size_t at = 52 * j + bit;
            if (at < 384 && (v[at / 64] >> (at % 64) & 1))
                limb |= uint64_t{1} << bit;
        }
        out->limbs[j][lane] = limb;
    }
}

// The integer of a lane; every limb must hold 52 bits at most, and the
// value must lie below 2p.
u384 lane_value(const qmtoken_fp8 &in, size_t lane) {
    u384 out{};
    for (size_t j = 0; j < 8; ++j) {
        const uint64_t limb = in.limbs[j][lane];
        // These are EXPECTs and not ASSERTs, because an ASSERT cannot be used in a function that
        // returns a value. After a failure the function goes on and still returns an integer.
        EXPECT_EQ(limb >> 52, 0u) << "limb " << j << " of lane " << lane;
        for (size_t bit = 0; bit < 52; ++bit) {
            const size_t at = 52 * j + bit;
            if (limb >> bit & 1) {
                // Eight limbs can carry 416 bits but u384 holds 384. A higher bit is reported and
                // then left out, so that it does not index past the array.
                EXPECT_LT(at, 384u) << "lane " << lane;
                if (at < 384)
                    out[at / 64] |= uint64_t{1} << (at % 64);
            }
        }
    }
    // element_of subtracts p only once, so a lane at or above 2p would not be reduced fully there.
    // This check reports such a lane before its value is used.
    EXPECT_TRUE(less(out, twice_modulus())) << "lane " << lane << " at or above 2p";
    return out;
}

// Compares representations, which is enough because blst keeps elements fully reduced and each
// then has one byte pattern. A kernel output that is right modulo p but not reduced below p counts
// as different.
bool same(const blst_fp &a, const blst_fp &b) {
    return memcmp(&a, &b, sizeof a) == 0;
}

// Draws until a value falls in the range, which keeps the distribution uniform. Reducing modulo 2p
// instead would favour small values.
u384 random_below_2p(std::mt19937_64 &random) {
    for (;;) {
        u384 v;
        for (uint64_t &limb : v)
            limb = random();
        // Leaves 382 bits, the width of 2p. About four draws in five then pass the comparison, and
        // without the mask nearly all would be rejected.
        v[5] &= (uint64_t{1} << 62) - 1;
        if (less(v, twice_modulus()))
            return v;
    }
}

// The edges of [0, 2p): the ends, both sides of p, limbs of all ones (52-
// and 64-bit), and a few random values.
std::vector<u384> edge_values() {
    const u384 &p = modulus(), &p2 = twice_modulus();
    // 0 and p stand for the same element, as do 1 and p + 1, so both representations get tested.
    // ones(364) fills seven 52-bit limbs and ones(320) five 64-bit ones. ones(381) lies between p
    // and 2p. Subtracting ones(200) from p makes borrows run through several limbs.
    std::vector<u384> values = {small(0),
                                small(1),
                                small(2),
                                minus(p, small(1)),
                                p,
                                plus(p, small(1)),
                                minus(p2, small(2)),
                                minus(p2, small(1)),
                                minus(p2, ones(52)),
                                ones(52),
                                ones(364),
                                ones(320),
                                ones(381),
                                minus(p, ones(200))};
    std::mt19937_64 random(24);
    for (int i = 0; i < 10; ++i)
        values.push_back(random_below_2p(random));
    return values;
}

// GTEST_SKIP returns from the function it stands in, so the macro has to be used in the test body
// itself. In a helper it would end the helper only and the test would go on to the kernels.
#define SKIP_WITHOUT_IFMA()                                                                        \
    do {                                                                                           \
        if (!qmtoken_cpu_has_ifma())                                                               \
            GTEST_SKIP() << "this CPU has no AVX-512 IFMA: the vector kernels cannot run";         \
    } while (0)

enum class operation { mul, sqr, add, sub };

struct operation_case {
    const char *name;
    operation op;
};

// The case prints as its name (and names its test), not as its bytes, which
// hold a pointer and padding and change from run to run.
void PrintTo(const operation_case &c, std::ostream *os) {
    *os << c.name;
}

// Empty fixture. It only gives TEST_P its parameter, one operation for each instance.
class Fp8Operation : public testing::TestWithParam<operation_case> {};

// Every pair of edge values, eight pairs a call, each lane against blst.
TEST_P(Fp8Operation, EachLaneEqualsBlst) {
    SKIP_WITHOUT_IFMA();
    const operation op = GetParam().op;
    const std::vector<u384> values = edge_values();
    std::vector<std::pair<u384, u384>> pairs;
    for (const u384 &a : values)
        for (const u384 &b : values)
            pairs.emplace_back(a, b);
    // The 24 edge values make 576 pairs, which is 72 full groups, so nothing is added at present.
    // If the list changes, early pairs are repeated until the last group is full.
    while (pairs.size() % LANES != 0)
        pairs.push_back(pairs[pairs.size() % values.size()]);
    for (size_t first = 0; first < pairs.size(); first += LANES) {
        qmtoken_fp8 a, b, out;
        for (size_t lane = 0; lane < LANES; ++lane) {
            set_lane(&a, lane, pairs[first + lane].first);
            set_lane(&b, lane, pairs[first + lane].second);
        }
        switch (op) {
        case operation::mul:
            qmtoken_fp8_mul(&out, &a, &b);
            break;
        case operation::sqr:
            // Squaring uses the first operand alone, so each value is squared once for every
            // partner it has in the list, in changing company in the other lanes.
            qmtoken_fp8_sqr(&out, &a);
            break;
        case operation::add:
            qmtoken_fp8_add(&out, &a, &b);
            break;
        case operation::sub:
            qmtoken_fp8_sub(&out, &a, &b);
            break;
        }
        // The expected value comes from the same two integers, turned into elements first and
        // combined by blst afterwards. For mul this fixes the kernel's factor: from a and b it
        // must give a * b / 2^416 modulo p, since (a / R)(b / R) = (a * b / R) / R with R = 2^416.
        for (size_t lane = 0; lane < LANES; ++lane) {
            const blst_fp x = element_of(pairs[first + lane].first),
                          y = element_of(pairs[first + lane].second);
            blst_fp want;
            switch (op) {
            case operation::mul:
                blst_fp_mul(&want, &x, &y);
                break;
            case operation::sqr:
                blst_fp_sqr(&want, &x);
                break;
            case operation::add:
                blst_fp_add(&want, &x, &y);
                break;
            case operation::sub:
                blst_fp_sub(&want, &x, &y);
                break;
            }
            // Going through element_of accepts either representation, v or v + p. lane_value also
            // checks the limb widths and the bound 2p, so a result that is right modulo p but out
            // of range fails too.
            ASSERT_TRUE(same(element_of(lane_value(out, lane)), want))
                << GetParam().name << ", pair " << first + lane;
        }
    }
}

// PrintToStringParamName builds the test names with PrintTo, so each name must be unique and
// consist of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Operations, Fp8Operation,
                         testing::Values(operation_case{"mul", operation::mul},
                                         operation_case{"sqr", operation::sqr},
                                         operation_case{"add", operation::add},
                                         operation_case{"sub", operation::sub}),
                         testing::PrintToStringParamName());

// Reduced elements of blst, with the edges of its form: 0, 1, -1, limbs of
// all ones below p, and random ones.
std::vector<blst_fp> edge_elements(std::mt19937_64 &random, size_t random_count) {
    // The third entry starts as 1 and is negated in place on the next line, giving -1.
    std::vector<blst_fp> out = {fp_of(0), fp_of(1), fp_of(1)};
    blst_fp_cneg(&out[2], &out[2], true);
    blst_fp all_ones;
    // The limbs are written directly and are therefore the stored Montgomery form. It is the words
    // a conversion has to repack that are all ones, not the integer of the element.
    for (size_t i = 0; i < 6; ++i)
        all_ones.l[i] = ~limb_t{0};
    all_ones.l[5] = modulus()[5] - 1; // below p
    out.push_back(all_ones);
    all_ones.l[5] = 0;
    out.push_back(all_ones);
    for (size_t i = 0; i < random_count; ++i) {
        uint8_t bytes[48];
        for (uint8_t &byte : bytes)
            byte = static_cast<uint8_t>(random());
        // Keeps the number below 2^380. The top byte of p is 0x1a, so the bytes always encode a
        // value below p.
        bytes[0] &= 0x0f;
        blst_fp e;
        blst_fp_from_bendian(&e, bytes);
        out.push_back(e);
    }
    return out;
}

// From blst's form and back gives the element itself, and in between the
// integer that stands for it.
TEST(Fp8Conversion, RoundTripsAndStandsForTheElement) {
    SKIP_WITHOUT_IFMA();
    std::mt19937_64 random(1);
    std::vector<blst_fp> elements = edge_elements(random, 35);
    // Five fixed elements and 35 random ones make 40, or five full groups. The cut keeps the loop
    // within the vector if those counts change, at the price of dropping the last few elements.
    elements.resize(elements.size() / LANES * LANES);
    for (size_t first = 0; first < elements.size(); first += LANES) {
        qmtoken_fp8 ours;
        qmtoken_fp8_from_blst(&ours, &elements[first]);
        blst_fp back[LANES];
        qmtoken_fp8_to_blst(back, &ours);
        for (size_t lane = 0; lane < LANES; ++lane) {
            // Looks at the form between the two conversions. A round trip alone would also pass if
            // both conversions used the same wrong factor and cancelled each other.
            EXPECT_TRUE(same(element_of(lane_value(ours, lane)), elements[first + lane]))
                << "element " << first + lane;
            EXPECT_TRUE(same(back[lane], elements[first + lane])) << "element " << first + lane;
        }
    }
}

// Squares, non-squares (-1 times a square, as p = 3 mod 4), the edges.
std::vector<blst_fp> sqrt_inputs(size_t count) {
    std::mt19937_64 random(2);
    // With a random count of 0 this gives the five fixed edges, which come first in the result.
    // The generator is not advanced by them.
    std::vector<blst_fp> out = edge_elements(random, 0);
    while (out.size() < count) {
        // The random element is appended last, so back() picks it and the edges in front of it are
        // discarded.
        const blst_fp e = edge_elements(random, 1).back();
        blst_fp square;
        blst_fp_sqr(&square, &e);
        out.push_back(e);
        out.push_back(square);
        blst_fp_cneg(&square, &square, true);
        out.push_back(square);
    }
    // The list grows by three at a time and may overshoot. For 64 inputs it reaches 5 + 60 = 65
    // and loses its last entry, a negated square.
    out.resize(count);
    return out;
}

TEST(Fp8Sqrt, EachLaneEqualsBlst) {
    SKIP_WITHOUT_IFMA();
    const std::vector<blst_fp> inputs = sqrt_inputs(8 * LANES);
    size_t roots = 0;
    for (size_t first = 0; first < inputs.size(); first += LANES) {
        blst_fp out[LANES];
        bool is_root[LANES];
        qmtoken_fp8_sqrt(out, is_root, &inputs[first]);
        for (size_t lane = 0; lane < LANES; ++lane) {
            blst_fp want;
            const bool want_root = blst_fp_sqrt(&want, &inputs[first + lane]);
            EXPECT_EQ(is_root[lane], want_root) << "input " << first + lane;
            // Compared whether or not a root exists. For a non-square the kernel must therefore
            // leave the same value in out as blst_fp_sqrt does, not merely report false.
            EXPECT_TRUE(same(out[lane], want)) << "input " << first + lane;
            roots += want_root;
        }
    }
    // Both answers were met.
    EXPECT_GT(roots, 0u);
    EXPECT_LT(roots, inputs.size());
}

// Any count: groups of eight and the rest, on the path the process chose.
TEST(SqrtBatch, EqualsBlstForEachCount) {
    const std::vector<blst_fp> inputs = sqrt_inputs(40);
    // 0 must write nothing, 7 stays below one group, 9 leaves one input over and 23 is two groups
    // and seven more.
    for (size_t count : {0, 1, 7, 8, 9, 16, 23, 40}) {
        std::vector<blst_fp> out(count);
        // A std::vector<bool> packs its bits and has no bool array to pass on, hence the plain
        // array.
        std::unique_ptr<bool[]> is_root(new bool[count + 1]);
        qmtoken_sqrt_batch(out.data(), is_root.get(), inputs.data(), count);
        for (size_t i = 0; i < count; ++i) {
            blst_fp want;
            EXPECT_EQ(is_root[i], blst_fp_sqrt(&want, &inputs[i])) << count << ", input " << i;
            EXPECT_TRUE(same(out[i], want)) << count << ", input " << i;
        }
    }
}

// ------------------------------------------------------------ points

blst_p1_affine affine_of(const blst_p1 &point) {
    blst_p1_affine out;
    blst_p1_to_affine(&out, &point);
    return out;
}

// Hashing to the curve ends with cofactor clearing, so each result lies in G1.
blst_p1 random_g1(std::mt19937_64 &random) {
    uint8_t message[32];
    for (uint8_t &byte : message)
        byte = static_cast<uint8_t>(random());
    blst_p1 out;
    blst_hash_to_g1(&out, message, sizeof message, TAG, sizeof TAG, nullptr, 0);
    return out;
}

blst_p1 random_curve_point(std::mt19937_64 &random) {
    for (;;) {
        uint8_t bytes[48];
        for (uint8_t &byte : bytes)
            byte = static_cast<uint8_t>(random());
        // Clears the three flag bits, then sets the compression flag, leaving a 381-bit x. An x at
        // or above p, or one without a point, makes the decoding fail and the loop draws again.
        bytes[0] = static_cast<uint8_t>((bytes[0] & 0x1f) | 0x80);
        blst_p1_affine affine;
        // blst_p1_uncompress checks the curve equation but not membership in G1. As the cofactor
        // is huge, a point found this way is practically certain to lie outside G1.
        if (blst_p1_uncompress(&affine, bytes) == BLST_SUCCESS) {
            blst_p1 out;
            blst_p1_from_affine(&out, &affine);
            return out;
        }
    }
}

enum class point_kind { g1, minus_g1, curve, small_order, order_3, g1_plus_order_3, infinity };
constexpr point_kind ALL_KINDS[] = {
    point_kind::g1,      point_kind::minus_g1,        point_kind::curve,   point_kind::small_order,
    point_kind::order_3, point_kind::g1_plus_order_3, point_kind::infinity};

blst_p1_affine point_of_kind(point_kind kind, std::mt19937_64 &random) {
    blst_p1 p;
    switch (kind) {
    case point_kind::g1:
        p = random_g1(random);
        break;
    case point_kind::minus_g1:
        p = random_g1(random);
        blst_p1_cneg(&p, true);
        break;
    case point_kind::curve:
        p = random_curve_point(random);
        break;
    case point_kind::small_order: {
        // r P: its order divides the cofactor. Below 176 bits or at r and
        // above, blst_p1_mult is a plain multiplication, right outside G1.
        blst_scalar r;
        blst_scalar_from_hexascii(
            &r, reinterpret_cast<const byte *>(
                    "0x73eda753299d7d483339d80809a1d80553bda402fffe5bfeffffffff00000001"));
        const blst_p1 q = random_curve_point(random);
        // 255 is the bit length of r. The product can also be infinity, which encoding_of has to
        // allow for.
        blst_p1_mult(&p, &q, r.b, 255);
        break;
    }
    case point_kind::order_3:
    case point_kind::g1_plus_order_3: {
        // (0, +-2), an inflection point of order 3.
        blst_p1_affine t{fp_of(0), fp_of(2)};
        // At x = 0 the curve y^2 = x^3 + 4 has exactly the points with y = 2 and y = -2. Either
        // one is chosen at random.
        if (random() % 2)
            blst_fp_cneg(&t.y, &t.y, true);
        blst_p1_from_affine(&p, &t);
        if (kind == point_kind::g1_plus_order_3) {
            const blst_p1 g = random_g1(random);
            // The sum keeps its part of order 3, so it is outside G1 although its other part is a
            // full G1 point.
            blst_p1_add_or_double(&p, &p, &g);
        }
        break;
    }
    case point_kind::infinity:
        // blst takes a Jacobian point with Z = 0 as infinity, so an all-zero structure is that
        // point.
        memset(&p, 0, sizeof p);
        break;
    }
    return affine_of(p);
}

// The kernel gives blst's answer, or -1 where its formulas meet an
// exceptional case; a point of G1 never meets one.
TEST(Fp8InG1, EachLaneEqualsBlstOrDefers) {
    SKIP_WITHOUT_IFMA();
    std::mt19937_64 random(3);
    // Definite answers of the kernel, indexed by blst's verdict. A deferral of -1 is not counted,
    // so a kernel that always deferred would fail the two checks at the end.
    size_t answers[2] = {0, 0};
    for (point_kind kind : ALL_KINDS) {
        if (kind == point_kind::infinity) // the kernel's callers check infinity themselves
            continue;
        for (int round = 0; round < 3; ++round) {
            blst_p1_affine points[LANES];
            for (blst_p1_affine &p : points)
                p = point_of_kind(kind, random);
            int results[LANES];
            qmtoken_fp8_in_g1(results, points, qmtoken_beta_squared());
            for (size_t lane = 0; lane < LANES; ++lane) {
                const int want = blst_p1_affine_in_g1(&points[lane]);
                // A point in G1 must get exactly 1, with no deferral allowed. Outside G1 both 0
                // and -1 are accepted, but never 1.
                if (want)
                    EXPECT_EQ(results[lane], 1) << static_cast<int>(kind) << ", lane " << lane;
                else
                    EXPECT_TRUE(results[lane] == 0 || results[lane] == -1)
                        << static_cast<int>(kind) << ", lane " << lane << ": " << results[lane];
                answers[want] += results[lane] >= 0;
            }
        }
    }
    EXPECT_GT(answers[0], 0u);
    EXPECT_GT(answers[1], 0u);
}

// Mixed kinds at every count around the groups of eight and the chunk of
// the scalar check: each result is blst_p1_affine_in_g1's.
TEST(InG1BatchSimd, EqualsBlstForEachPoint) {
    std::mt19937_64 random(4);
    // One work area serves all counts in turn, so a result that depended on what an earlier batch
    // left there would show up.
    auto work = std::make_unique<qmtoken_g1_check_work>();
    for (size_t count : {1, 8, 15, 64, 71, 256, 269}) {
        std::vector<blst_p1_affine> points(count);
        for (blst_p1_affine &p : points)
            p = point_of_kind(ALL_KINDS[random() % std::size(ALL_KINDS)], random);
        // 7 is no possible answer, so an entry that the batch skips is noticed. Unlike the kernel
        // test this one includes infinity and accepts no -1.
        std::vector<int> results(count, 7);
        qmtoken_in_g1_batch_simd(results.data(), points.data(), count, work.get());
        for (size_t i = 0; i < count; ++i)
            ASSERT_EQ(results[i], blst_p1_affine_in_g1(&points[i])) << count << ", point " << i;
    }
}

// ------------------------------------------------------- decompression

using g1_bytes = std::array<uint8_t, 48>;

g1_bytes compressed(const blst_p1_affine &p) {
    g1_bytes out;
    blst_p1_affine_compress(out.data(), &p);
    return out;
}

// Byte i, counted from the least significant, goes to position 47 - i. The flags share the top
// byte with v, so v must be below 2^381: p has the top byte 0x1a, which with flag 0x80 becomes
// 0x9a.
g1_bytes big_endian(const u384 &v, uint8_t flags) {
    g1_bytes out;
    for (size_t i = 0; i < 48; ++i)
        out[47 - i] = static_cast<uint8_t>(v[i / 8] >> (8 * (i % 8)));
    out[0] |= flags;
    return out;
}

enum class encoding_kind {
    g1,
    curve,
    small_order,
    order_3,
    infinity,
    infinity_with_bits,
    uncompressed_flag,
    x_is_p,
    x_above_p,
    top_bits_set,
    not_on_curve,
    random_bytes,
};

g1_bytes encoding_of(encoding_kind kind, std::mt19937_64 &random) {
    // Drawn before the switch, so each call takes this value from the generator even for kinds
    // that do not use it.
    const uint8_t sign = random() % 2 ? 0x20 : 0;
    switch (kind) {
    case encoding_kind::g1:
        return compressed(point_of_kind(point_kind::g1, random));
    case encoding_kind::curve:
        return compressed(point_of_kind(point_kind::curve, random));
    case encoding_kind::small_order: {
        blst_p1_affine p;
        // r times a random point can be infinity, which has an encoding of its own kind. Such
        // draws are repeated.
        do
            p = point_of_kind(point_kind::small_order, random);
        while (blst_p1_affine_is_inf(&p));
        return compressed(p);
    }
    case encoding_kind::order_3: // x = 0: blst refuses it after its root
        return big_endian(small(0), static_cast<uint8_t>(0x80 | sign));
    case encoding_kind::infinity:
        return big_endian(small(0), 0xc0);
    case encoding_kind::infinity_with_bits: {
        g1_bytes out = big_endian(small(0), static_cast<uint8_t>(0xc0 | sign));
        // With the sign flag set, that flag is already the stray bit. Without it, one of the bytes
        // 1 to 47 is set to 1, so the encoding is malformed either way.
        if (!sign)
            out[1 + random() % 47] = 1;
        return out;
    }
    case encoding_kind::uncompressed_flag: {
        g1_bytes out = compressed(point_of_kind(point_kind::g1, random));
        out[0] &= 0x7f;
        return out;
    }
    case encoding_kind::x_is_p:
        return big_endian(modulus(), static_cast<uint8_t>(0x80 | sign));
    case encoding_kind::x_above_p:
        return big_endian(plus(modulus(), small(1 + random() % 1000)),
                          static_cast<uint8_t>(0x80 | sign));
    case encoding_kind::top_bits_set: // x = 2^381 - 1
        return big_endian(ones(381), static_cast<uint8_t>(0x80 | sign));
    case encoding_kind::not_on_curve:
        for (;;) {
            g1_bytes out;
            for (uint8_t &byte : out)
                byte = static_cast<uint8_t>(random());
            // Keeping x below 2^380, and so below p, means that the encoding can only fail at the
            // curve equation and not at the range check.
            out[0] = static_cast<uint8_t>((out[0] & 0x0f) | 0x80 | sign);
            blst_p1_affine p;
            if (blst_p1_uncompress(&p, out.data()) == BLST_POINT_NOT_ON_CURVE)
                return out;
        }
    case encoding_kind::random_bytes: {
        g1_bytes out;
        for (uint8_t &byte : out)
            byte = static_cast<uint8_t>(random());
        return out;
    }
    }
    // Reached only for a value that is no enumerator, since each case above returns.
    return {};
}

// The every_kind case draws from this list, so a new enumerator is tested only once it is added
// here as well.
constexpr encoding_kind ALL_ENCODINGS[] = {
    encoding_kind::g1,
    encoding_kind::curve,
    encoding_kind::small_order,
    encoding_kind::order_3,
    encoding_kind::infinity,
    encoding_kind::infinity_with_bits,
    encoding_kind::uncompressed_flag,
    encoding_kind::x_is_p,
    encoding_kind::x_above_p,
    encoding_kind::top_bits_set,
    encoding_kind::not_on_curve,
    encoding_kind::random_bytes,
};

struct decompression_case {
    const char *name;
    std::vector<encoding_kind> kinds; // drawn at random for each encoding
};

void PrintTo(const decompression_case &c, std::ostream *os) {
    *os << c.name;
}

class UncompressBatch : public testing::TestWithParam<decompression_case> {};

// Each result is blst_p1_uncompress's, and so is the point where it succeeds.
TEST_P(UncompressBatch, EqualsBlstForEachEncoding) {
    const decompression_case &c = GetParam();
    // The seed differs between the cases because their lists have different lengths: 6, 7, 10 and
    // 17. Two cases with lists of equal length would start from the same sequence.
    std::mt19937_64 random(5 + c.kinds.size());
    size_t successes = 0;
    for (size_t count : {1, 8, 13, 16, 40}) {
        std::vector<g1_bytes> encodings(count);
        std::vector<const uint8_t *> pointers(count);
        for (size_t i = 0; i < count; ++i) {
            encodings[i] = encoding_of(c.kinds[random() % c.kinds.size()], random);
            // The pointers stay valid because encodings has its final size before the loop and is
            // never grown.
            pointers[i] = encodings[i].data();
        }
        std::vector<blst_p1_affine> out(count);
        // Preset to an error that decoding does not return, so an entry left unwritten cannot
        // match by chance.
        std::vector<BLST_ERROR> results(count, BLST_VERIFY_FAIL);
        qmtoken_p1_uncompress_batch(out.data(), results.data(), pointers.data(), count);
        for (size_t i = 0; i < count; ++i) {
            blst_p1_affine want;
            const BLST_ERROR want_result = blst_p1_uncompress(&want, pointers[i]);
            ASSERT_EQ(results[i], want_result) << c.name << ", " << count << ", encoding " << i;
            // The output point is compared only on success. What a refused encoding leaves in out
            // is not laid down here.
            if (want_result == BLST_SUCCESS) {
                ++successes;
                EXPECT_EQ(memcmp(&out[i], &want, sizeof want), 0)
                    << c.name << ", " << count << ", encoding " << i;
            }
        }
    }
    // Guards against a case that passes because every encoding in it was refused.
    EXPECT_GT(successes, 0u) << c.name;
}

// Repeating a kind in a list raises its share: g1 fills three of five places in the
// mostly_g1_some_refused case, so most groups mix good and refused encodings.
INSTANTIATE_TEST_SUITE_P(
    Encodings, UncompressBatch,
    testing::Values(
        decompression_case{"g1", {encoding_kind::g1}},
        decompression_case{"outside_g1", {encoding_kind::curve, encoding_kind::small_order}},
        decompression_case{"mostly_g1_some_refused",
                           {encoding_kind::g1, encoding_kind::g1, encoding_kind::g1,
                            encoding_kind::not_on_curve, encoding_kind::x_above_p}},
        decompression_case{"every_kind", {std::begin(ALL_ENCODINGS), std::end(ALL_ENCODINGS)}}),
    [](const testing::TestParamInfo<decompression_case> &info) {
        return std::string(info.param.name);
    });

// The choice of path: the CPU's, unless QMTOKEN_SIMD=off.
TEST(SimdChoice, FollowsTheCpuAndTheVariable) {
    const char *setting = getenv("QMTOKEN_SIMD");
    // Only the exact word off counts. Any other setting, such as OFF or 0, is expected to leave
    // the choice to the CPU.
    const bool off = setting != nullptr && std::string(setting) == "off";
    EXPECT_EQ(qmtoken_simd_enabled(), qmtoken_cpu_has_ifma() && !off);
    if (!qmtoken_cpu_has_ifma())
        std::printf("this CPU has no AVX-512 IFMA: the scalar path runs\n");
}

} // namespace
