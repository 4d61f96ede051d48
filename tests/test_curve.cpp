// The curve primitives against blst: every result is compared, as compressed
// bytes or as Fp12 values, with what blst's own functions give for the same
// input. Inputs come from seeded generators, so a failure repeats.
#include "qmtoken_curve.h"
#include "qmtoken_fp8.h"

#include <algorithm>
#include <array>
#include <blst.h>
#include <blst_aux.h>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr uint8_t TAG[] = {'M', 'Y', '-', 'D', 'S', 'T'};

using g1_bytes = std::array<uint8_t, 48>;
using g2_bytes = std::array<uint8_t, 96>;

g1_bytes compressed(const blst_p1 &point) {
    g1_bytes out;
    blst_p1_compress(out.data(), &point);
    return out;
}

g1_bytes cleared(const blst_p1 &point) {
    blst_p1 out;
    qmtoken_clear_cofactor(&out, &point);
    return compressed(out);
}

void fill(std::mt19937_64 &random, uint8_t *out, size_t length) {
    for (size_t i = 0; i < length; ++i)
        out[i] = static_cast<uint8_t>(random());
}

blst_fp fp_of(uint64_t value) {
    const uint64_t limbs[6] = {value};
    blst_fp out;
    blst_fp_from_uint64(&out, limbs);
    return out;
}

// Below 2^380 < p, so a reduced element.
blst_fp random_fp(std::mt19937_64 &random) {
    uint8_t bytes[48];
    fill(random, bytes, sizeof bytes);
    bytes[0] &= 0x0f;
    blst_fp out;
    blst_fp_from_bendian(&out, bytes);
    return out;
}

blst_fp negated(const blst_fp &a) {
    blst_fp out;
    blst_fp_cneg(&out, &a, true);
    return out;
}

blst_scalar keygen(std::mt19937_64 &random) {
    uint8_t ikm[32];
    fill(random, ikm, sizeof ikm);
    blst_scalar secret;
    blst_keygen(&secret, ikm, sizeof ikm, nullptr, 0);
    return secret;
}

g2_bytes public_key(const blst_scalar &secret) {
    blst_p2 point;
    blst_sk_to_pk_in_g2(&point, &secret);
    g2_bytes out;
    blst_p2_compress(out.data(), &point);
    return out;
}

// A point of G1 with no known relation to the others.
blst_p1 random_g1(std::mt19937_64 &random) {
    uint8_t message[32];
    fill(random, message, sizeof message);
    blst_p1 out;
    blst_hash_to_g1(&out, message, sizeof message, TAG, sizeof TAG, nullptr, 0);
    return out;
}

blst_p1_affine affine_of(const blst_p1 &point) {
    blst_p1_affine out;
    blst_p1_to_affine(&out, &point);
    return out;
}

// ---------------------------------------------------------------- the hash

enum class augmentation_kind { random_96, public_keys, none, random_length };

struct hash_case {
    const char *name;
    augmentation_kind kind;
    uint64_t seed;
    size_t count;
};

void PrintTo(const hash_case &c, std::ostream *os) {
    *os << c.name;
}

class HashToCurve : public testing::TestWithParam<hash_case> {};

// h_eff * Q is blst_hash_to_g1 for Token IDs of 1..32 bytes; Q lies on E.
// Every 16th ID is also hashed with one bit flipped, which must not match.
TEST_P(HashToCurve, ClearedEqualsBlst) {
    const hash_case &c = GetParam();
    std::mt19937_64 random(c.seed);
    std::vector<uint8_t> augmentation;
    for (size_t i = 0; i < c.count; ++i) {
        switch (c.kind) {
        case augmentation_kind::random_96:
            augmentation.resize(96);
            fill(random, augmentation.data(), 96);
            break;
        case augmentation_kind::public_keys:
            if (i % 16 == 0) {
                blst_scalar secret = keygen(random);
                g2_bytes key = public_key(secret);
                augmentation.assign(key.begin(), key.end());
            }
            break;
        case augmentation_kind::none:
            augmentation.clear();
            break;
        case augmentation_kind::random_length:
            augmentation.resize(random() % (QMTOKEN_CURVE_INPUT_MAX - 32 + 1));
            fill(random, augmentation.data(), augmentation.size());
            break;
        }
        uint8_t id[32];
        size_t id_length = 1 + random() % 32;
        fill(random, id, id_length);

        blst_p1 expected;
        blst_hash_to_g1(&expected, id, id_length, TAG, sizeof TAG, augmentation.data(),
                        augmentation.size());
        blst_p1 q;
        ASSERT_EQ(qmtoken_hash_to_curve_uncleared(&q, id, id_length, augmentation.data(),
                                                  augmentation.size()),
                  0);
        ASSERT_TRUE(blst_p1_on_curve(&q)) << "ID " << i;
        ASSERT_EQ(cleared(q), compressed(expected)) << "ID " << i << ", " << id_length << " bytes";

        if (i % 16 == 0) {
            id[random() % id_length] ^= static_cast<uint8_t>(1u << (random() % 8));
            ASSERT_EQ(qmtoken_hash_to_curve_uncleared(&q, id, id_length, augmentation.data(),
                                                      augmentation.size()),
                      0);
            ASSERT_NE(cleared(q), compressed(expected)) << "ID " << i << " with a bit flipped";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Augmentations, HashToCurve,
    testing::Values(hash_case{"random_96_a", augmentation_kind::random_96, 1, 8000},
                    hash_case{"random_96_b", augmentation_kind::random_96, 2, 8000},
                    hash_case{"public_keys", augmentation_kind::public_keys, 3, 8000},
                    hash_case{"none", augmentation_kind::none, 4, 2000},
                    hash_case{"random_length", augmentation_kind::random_length, 5, 2000}),
    [](const testing::TestParamInfo<hash_case> &info) { return std::string(info.param.name); });

// The input limit: augmentation and message up to QMTOKEN_CURVE_INPUT_MAX
// bytes together are hashed as blst hashes them; one byte more is refused
// and out is left as it was, also when the lengths would wrap around.
TEST(HashToCurveLimit, RefusesLongerInputUntouched) {
    std::mt19937_64 random(6);
    std::vector<uint8_t> input(QMTOKEN_CURVE_INPUT_MAX + 1);
    fill(random, input.data(), input.size());
    const uint8_t *augmentation = input.data();
    const uint8_t *message = input.data() + 100;

    blst_p1 q, expected;
    ASSERT_EQ(qmtoken_hash_to_curve_uncleared(&q, message, QMTOKEN_CURVE_INPUT_MAX - 100,
                                              augmentation, 100),
              0);
    blst_hash_to_g1(&expected, message, QMTOKEN_CURVE_INPUT_MAX - 100, TAG, sizeof TAG,
                    augmentation, 100);
    EXPECT_EQ(cleared(q), compressed(expected));

    ASSERT_EQ(qmtoken_hash_to_curve_uncleared(&q, nullptr, 0, nullptr, 0), 0);
    blst_hash_to_g1(&expected, nullptr, 0, TAG, sizeof TAG, nullptr, 0);
    EXPECT_EQ(cleared(q), compressed(expected));

    struct too_long {
        size_t message_length, augmentation_length;
    };
    const too_long cases[] = {{QMTOKEN_CURVE_INPUT_MAX + 1 - 100, 100},
                              {QMTOKEN_CURVE_INPUT_MAX + 1, 0},
                              {0, QMTOKEN_CURVE_INPUT_MAX + 1},
                              {1, SIZE_MAX},
                              {SIZE_MAX, 1}};
    for (const too_long &c : cases) {
        blst_p1 untouched;
        memset(&untouched, 0x5a, sizeof untouched);
        blst_p1 out = untouched;
        EXPECT_EQ(qmtoken_hash_to_curve_uncleared(&out, message, c.message_length, augmentation,
                                                  c.augmentation_length),
                  1)
            << c.message_length << " + " << c.augmentation_length;
        EXPECT_EQ(memcmp(&out, &untouched, sizeof out), 0);
    }
}

// The batch: each Q equals the one-message hash before clearing, and after
// clearing blst_hash_to_g1, for IDs of one length per batch as a verifier
// hashes them, a fresh key per batch, batches across the chunk size.
struct batch_hash_case {
    const char *name;
    size_t id_length, batch_size, batches;
    bool augmented;
};

void PrintTo(const batch_hash_case &c, std::ostream *os) {
    *os << c.name;
}

class HashToCurveBatch : public testing::TestWithParam<batch_hash_case> {};

blst_p1 jacobian_of(const blst_p1_affine &point) {
    blst_p1 out;
    blst_p1_from_affine(&out, &point);
    return out;
}

TEST_P(HashToCurveBatch, EqualsOneByOneAndBlst) {
    const batch_hash_case &c = GetParam();
    std::mt19937_64 random(50 + c.id_length + c.batch_size);
    for (size_t batch = 0; batch < c.batches; ++batch) {
        g2_bytes key{};
        if (c.augmented)
            key = public_key(keygen(random));
        const uint8_t *augmentation = c.augmented ? key.data() : nullptr;
        size_t augmentation_length = c.augmented ? key.size() : 0;
        std::vector<uint8_t> ids(c.batch_size * c.id_length);
        fill(random, ids.data(), ids.size());
        std::vector<const uint8_t *> messages(c.batch_size);
        for (size_t i = 0; i < c.batch_size; ++i)
            messages[i] = ids.data() + i * c.id_length;
        std::vector<blst_p1_affine> out(c.batch_size);
        ASSERT_EQ(qmtoken_hash_to_curve_uncleared_batch(out.data(), messages.data(), c.id_length,
                                                        c.batch_size, augmentation,
                                                        augmentation_length),
                  0);
        for (size_t i = 0; i < c.batch_size; ++i) {
            blst_p1 single, expected;
            ASSERT_EQ(qmtoken_hash_to_curve_uncleared(&single, messages[i], c.id_length,
                                                      augmentation, augmentation_length),
                      0);
            blst_hash_to_g1(&expected, messages[i], c.id_length, TAG, sizeof TAG, augmentation,
                            augmentation_length);
            blst_p1 q = jacobian_of(out[i]);
            ASSERT_EQ(compressed(q), compressed(single)) << "batch " << batch << ", ID " << i;
            ASSERT_EQ(cleared(q), compressed(expected)) << "batch " << batch << ", ID " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Batches, HashToCurveBatch,
                         testing::Values(batch_hash_case{"ids_16_full_verifier_batches", 16, 256,
                                                         12, true},
                                         batch_hash_case{"ids_1_across_the_chunk_size", 1,
                                                         QMTOKEN_HASH_CHUNK + 1, 40, true},
                                         batch_hash_case{"ids_32_one_short_of_the_chunk_size", 32,
                                                         QMTOKEN_HASH_CHUNK - 1, 40, true},
                                         batch_hash_case{"ids_2_one_at_a_time", 2, 1, 200, true},
                                         batch_hash_case{"no_augmentation", 16, 100, 10, false}),
                         [](const testing::TestParamInfo<batch_hash_case> &info) {
                             return std::string(info.param.name);
                         });

TEST(HashToCurveBatchLimit, RefusesLongerInputUntouched) {
    uint8_t input[QMTOKEN_CURVE_INPUT_MAX + 1] = {};
    const uint8_t *messages[2] = {input, input};
    blst_p1_affine out[2];
    memset(out, 0x5a, sizeof out);
    blst_p1_affine untouched[2];
    memcpy(untouched, out, sizeof out);
    EXPECT_EQ(qmtoken_hash_to_curve_uncleared_batch(out, messages, 101, 2, input,
                                                    QMTOKEN_CURVE_INPUT_MAX - 100),
              1);
    EXPECT_EQ(memcmp(out, untouched, sizeof out), 0);
    EXPECT_EQ(qmtoken_hash_to_curve_uncleared_batch(out, messages, SIZE_MAX, 2, input, 1), 1);
    EXPECT_EQ(memcmp(out, untouched, sizeof out), 0);
    EXPECT_EQ(qmtoken_hash_to_curve_uncleared_batch(out, messages, 100, 2, input,
                                                    QMTOKEN_CURVE_INPUT_MAX - 100),
              0);
    EXPECT_NE(memcmp(out, untouched, sizeof out), 0);
}

// ------------------------------------------------------ the cofactor clearing

// h_eff * P as blst_p1_mult with h_eff's 64 bits gives it, also in place, for
// points of E outside G1 (which the clearing brings into G1), for a point of
// G1 and for the point at infinity.
TEST(ClearCofactor, EqualsMultiplicationByHeff) {
    const uint8_t h_eff[8] = {0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0xd2}; // little-endian
    std::mt19937_64 random(40);
    std::vector<blst_p1> points;
    for (int i = 0; i < 50; ++i) {
        blst_fp u = random_fp(random);
        blst_p1 q;
        qmtoken_map_to_curve_uncleared(&q, &u, nullptr);
        EXPECT_FALSE(blst_p1_in_g1(&q)) << "point " << i;
        points.push_back(q);
    }
    points.push_back(random_g1(random));
    blst_p1 infinity;
    memset(&infinity, 0, sizeof infinity);
    points.push_back(infinity);
    for (size_t i = 0; i < points.size(); ++i) {
        blst_p1 expected, in_place = points[i];
        blst_p1_mult(&expected, &points[i], h_eff, 64);
        qmtoken_clear_cofactor(&in_place, &in_place);
        EXPECT_EQ(cleared(points[i]), compressed(expected)) << "point " << i;
        EXPECT_EQ(compressed(in_place), compressed(expected)) << "point " << i;
        EXPECT_TRUE(blst_p1_in_g1(&in_place)) << "point " << i;
    }
    EXPECT_EQ(compressed(points.back())[0], 0xc0);
}

// ----------------------------------------------------------------- the map

// 0, 1, -1 and the two roots s of Z s^2 = -1 (Z = 11): the SWU denominator
// Z^2 u^4 + Z u^2 vanishes at 0 and at s. -1/Z is a square because Z and -1
// are not (p = 3 mod 4); the test confirms that rather than assume it.
std::vector<blst_fp> chosen_elements() {
    blst_fp z = fp_of(11), minus_inverse_z, s;
    blst_fp_inverse(&minus_inverse_z, &z);
    blst_fp_cneg(&minus_inverse_z, &minus_inverse_z, true);
    EXPECT_FALSE(blst_fp_is_square(&z));
    EXPECT_TRUE(blst_fp_sqrt(&s, &minus_inverse_z)) << "-1/Z is no square mod p";
    const blst_fp zero = fp_of(0), one = fp_of(1);
    blst_fp check;
    blst_fp_sqr(&check, &s);
    blst_fp_mul(&check, &check, &z);
    blst_fp_add(&check, &check, &one);
    EXPECT_EQ(memcmp(&check, &zero, sizeof check), 0) << "Z s^2 + 1 != 0";
    return {zero, one, negated(one), s, negated(s)};
}

g1_bytes blst_map(const blst_fp &u0, const blst_fp *u1) {
    blst_p1 out;
    blst_map_to_g1(&out, &u0, u1);
    return compressed(out);
}

// The point before clearing, compressed.
g1_bytes uncleared(const blst_fp &u) {
    blst_p1 q;
    qmtoken_map_to_curve_uncleared(&q, &u, nullptr);
    return compressed(q);
}

g1_bytes our_map(const blst_fp &u0, const blst_fp *u1) {
    blst_p1 q;
    qmtoken_map_to_curve_uncleared(&q, &u0, u1);
    EXPECT_TRUE(blst_p1_on_curve(&q));
    return cleared(q);
}

TEST(MapToCurve, OneElementEqualsBlst) {
    std::mt19937_64 random(7);
    std::vector<blst_fp> elements = chosen_elements();
    for (int i = 0; i < 300; ++i)
        elements.push_back(random_fp(random));
    std::set<g1_bytes> seen;
    for (size_t i = 0; i < elements.size(); ++i) {
        g1_bytes ours = our_map(elements[i], nullptr);
        ASSERT_EQ(ours, blst_map(elements[i], nullptr)) << "element " << i;
        seen.insert(ours);
    }
    // 0, s and -s all take the exceptional x = B'/(Z A'), and y takes u's
    // sign: 0 lands where the even root lands, the odd root on the negation.
    // Every other element gives a point of its own.
    EXPECT_EQ(seen.size(), elements.size() - 1);
    uint64_t s_limbs[6];
    blst_uint64_from_fp(s_limbs, &elements[3]);
    bool s_is_odd = s_limbs[0] & 1;
    g1_bytes at_zero = uncleared(elements[0]), at_even = uncleared(elements[s_is_odd ? 4 : 3]),
             at_odd = uncleared(elements[s_is_odd ? 3 : 4]);
    EXPECT_EQ(at_even, at_zero);
    at_odd[0] ^= 0x20; // the sign flag
    EXPECT_EQ(at_odd, at_zero);
}

// Pairs of the chosen elements (among them u + u, a doubling, and u + (-u),
// the point at infinity), a random element with itself and with its
// negation, and random pairs.
TEST(MapToCurve, TwoElementsEqualBlst) {
    std::mt19937_64 random(8);
    std::vector<std::pair<blst_fp, blst_fp>> pairs;
    std::vector<blst_fp> chosen = chosen_elements();
    for (const blst_fp &a : chosen)
        for (const blst_fp &b : chosen)
            pairs.emplace_back(a, b);
    for (int i = 0; i < 50; ++i) {
        blst_fp u = random_fp(random);
        pairs.emplace_back(u, u);
        pairs.emplace_back(u, negated(u));
        pairs.emplace_back(chosen[i % chosen.size()], u);
    }
    for (int i = 0; i < 300; ++i)
        pairs.emplace_back(random_fp(random), random_fp(random));

    size_t infinities = 0;
    for (size_t i = 0; i < pairs.size(); ++i) {
        g1_bytes ours = our_map(pairs[i].first, &pairs[i].second);
        ASSERT_EQ(ours, blst_map(pairs[i].first, &pairs[i].second)) << "pair " << i;
        infinities += ours[0] == 0xc0;
    }
    // u + (-u) for the four chosen u but 0 and the 50 random ones; and 0 + s
    // or 0 + (-s), whose points share x = B'/(Z A') and differ in y, both ways
    // round.
    EXPECT_EQ(infinities, 4u + 2u + 50u);
}

// The batch map on the same pairs, shuffled so that the exceptional ones
// (doublings, opposite points summing to infinity, the exceptional x) sit
// among ordinary ones and across chunk borders: each point equals the
// one-pair map, and a point at infinity spoils none of its batch.
TEST(MapToCurve, BatchEqualsOneByOneAndBlst) {
    std::mt19937_64 random(12);
    std::vector<blst_fp> chosen = chosen_elements();
    std::vector<blst_fp> u0, u1;
    for (const blst_fp &a : chosen)
        for (const blst_fp &b : chosen) {
            u0.push_back(a);
            u1.push_back(b);
        }
    for (int i = 0; i < 20; ++i) {
        blst_fp u = random_fp(random);
        u0.insert(u0.end(), {u, u, chosen[i % chosen.size()]});
        u1.insert(u1.end(), {u, negated(u), u});
    }
    for (int i = 0; i < 100; ++i) {
        u0.push_back(random_fp(random));
        u1.push_back(random_fp(random));
    }
    for (size_t i = u0.size() - 1; i > 0; --i) {
        size_t j = random() % (i + 1);
        std::swap(u0[i], u0[j]);
        std::swap(u1[i], u1[j]);
    }
    for (size_t batch : {size_t{1}, QMTOKEN_HASH_CHUNK - 1, QMTOKEN_HASH_CHUNK, u0.size()}) {
        std::vector<blst_p1_affine> out(u0.size());
        for (size_t done = 0; done < u0.size(); done += batch) {
            size_t n = std::min(batch, u0.size() - done);
            qmtoken_map_to_curve_uncleared_batch(out.data() + done, u0.data() + done,
                                                 u1.data() + done, n);
        }
        size_t infinities = 0;
        for (size_t i = 0; i < u0.size(); ++i) {
            blst_p1 single;
            qmtoken_map_to_curve_uncleared(&single, &u0[i], &u1[i]);
            blst_p1 q = jacobian_of(out[i]);
            ASSERT_EQ(compressed(q), compressed(single))
                << "batches of " << batch << ", pair " << i;
            ASSERT_EQ(cleared(q), blst_map(u0[i], &u1[i]))
                << "batches of " << batch << ", pair " << i;
            infinities += blst_p1_affine_is_inf(&out[i]);
        }
        EXPECT_EQ(infinities, 4u + 2u + 20u) << "batches of " << batch; // as TwoElementsEqualBlst
    }
}

// ------------------------------------------------------- the subgroup check

blst_scalar scalar_from_hex(const char *hex);

blst_p1 times(const blst_p1 &point, const char *hex, size_t bits) {
    // Below 176 bits, or at or above r, blst_p1_mult is a plain windowed
    // multiplication, right for points outside G1 too (its GLV path is not).
    blst_scalar scalar = scalar_from_hex(hex);
    blst_p1 out;
    blst_p1_mult(&out, &point, scalar.b, bits);
    return out;
}

// A point of the curve with a random x, hardly ever in G1.
blst_p1 random_curve_point(std::mt19937_64 &random) {
    for (;;) {
        uint8_t bytes[48];
        fill(random, bytes, sizeof bytes);
        bytes[0] = static_cast<uint8_t>((bytes[0] & 0x1f) | 0x80); // compressed, x < 2^381
        blst_p1_affine affine;
        if (blst_p1_uncompress(&affine, bytes) == BLST_SUCCESS)
            return jacobian_of(affine);
    }
}

constexpr const char *R_HEX = "0x73eda753299d7d483339d80809a1d80553bda402fffe5bfeffffffff00000001";

// r times a random point: a point of order dividing
// h = 3 * 11^2 * 10177^2 * 859267^2 * 52437899^2, then times the cofactor of
// one prime l of h: order l or 1.
blst_p1 small_order_point(std::mt19937_64 &random, const char *h_over_l2) {
    return times(times(random_curve_point(random), R_HEX, 255), h_over_l2, 127);
}

enum class point_kind { g1, curve, order_3, order_l, g1_plus_order_3, infinity, minus_g1 };

blst_p1_affine point_of_kind(point_kind kind, std::mt19937_64 &random) {
    // h / l^2 for the primes l whose square divides h: r P has an l-part
    // of exponent l, which this multiplication keeps and no other part.
    static const char *const H_OVER_L2[] = {"0x797dfbc5773068627ab75c63702343",
                                            "0x94d4c6a74630149c028dca02b",
                                            "0x558393c2eebd2b6760b113", "0x5e0d04a695e4a558443"};
    blst_p1 p;
    switch (kind) {
    case point_kind::g1:
        p = random_g1(random);
        break;
    case point_kind::curve:
        p = random_curve_point(random);
        break;
    case point_kind::order_3:
    case point_kind::g1_plus_order_3: {
        // (0, +-2): x = 0 makes an inflection point, of order 3 (which
        // blst_p1_uncompress refuses outright, so it is built here).
        blst_p1_affine t{fp_of(0), fp_of(2)};
        if (random() % 2)
            t.y = negated(t.y);
        EXPECT_TRUE(blst_p1_affine_on_curve(&t));
        p = jacobian_of(t);
        if (kind == point_kind::g1_plus_order_3) {
            blst_p1 g = random_g1(random);
            blst_p1_add_or_double(&p, &p, &g);
        }
        break;
    }
    case point_kind::order_l:
        do
            p = small_order_point(random, H_OVER_L2[random() % 4]);
        while (blst_p1_is_inf(&p));
        break;
    case point_kind::infinity:
        memset(&p, 0, sizeof p);
        break;
    case point_kind::minus_g1:
        p = random_g1(random);
        blst_p1_cneg(&p, true);
        break;
    }
    return affine_of(p);
}

struct g1_check_case {
    const char *name;
    std::vector<point_kind> kinds; // drawn at random for each point
    std::vector<size_t> batch_sizes;
};

void PrintTo(const g1_check_case &c, std::ostream *os) {
    *os << c.name;
}

class InG1Batch : public testing::TestWithParam<g1_check_case> {};

// Each result is blst_p1_affine_in_g1's, below, at and above the sizes where
// the batch takes over from blst and where it starts a second chunk; so is
// each of the batch that takes groups of eight to the vector path.
TEST_P(InG1Batch, EqualsBlstForEachPoint) {
    const g1_check_case &c = GetParam();
    std::mt19937_64 random(60 + c.kinds.size());
    auto work = std::make_unique<qmtoken_g1_check_work>();
    size_t in_g1 = 0, outside = 0;
    for (size_t size : c.batch_sizes) {
        std::vector<blst_p1_affine> points(size);
        for (blst_p1_affine &p : points)
            p = point_of_kind(c.kinds[random() % c.kinds.size()], random);
        std::vector<int> results(size, -1), simd_results(size, -1);
        qmtoken_in_g1_batch(results.data(), points.data(), size, work.get());
        qmtoken_in_g1_batch_simd(simd_results.data(), points.data(), size, work.get());
        for (size_t i = 0; i < size; ++i) {
            int expected = blst_p1_affine_in_g1(&points[i]);
            ASSERT_EQ(results[i], expected) << size << " points, point " << i;
            ASSERT_EQ(simd_results[i], expected)
                << size << " points, point " << i << ", vector path";
            (expected ? in_g1 : outside) += 1;
        }
    }
    // The table's kinds say which answers each case must have met.
    bool any_g1 = false, any_outside = false;
    for (point_kind k : c.kinds) {
        any_g1 |= k == point_kind::g1 || k == point_kind::infinity || k == point_kind::minus_g1;
        any_outside |=
            k != point_kind::g1 && k != point_kind::infinity && k != point_kind::minus_g1;
    }
    EXPECT_EQ(in_g1 > 0, any_g1);
    EXPECT_EQ(outside > 0, any_outside);
}

INSTANTIATE_TEST_SUITE_P(
    Points, InG1Batch,
    testing::Values(
        g1_check_case{"g1", {point_kind::g1, point_kind::minus_g1}, {QMTOKEN_G1_CHECK_MAX}},
        g1_check_case{"curve", {point_kind::curve}, {QMTOKEN_G1_CHECK_MIN}},
        g1_check_case{
            "small_orders", {point_kind::order_3, point_kind::order_l}, {QMTOKEN_G1_CHECK_MIN + 1}},
        g1_check_case{"mixed",
                      {point_kind::g1, point_kind::curve, point_kind::order_3, point_kind::order_l,
                       point_kind::g1_plus_order_3, point_kind::infinity, point_kind::minus_g1},
                      {1, QMTOKEN_G1_CHECK_MIN - 1, QMTOKEN_G1_CHECK_MIN, QMTOKEN_G1_CHECK_MAX + 1,
                       QMTOKEN_G1_CHECK_MAX + QMTOKEN_G1_CHECK_MIN}},
        g1_check_case{"mostly_g1_some_order_3",
                      {point_kind::g1, point_kind::g1, point_kind::g1, point_kind::g1,
                       point_kind::g1_plus_order_3, point_kind::order_3},
                      {QMTOKEN_G1_CHECK_MAX}}),
    [](const testing::TestParamInfo<g1_check_case> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------- the Miller loop

struct pairing_setup {
    blst_scalar secret;
    blst_p2_affine key;
    std::vector<blst_fp6> generator_lines, key_lines;
};

const pairing_setup &setup() {
    static const pairing_setup s = [] {
        std::mt19937_64 random(9);
        pairing_setup out;
        out.secret = keygen(random);
        blst_p2 key;
        blst_sk_to_pk_in_g2(&key, &out.secret);
        blst_p2_to_affine(&out.key, &key);
        out.generator_lines.resize(QMTOKEN_LINE_COUNT);
        out.key_lines.resize(QMTOKEN_LINE_COUNT);
        blst_precompute_lines(out.generator_lines.data(), blst_p2_affine_generator());
        blst_precompute_lines(out.key_lines.data(), &out.key);
        return out;
    }();
    return s;
}

// blst's value for one pair; one for the point at infinity.
blst_fp12 blst_loop(const std::vector<blst_fp6> &lines, const blst_p1_affine &p) {
    blst_fp12 out = *blst_fp12_one();
    if (!blst_p1_affine_is_inf(&p))
        blst_miller_loop_lines(&out, lines.data(), &p);
    return out;
}

std::array<uint8_t, 576> bytes_of(const blst_fp12 &a) {
    std::array<uint8_t, 576> out;
    blst_bendian_from_fp12(out.data(), &a);
    return out;
}

blst_fp12 final_exp(const blst_fp12 &a) {
    blst_fp12 out;
    blst_final_exp(&out, &a);
    return out;
}

struct loop_case {
    const char *name;
    bool a_at_infinity, b_at_infinity;
};

void PrintTo(const loop_case &c, std::ostream *os) {
    *os << c.name;
}

class MillerLoop : public testing::TestWithParam<loop_case> {};

// The shared loop equals blst's two loops multiplied, as the same Fp12
// element before the final exponentiation and after it.
TEST_P(MillerLoop, EqualsProductOfBlstLoops) {
    const loop_case &c = GetParam();
    const pairing_setup &s = setup();
    std::mt19937_64 random(10 + c.a_at_infinity + 2 * c.b_at_infinity);
    for (int i = 0; i < 12; ++i) {
        blst_p1_affine a = affine_of(random_g1(random)), b = affine_of(random_g1(random));
        if (c.a_at_infinity)
            memset(&a, 0, sizeof a);
        if (c.b_at_infinity)
            memset(&b, 0, sizeof b);
        blst_fp12 ours, expected;
        qmtoken_miller_loop_lines_2(&ours, s.generator_lines.data(), &a, s.key_lines.data(), &b);
        blst_fp12 fa = blst_loop(s.generator_lines, a), fb = blst_loop(s.key_lines, b);
        blst_fp12_mul(&expected, &fa, &fb);
        EXPECT_TRUE(blst_fp12_is_equal(&ours, &expected)) << "points " << i;
        EXPECT_EQ(bytes_of(ours), bytes_of(expected)) << "points " << i;
        blst_fp12 ours_final = final_exp(ours), expected_final = final_exp(expected);
        EXPECT_TRUE(blst_fp12_is_equal(&ours_final, &expected_final)) << "points " << i;
        EXPECT_EQ(c.a_at_infinity && c.b_at_infinity, blst_fp12_is_one(&ours_final));
    }
}

INSTANTIATE_TEST_SUITE_P(Points, MillerLoop,
                         testing::Values(loop_case{"both_points", false, false},
                                         loop_case{"a_at_infinity", true, false},
                                         loop_case{"b_at_infinity", false, true},
                                         loop_case{"both_at_infinity", true, true}),
                         [](const testing::TestParamInfo<loop_case> &info) {
                             return std::string(info.param.name);
                         });

// e(S, g2) e(-H, PK) = 1 exactly for S = sk H: not for another S, another H,
// or the two tables of lines swapped.
TEST(MillerLoopEquation, HoldsExactlyForSignatures) {
    const pairing_setup &s = setup();
    std::mt19937_64 random(20);
    for (int i = 0; i < 8; ++i) {
        blst_p1 h = random_g1(random), signature, other_signature;
        blst_sign_pk_in_g2(&signature, &h, &s.secret);
        blst_p1_add_or_double(&other_signature, &signature, blst_p1_generator());
        blst_p1 minus_h = h, minus_other_h = random_g1(random);
        blst_p1_cneg(&minus_h, true);
        blst_p1_cneg(&minus_other_h, true);

        struct equation {
            const char *name;
            const blst_fp6 *lines_a;
            blst_p1 a;
            const blst_fp6 *lines_b;
            blst_p1 b;
            bool holds;
        };
        const equation equations[] = {
            {"signature", s.generator_lines.data(), signature, s.key_lines.data(), minus_h, true},
            {"other signature", s.generator_lines.data(), other_signature, s.key_lines.data(),
             minus_h, false},
            {"other hash", s.generator_lines.data(), signature, s.key_lines.data(), minus_other_h,
             false},
            {"lines swapped", s.key_lines.data(), signature, s.generator_lines.data(), minus_h,
             false},
        };
        for (const equation &e : equations) {
            blst_p1_affine a = affine_of(e.a), b = affine_of(e.b);
            blst_fp12 f;
            qmtoken_miller_loop_lines_2(&f, e.lines_a, &a, e.lines_b, &b);
            blst_fp12 y = final_exp(f);
            EXPECT_EQ(blst_fp12_is_one(&y), e.holds) << e.name << ", points " << i;
        }
    }
}

// ------------------------------------------------------------- the signer

g1_bytes blst_signature(const blst_p1 &point, const blst_scalar &secret) {
    blst_p1 out;
    blst_sign_pk_in_g2(&out, &point, &secret);
    return compressed(out);
}

blst_scalar scalar_from_hex(const char *hex) {
    blst_scalar out;
    blst_scalar_from_hexascii(&out, reinterpret_cast<const byte *>(hex));
    return out;
}

struct key_case {
    const char *name;
    blst_scalar secret;
};

std::vector<key_case> signing_keys() {
    std::mt19937_64 random(30);
    return {
        {"keygen_1", keygen(random)},
        {"keygen_2", keygen(random)},
        {"keygen_3", keygen(random)},
        {"one", scalar_from_hex("0x1")},
        {"r_minus_1",
         scalar_from_hex("0x73eda753299d7d483339d80809a1d80553bda402fffe5bfeffffffff00000000")},
        // Outside 1..r-1: taken point by point through blst_sign_pk_in_g2.
        {"zero", scalar_from_hex("0x0")},
        {"r",
         scalar_from_hex("0x73eda753299d7d483339d80809a1d80553bda402fffe5bfeffffffff00000001")},
        {"all_ones",
         scalar_from_hex("0xffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff")},
    };
}

// Points of G1 with points at infinity at the given places, some all zero,
// some a sum P + (-P) that has Z = 0 but other coordinates set.
std::vector<blst_p1> points_with_infinities(std::mt19937_64 &random, size_t count,
                                            const std::vector<size_t> &infinite) {
    std::vector<blst_p1> points(count);
    for (blst_p1 &p : points)
        p = random_g1(random);
    for (size_t n = 0; n < infinite.size(); ++n) {
        blst_p1 &p = points[infinite[n]];
        if (n % 2 == 0) {
            memset(&p, 0, sizeof p);
        } else {
            blst_p1 minus = p;
            blst_p1_cneg(&minus, true);
            blst_p1_add_or_double(&p, &p, &minus);
        }
        EXPECT_TRUE(blst_p1_is_inf(&p));
    }
    return points;
}

// Byte for byte blst_sign_pk_in_g2 and blst_p1_compress, for k = 1, 2, 7, 64
// and across chunk borders (65, 130), with points at infinity among them.
TEST(SignPoints, EqualsBlstSignForEachPoint) {
    std::mt19937_64 random(31);
    struct count_case {
        size_t count;
        std::vector<size_t> infinite;
    };
    const count_case counts[] = {{1, {}},        {1, {0}},
                                 {2, {}},        {2, {1}},
                                 {7, {0, 3, 6}}, {7, {0, 1, 2, 3, 4, 5, 6}},
                                 {64, {0, 63}},  {64, {}},
                                 {65, {64}},     {130, {5, 64, 129}}};
    const g1_bytes infinity = [] {
        g1_bytes b{};
        b[0] = 0xc0;
        return b;
    }();
    std::vector<key_case> keys = signing_keys();
    for (const key_case &key : keys) {
        for (const count_case &c : counts) {
            std::vector<blst_p1> points = points_with_infinities(random, c.count, c.infinite);
            std::vector<std::array<uint8_t, 48>> out(c.count);
            qmtoken_sign_points(reinterpret_cast<uint8_t(*)[48]>(out.data()), points.data(),
                                c.count, &key.secret);
            for (size_t i = 0; i < c.count; ++i) {
                ASSERT_EQ(out[i], blst_signature(points[i], key.secret))
                    << key.name << ", " << c.count << " points, point " << i;
            }
            for (size_t i : c.infinite)
                EXPECT_EQ(out[i], infinity) << key.name << ", point " << i;
        }
    }
    // The comparison tells keys apart: another key gives other bytes.
    blst_p1 p = random_g1(random);
    uint8_t first[1][48], second[1][48];
    qmtoken_sign_points(first, &p, 1, &keys[0].secret);
    qmtoken_sign_points(second, &p, 1, &keys[1].secret);
    EXPECT_NE(memcmp(first, second, 48), 0);
}

// ------------------------------------ what blst 0.3.10 does beyond its header
//
// The curve code relies on three behaviours of blst 0.3.10 that blst.h does
// not promise. Each has a test of its name here, so that another blst (given
// through BLST_ROOT) that changes one fails that test; the code that relies
// on it is then to be read again.

// k P by double-and-add from the top of nbits bits: right for every point
// of the curve, as no endomorphism is used.
blst_p1 plain_times(const blst_p1 &point, const blst_scalar &k, size_t nbits) {
    blst_p1 out;
    memset(&out, 0, sizeof out);
    for (size_t bit = nbits; bit-- > 0;) {
        blst_p1_double(&out, &out);
        if ((k.b[bit / 8] >> (bit % 8)) & 1)
            blst_p1_add_or_double(&out, &out, &point);
    }
    return out;
}

// A random scalar of at most nbits bits.
blst_scalar random_scalar(std::mt19937_64 &random, size_t nbits) {
    blst_scalar k{};
    fill(random, k.b, (nbits + 7) / 8);
    if (nbits % 8 != 0)
        k.b[nbits / 8] &= static_cast<uint8_t>((1u << (nbits % 8)) - 1);
    k.b[(nbits - 1) / 8] |= static_cast<uint8_t>(1u << ((nbits - 1) % 8)); // nbits long
    return k;
}

// r + k, byte by byte (little-endian); below 2^255 for k below 2^251.
blst_scalar r_plus(const blst_scalar &r, const blst_scalar &k) {
    blst_scalar out;
    unsigned carry = 0;
    for (size_t i = 0; i < sizeof out.b; ++i) {
        carry += unsigned{r.b[i]} + k.b[i];
        out.b[i] = static_cast<uint8_t>(carry);
        carry >>= 8;
    }
    return out;
}

// blst_p1_mult takes blst_sign_pk_in_g2's GLV multiplication for scalars of
// 176 to 256 bits below r, and a plain multiplication otherwise.
// qmtoken_sign_points relies on it: its bytes equal blst_sign_pk_in_g2's,
// with the same constant-time multiplication, for keys in 1..r-1, and keys
// outside that range go through blst_sign_pk_in_g2 itself. The two paths
// are told apart on a point of the curve outside G1, where the
// endomorphism that GLV uses is no multiplication by a scalar.
TEST(BlstBehaviour, P1MultTakesTheGlvPathFor176To256BitScalarsBelowR) {
    std::mt19937_64 random(40);
    const blst_p1 point = random_curve_point(random);
    ASSERT_FALSE(blst_p1_in_g1(&point));
    const blst_scalar r = scalar_from_hex(R_HEX);
    const struct {
        const char *name;
        size_t nbits;
        blst_scalar k;
        bool glv;
    } CASES[] = {
        {"175 bits", 175, random_scalar(random, 175), false},
        {"176 bits", 176, random_scalar(random, 176), true},
        {"200 bits", 200, random_scalar(random, 200), true},
        {"a key, 255 bits", 255, keygen(random), true},
        {"a key, 256 bits", 256, keygen(random), true},
        {"255 bits above r", 255, r_plus(r, random_scalar(random, 251)), false},
        {"256 bits above r", 256, random_scalar(random, 256), false},
    };
    for (const auto &c : CASES) {
        blst_p1 glv, plain = plain_times(point, c.k, c.nbits), product;
        blst_sign_pk_in_g2(&glv, &point, &c.k);
        ASSERT_NE(compressed(glv), compressed(plain)) << c.name << ": the paths look alike";
        blst_p1_mult(&product, &point, c.k.b, c.nbits);
        EXPECT_EQ(compressed(product), compressed(c.glv ? glv : plain))
            << c.name << ": blst_p1_mult took the " << (c.glv ? "plain" : "GLV") << " path";
    }
}

// blst_precompute_lines writes QMTOKEN_LINE_COUNT lines, one per step of the
// |z| chain in the order qmtoken_miller_loop_lines_2 walks it, and
// blst_miller_loop_lines reads each line's three parts as that loop does
// (as they are, times -2 P.x, times 2 P.y). Every part of every line is
// altered in turn: blst's loop and ours must move together, and each change
// must move blst's loop at all.
TEST(BlstBehaviour, PrecomputedLineTableLayout) {
    const pairing_setup &s = setup();
    std::vector<blst_fp6> lines(QMTOKEN_LINE_COUNT + 1);
    memset(&lines.back(), 0x5a, sizeof lines.back());
    const blst_fp6 sentinel = lines.back();
    blst_precompute_lines(lines.data(), &s.key);
    EXPECT_EQ(memcmp(&lines.back(), &sentinel, sizeof sentinel), 0)
        << "blst wrote more than " << QMTOKEN_LINE_COUNT << " lines";
    lines.pop_back();
    EXPECT_EQ(memcmp(lines.data(), s.key_lines.data(), sizeof lines[0] * lines.size()), 0);

    std::mt19937_64 random(41);
    const blst_p1_affine p = affine_of(random_g1(random)), infinity{};
    const blst_fp12 unaltered = blst_loop(s.key_lines, p);
    for (size_t step = 0; step < QMTOKEN_LINE_COUNT; ++step) {
        for (size_t part = 0; part < 3; ++part) {
            std::vector<blst_fp6> altered = s.key_lines;
            altered[step].fp2[part].fp[0] = random_fp(random);
            altered[step].fp2[part].fp[1] = random_fp(random);
            blst_fp12 theirs = blst_loop(altered, p), ours;
            qmtoken_miller_loop_lines_2(&ours, altered.data(), &p, altered.data(), &infinity);
            ASSERT_TRUE(blst_fp12_is_equal(&theirs, &ours))
                << "line " << step << ", part " << part << " read otherwise by blst";
            ASSERT_FALSE(blst_fp12_is_equal(&theirs, &unaltered))
                << "line " << step << ", part " << part << " not read by blst";
        }
    }
}

// blst writes the point at infinity in affine form as all zero, and reads
// all zero back as infinity; blst_p1s_to_affine, whose one inversion is
// shared, spoils every point of a call that holds one at infinity (each
// comes out all zero). qmtoken_p1s_to_affine relies on both: it writes all
// zero for infinity itself and hands blst only the finite points.
TEST(BlstBehaviour, P1sToAffineOnPointsAtInfinity) {
    std::mt19937_64 random(42);
    const blst_p1_affine zero{};
    const g1_bytes infinity_bytes = [] {
        g1_bytes b{};
        b[0] = 0xc0;
        return b;
    }();
    blst_p1 at_infinity = random_g1(random), minus = at_infinity; // Z = 0, X and Y set
    blst_p1_cneg(&minus, true);
    blst_p1_add_or_double(&at_infinity, &at_infinity, &minus);
    ASSERT_TRUE(blst_p1_is_inf(&at_infinity));
    blst_p1 all_zero;
    memset(&all_zero, 0, sizeof all_zero);

    EXPECT_TRUE(blst_p1_affine_is_inf(&zero));
    g1_bytes bytes;
    blst_p1_affine_compress(bytes.data(), &zero);
    EXPECT_EQ(bytes, infinity_bytes);
    blst_p1 back;
    blst_p1_from_affine(&back, &zero);
    EXPECT_TRUE(blst_p1_is_inf(&back));

    for (const blst_p1 &infinity : {at_infinity, all_zero}) {
        blst_p1_affine one;
        blst_p1_to_affine(&one, &infinity);
        EXPECT_EQ(memcmp(&one, &zero, sizeof zero), 0) << "one point at infinity";

        std::vector<blst_p1> points = {random_g1(random), random_g1(random), infinity,
                                       random_g1(random)};
        const blst_p1 *pointers[] = {&points[0], &points[1], &points[2], &points[3]};
        std::vector<blst_p1_affine> out(points.size());
        blst_p1s_to_affine(out.data(), pointers, points.size());
        for (size_t i = 0; i < points.size(); ++i)
            EXPECT_EQ(memcmp(&out[i], &zero, sizeof zero), 0) << "point " << i << " not spoilt";

        // Without the point at infinity the same call is right.
        const blst_p1 *finite[] = {&points[0], &points[1], &points[3]};
        blst_p1s_to_affine(out.data(), finite, 3);
        for (size_t i = 0; i < 3; ++i) {
            blst_p1_affine expected = affine_of(*finite[i]);
            EXPECT_TRUE(blst_p1_affine_is_equal(&out[i], &expected)) << "finite point " << i;
        }
    }
}

// ------------------------------------- the endomorphism and split scalars

// lambda = z^2 - 1, the eigenvalue of sigma on G1.
constexpr const char *LAMBDA_HEX = "0xac45a4010001a40200000000ffffffff";

bool same_point(const blst_p1 &a, const blst_p1 &b) {
    return compressed(a) == compressed(b);
}

// sigma is lambda on G1, but not on a point of order 3 (lambda is a multiple
// of 3, sigma(0, y) = (0, y)) nor on G1 plus one; on every point of the
// curve it commutes with the cofactor clearing, which is what the batch
// check relies on. Infinity (all zero) stays all zero.
TEST(Sigma, IsLambdaOnG1AndCommutesWithClearingEverywhere) {
    std::mt19937_64 random(70);
    const point_kind kinds[] = {
        point_kind::g1,      point_kind::curve,           point_kind::order_3,
        point_kind::order_l, point_kind::g1_plus_order_3, point_kind::infinity,
        point_kind::minus_g1};
    size_t differs_outside_g1 = 0;
    for (point_kind kind : kinds) {
        for (int round = 0; round < 4; ++round) {
            blst_p1_affine q = point_of_kind(kind, random), sigma_q;
            qmtoken_sigma(&sigma_q, &q, 1);
            EXPECT_TRUE(blst_p1_affine_on_curve(&sigma_q));
            const blst_p1 point = jacobian_of(q), sigma_point = jacobian_of(sigma_q);
            const blst_p1 lambda_point = times(point, LAMBDA_HEX, 128);
            const bool in_g1 = kind == point_kind::g1 || kind == point_kind::minus_g1 ||
                               kind == point_kind::infinity;
            if (in_g1) {
                EXPECT_TRUE(same_point(sigma_point, lambda_point)) << static_cast<int>(kind);
            } else {
                differs_outside_g1 += !same_point(sigma_point, lambda_point);
            }
            if (kind == point_kind::order_3 || kind == point_kind::g1_plus_order_3) {
                EXPECT_FALSE(same_point(sigma_point, lambda_point));
            }
            // h_eff sigma(Q) = lambda h_eff Q.
            blst_p1 cleared_q;
            qmtoken_clear_cofactor(&cleared_q, &point);
            EXPECT_EQ(cleared(sigma_point), compressed(times(cleared_q, LAMBDA_HEX, 128)))
                << static_cast<int>(kind);
            if (kind == point_kind::infinity) {
                const blst_p1_affine zero{};
                EXPECT_EQ(memcmp(&sigma_q, &zero, sizeof zero), 0);
            }
        }
    }
    EXPECT_GT(differs_outside_g1, 0u);
}

struct split_case {
    const char *name;
    size_t count;
    size_t bits;
    unsigned repeat_one_in; // 0: none; else about one pair in this many repeats an earlier one
};

void PrintTo(const split_case &c, std::ostream *os) {
    *os << c.name;
}

class MultSplitMany : public testing::TestWithParam<split_case> {};

// Double and add from the top bit, each step blst_p1_add_or_double, which is
// right for equal points and infinity: a reference for points of any order.
// (blst_p1_mult is not one: on points of small order its window additions
// meet equal points, and sums of several such multiples came out wrong.)
void slow_mult(blst_p1 *out, const blst_p1 &point, const uint8_t *scalar, size_t bits) {
    blst_p1 acc;
    memset(&acc, 0, sizeof acc);
    for (size_t bit = bits; bit-- > 0;) {
        blst_p1_add_or_double(&acc, &acc, &acc);
        if ((scalar[bit / 8] >> (bit % 8)) & 1)
            blst_p1_add_or_double(&acc, &acc, &point);
    }
    *out = acc;
}

// sum a_k P_k + b_k sigma(P_k) against two double-and-add multiplications per
// pair, on points of every kind, repeated and negated
// pairs with the same scalars (so that buckets meet equal and opposite
// points), and scalars zero, all ones or random; also after clearing, where
// it is sum (a_k + lambda b_k) h_eff P_k.
TEST_P(MultSplitMany, EqualsTwoMultiplicationsPerPair) {
    const split_case &c = GetParam();
    std::mt19937_64 random(80 + c.count + c.bits);
    const point_kind kinds[] = {point_kind::g1,       point_kind::g1,
                                point_kind::curve,    point_kind::order_3,
                                point_kind::order_l,  point_kind::g1_plus_order_3,
                                point_kind::infinity, point_kind::minus_g1};
    const size_t nbytes = (c.bits + 7) / 8;
    // Small counts in many rounds, so that every kind and scalar is met.
    for (int round = 0; round < (c.count < 8 ? 30 : 1); ++round) {
        std::vector<blst_p1_affine> points(2 * c.count);
        std::vector<std::array<uint8_t, 16>> scalars(2 * c.count);
        for (size_t k = 0; k < c.count; ++k) {
            if (k > 0 && c.repeat_one_in != 0 && random() % c.repeat_one_in == 0) {
                size_t earlier = random() % k;
                points[2 * k] = points[2 * earlier];
                if (random() % 2)
                    blst_fp_cneg(&points[2 * k].y, &points[2 * k].y,
                                 !blst_p1_affine_is_inf(&points[2 * k]));
                scalars[2 * k] = scalars[2 * earlier];
                scalars[2 * k + 1] = scalars[2 * earlier + 1];
            } else {
                points[2 * k] = point_of_kind(kinds[random() % std::size(kinds)], random);
                for (size_t half = 0; half < 2; ++half) {
                    auto &scalar = scalars[2 * k + half];
                    scalar.fill(0);
                    switch (random() % 8) {
                    case 0:
                        break; // zero
                    case 1:
                        std::fill(scalar.begin(), scalar.begin() + nbytes, 0xff);
                        break;
                    default:
                        fill(random, scalar.data(), nbytes);
                    }
                    if (c.bits % 8)
                        scalar[nbytes - 1] &= static_cast<uint8_t>((1u << (c.bits % 8)) - 1);
                }
            }
            qmtoken_sigma(&points[2 * k + 1], &points[2 * k], 1);
        }
        std::vector<const blst_p1_affine *> point_pointers;
        std::vector<const uint8_t *> scalar_pointers;
        blst_p1 want, want_cleared;
        memset(&want, 0, sizeof want);
        memset(&want_cleared, 0, sizeof want_cleared);
        for (size_t i = 0; i < 2 * c.count; ++i) {
            point_pointers.push_back(&points[i]);
            scalar_pointers.push_back(scalars[i].data());
            blst_p1 term;
            const blst_p1 point = jacobian_of(points[i]);
            slow_mult(&term, point, scalars[i].data(), c.bits);
            blst_p1_add_or_double(&want, &want, &term);
            if (i % 2 == 0) { // (a + lambda b) h_eff P
                blst_p1 h, a_h, b_h;
                qmtoken_clear_cofactor(&h, &point);
                blst_p1_mult(&a_h, &h, scalars[i].data(), c.bits);
                blst_p1_mult(&b_h, &h, scalars[i + 1].data(), c.bits);
                b_h = times(b_h, LAMBDA_HEX, 128);
                blst_p1_add_or_double(&want_cleared, &want_cleared, &a_h);
                blst_p1_add_or_double(&want_cleared, &want_cleared, &b_h);
            }
        }
        std::vector<uint64_t> scratch(qmtoken_mult_split_many_scratch_sizeof(c.count) / 8 + 1);
        blst_p1 got;
        qmtoken_mult_split_many(&got, point_pointers.data(), scalar_pointers.data(), c.count,
                                c.bits, scratch.data());
        EXPECT_EQ(compressed(got), compressed(want));
        EXPECT_EQ(cleared(got), compressed(want_cleared));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, MultSplitMany,
    testing::Values(split_case{"one_pair", 1, 64, 0}, split_case{"two_pairs", 2, 64, 0},
                    split_case{"a_few", 7, 75, 2}, split_case{"many", 200, 64, 4},
                    split_case{"weighted", 600, 75, 5}, split_case{"many_repeats", 700, 64, 1},
                    split_case{"largest", 1024, 64, 9}, split_case{"128_bits", 300, 128, 6}),
    [](const testing::TestParamInfo<split_case> &info) { return std::string(info.param.name); });

// Inputs that steer the affine buckets into their special cases: one bucket
// meeting P and P (a doubling) or P and -P (back to infinity), points at
// infinity, every point of a window in one bucket, windows with every bucket
// empty, and all scalars zero. Each is checked against double and add, alone
// and as one of two sets under the same scalars (qmtoken_mult_split_many_2,
// the second set other points, some of them at infinity where the first's are
// not).
struct bucket_case {
    const char *name;
    size_t count; // pairs; from 32 on the affine buckets take them
    size_t bits;
    // The points and the scalars of pair k, from the generator.
    void (*make)(size_t k, std::mt19937_64 &random, blst_p1_affine *p, uint8_t a[16],
                 uint8_t b[16]);
};

void PrintTo(const bucket_case &c, std::ostream *os) {
    *os << c.name;
}

// A fixed point of G1 and a fixed scalar, the same for every call.
blst_p1_affine fixed_g1() {
    std::mt19937_64 random(4242);
    return affine_of(random_g1(random));
}

void random_scalar(std::mt19937_64 &random, uint8_t out[16], size_t bits) {
    memset(out, 0, 16);
    fill(random, out, (bits + 7) / 8);
    if (bits % 8)
        out[bits / 8] &= static_cast<uint8_t>((1u << (bits % 8)) - 1);
}

class MultSplitBuckets : public testing::TestWithParam<bucket_case> {};

TEST_P(MultSplitBuckets, EqualsDoubleAndAdd) {
    const bucket_case &c = GetParam();
    std::mt19937_64 random(7000 + c.count);
    std::vector<blst_p1_affine> points(2 * c.count), others(2 * c.count);
    std::vector<std::array<uint8_t, 16>> scalars(2 * c.count);
    for (size_t k = 0; k < c.count; ++k) {
        c.make(k, random, &points[2 * k], scalars[2 * k].data(), scalars[2 * k + 1].data());
        qmtoken_sigma(&points[2 * k + 1], &points[2 * k], 1);
        others[2 * k] = k % 5 == 0 ? blst_p1_affine{} : affine_of(random_g1(random));
        qmtoken_sigma(&others[2 * k + 1], &others[2 * k], 1);
    }
    auto expected = [&](const std::vector<blst_p1_affine> &set) {
        blst_p1 want;
        memset(&want, 0, sizeof want);
        for (size_t i = 0; i < set.size(); ++i) {
            blst_p1 term;
            slow_mult(&term, jacobian_of(set[i]), scalars[i].data(), c.bits);
            blst_p1_add_or_double(&want, &want, &term);
        }
        return compressed(want);
    };
    std::vector<const blst_p1_affine *> point_pointers, other_pointers;
    std::vector<const uint8_t *> scalar_pointers;
    for (size_t i = 0; i < 2 * c.count; ++i) {
        point_pointers.push_back(&points[i]);
        other_pointers.push_back(&others[i]);
        scalar_pointers.push_back(scalars[i].data());
    }
    std::vector<uint64_t> scratch(qmtoken_mult_split_many_scratch_sizeof(c.count) / 8 + 1);
    blst_p1 alone, first, second;
    qmtoken_mult_split_many(&alone, point_pointers.data(), scalar_pointers.data(), c.count, c.bits,
                            scratch.data());
    qmtoken_mult_split_many_2(&first, &second, point_pointers.data(), other_pointers.data(),
                              scalar_pointers.data(), c.count, c.bits, scratch.data());
    const g1_bytes want = expected(points);
    EXPECT_EQ(compressed(alone), want);
    EXPECT_EQ(compressed(first), want);
    EXPECT_EQ(compressed(second), expected(others));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MultSplitBuckets,
    testing::Values(
        // The same point and scalar throughout: every bucket's second point is
        // its first again.
        bucket_case{"p_and_p", 40, 64,
                    [](size_t, std::mt19937_64 &, blst_p1_affine *p, uint8_t a[16], uint8_t b[16]) {
                        *p = fixed_g1();
                        std::mt19937_64 fixed(99);
                        random_scalar(fixed, a, 64);
                        random_scalar(fixed, b, 64);
                    }},
        // P and -P in turn under one scalar: buckets go back to infinity and
        // fill again; pairs past 32 random.
        bucket_case{
            "p_and_minus_p", 48, 64,
            [](size_t k, std::mt19937_64 &random, blst_p1_affine *p, uint8_t a[16], uint8_t b[16]) {
                std::mt19937_64 fixed(77);
                if (k >= 32) {
                    *p = affine_of(random_g1(random));
                    random_scalar(random, a, 64);
                    random_scalar(random, b, 64);
                    return;
                }
                *p = fixed_g1();
                if (k % 2)
                    blst_fp_cneg(&p->y, &p->y, true);
                random_scalar(fixed, a, 64);
                random_scalar(fixed, b, 64);
            }},
        // Every third point at infinity, the others of any kind.
        bucket_case{
            "infinity", 60, 75,
            [](size_t k, std::mt19937_64 &random, blst_p1_affine *p, uint8_t a[16], uint8_t b[16]) {
                const point_kind kinds[] = {point_kind::g1, point_kind::curve, point_kind::order_3,
                                            point_kind::order_l};
                *p = k % 3 == 0 ? blst_p1_affine{} : point_of_kind(kinds[random() % 4], random);
                random_scalar(random, a, 75);
                random_scalar(random, b, 75);
            }},
        // One scalar for 300 random points: in each window all of them go
        // into one bucket, whose list is far the longest.
        bucket_case{
            "one_bucket", 300, 64,
            [](size_t, std::mt19937_64 &random, blst_p1_affine *p, uint8_t a[16], uint8_t b[16]) {
                *p = affine_of(random_g1(random));
                std::mt19937_64 fixed(5);
                random_scalar(fixed, a, 64);
                random_scalar(fixed, b, 64);
            }},
        // Scalars below 2^9 in 64 bits: every window above the lowest ones
        // has every bucket empty.
        bucket_case{
            "empty_windows", 100, 64,
            [](size_t, std::mt19937_64 &random, blst_p1_affine *p, uint8_t a[16], uint8_t b[16]) {
                *p = affine_of(random_g1(random));
                random_scalar(random, a, 9);
                random_scalar(random, b, 9);
            }},
        // The sums over a window's buckets meet the same cases: small
        // scalars put the fixed point's multiples in the buckets of digits 3
        // and 2 of the lowest window alone. The running sum meets the
        // opposite of itself (16 P, then -16 P) and goes back to infinity.
        bucket_case{
            "running_meets_minus", 32, 64,
            [](size_t k, std::mt19937_64 &, blst_p1_affine *p, uint8_t a[16], uint8_t b[16]) {
                *p = fixed_g1();
                if (k % 2)
                    blst_fp_cneg(&p->y, &p->y, true);
                memset(a, 0, 16);
                memset(b, 0, 16);
                a[0] = k % 2 ? 2 : 3;
            }},
        // The running sum meets itself (16 P and 16 P): a doubling.
        bucket_case{
            "running_doubles", 32, 64,
            [](size_t k, std::mt19937_64 &, blst_p1_affine *p, uint8_t a[16], uint8_t b[16]) {
                *p = fixed_g1();
                memset(a, 0, 16);
                memset(b, 0, 16);
                a[0] = k % 2 ? 2 : 3;
            }},
        // Digit 3 alone, the buckets below it empty: the sum of running sums
        // takes the same running sum twice, a doubling.
        bucket_case{"sum_doubles", 32, 64,
                    [](size_t, std::mt19937_64 &, blst_p1_affine *p, uint8_t a[16], uint8_t b[16]) {
                        *p = fixed_g1();
                        memset(a, 0, 16);
                        memset(b, 0, 16);
                        a[0] = 3;
                    }},
        // 10 P under digit 3, -20 P under digit 2: the running sum -10 P
        // meets the sum 10 P, which goes back to infinity and takes the
        // running sum again at the next bucket.
        bucket_case{
            "sum_meets_minus", 32, 64,
            [](size_t k, std::mt19937_64 &, blst_p1_affine *p, uint8_t a[16], uint8_t b[16]) {
                *p = fixed_g1();
                if (k >= 10)
                    blst_fp_cneg(&p->y, &p->y, true);
                memset(a, 0, 16);
                memset(b, 0, 16);
                a[0] = k < 10 ? 3 : k < 30 ? 2 : 0;
            }},
        // All scalars zero: the sum is infinity.
        bucket_case{
            "zero_scalars", 40, 64,
            [](size_t, std::mt19937_64 &random, blst_p1_affine *p, uint8_t a[16], uint8_t b[16]) {
                *p = affine_of(random_g1(random));
                memset(a, 0, 16);
                memset(b, 0, 16);
            }}),
    [](const testing::TestParamInfo<bucket_case> &info) { return std::string(info.param.name); });

} // namespace
