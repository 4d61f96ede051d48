// The fixed-key multiplication against blst: every signature is compared
// byte for byte with blst_sign_pk_in_g2 and blst_p1_mult for the same key and
// point, for random keys and for keys at the edges of the split (the halves
// k = q lambda + k1 and their parts a + b |z|); keys that
// cannot take this way are refused by the load and still signed as blst
// signs through the scheme's entry. Inputs come from seeded generators.
#include "curve_points.h"
#include "qmtoken.h"
#include "qmtoken_fixed_key.h"

#include <algorithm>
#include <array>
#include <blst.h>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

using g1_bytes = std::array<uint8_t, 48>;

constexpr uint8_t TAG[] = {'M', 'Y', '-', 'D', 'S', 'T'};

// Big-endian hex of up to 64 digits, unreduced.
blst_scalar scalar_from_hex(const std::string &hex) {
    std::array<uint8_t, 32> bytes{};
    std::string digits = hex.substr(2);
    digits.insert(0, 64 - digits.size(), '0');
    for (size_t i = 0; i < 32; ++i)
        bytes[i] = static_cast<uint8_t>(std::stoul(digits.substr(2 * i, 2), nullptr, 16));
    blst_scalar out;
    blst_scalar_from_bendian(&out, bytes.data());
    return out;
}

std::array<uint8_t, 32> random_bytes(std::mt19937_64 &random) {
    std::array<uint8_t, 32> bytes;
    for (auto &b : bytes)
        b = static_cast<uint8_t>(random());
    return bytes;
}

blst_scalar random_key(std::mt19937_64 &random) {
    const std::array<uint8_t, 32> ikm = random_bytes(random);
    blst_scalar secret;
    blst_keygen(&secret, ikm.data(), ikm.size(), nullptr, 0);
    return secret;
}

blst_p1_affine random_g1(std::mt19937_64 &random) {
    const std::array<uint8_t, 32> message = random_bytes(random);
    blst_p1 point;
    blst_hash_to_g1(&point, message.data(), message.size(), TAG, sizeof TAG, nullptr, 0);
    blst_p1_affine affine;
    blst_p1_to_affine(&affine, &point);
    return affine;
}

g1_bytes blst_signature(const blst_p1_affine &point, const blst_scalar &secret) {
    blst_p1 p, product;
    blst_p1_from_affine(&p, &point);
    blst_sign_pk_in_g2(&product, &p, &secret);
    g1_bytes out;
    blst_p1_compress(out.data(), &product);
    return out;
}

g1_bytes blst_product(const blst_p1_affine &point, const blst_scalar &secret) {
    blst_p1 p, product;
    blst_p1_from_affine(&p, &point);
    blst_p1_mult(&product, &p, secret.b, 255);
    g1_bytes out;
    blst_p1_compress(out.data(), &product);
    return out;
}

struct key_case {
    const char *name;
    blst_scalar secret;
};

// r = lambda^2 + lambda + 1 with lambda = z^2 - 1.
constexpr const char *R = "0x73eda753299d7d483339d80809a1d80553bda402fffe5bfeffffffff00000001";
constexpr const char *LAMBDA = "0xac45a4010001a40200000000ffffffff";

// Keys at the edges of the split k = q lambda + k1, of its halves' parts
// a + b |z| and of the range.
std::vector<key_case> edge_keys() {
    return {
        {"one", scalar_from_hex("0x1")}, // q = 0, k1 = 1
        {"two", scalar_from_hex("0x2")}, // the second half becomes -1
        {"three", scalar_from_hex("0x3")},
        // The first half 2 lambda - 1, whose b is the largest.
        {"lambda_minus_one", scalar_from_hex("0xac45a4010001a40200000000fffffffe")},
        {"lambda", scalar_from_hex(LAMBDA)}, // k1 = 0
        // q = 1, k1 = 1: both halves 1, both b 0 (made -1).
        {"z_squared", scalar_from_hex("0xac45a4010001a4020000000100000000")},
        // lambda + 3 |z| - 1: the first half 3 |z| - 1, whose a becomes
        // 2 |z| - 1, the largest; (3 |z| - 1) lambda + 1 the same for the
        // second half.
        {"lambda_plus_three_z", scalar_from_hex("0xac45a4010001a404760300010002fffe")},
        {"three_z_lambda", scalar_from_hex("0x1a7f5666b62090e7217c35c0662075bfb89fffffefffd0002")},
        // -30 lambda mod r, which met an addition of a point to itself when
        // the halves were not split again.
        {"minus_thirty_lambda",
         scalar_from_hex("0x73eda753299d7d483339d80809a1d7f123946be4ffcd23c2ffffffe10000001f")},
        {"two_128", scalar_from_hex("0x100000000000000000000000000000000")},
        {"half_r",
         scalar_from_hex("0x39f6d3a994cebea4199cec0404d0ec02a9ded2017fff2dff7fffffff80000000")},
        {"r_minus_lambda",
         scalar_from_hex("0x73eda753299d7d483339d80809a1d804a7780001fffcb7fcfffffffe00000002")},
        {"r_minus_two",
         scalar_from_hex("0x73eda753299d7d483339d80809a1d80553bda402fffe5bfefffffffeffffffff")},
        {"r_minus_one",
         scalar_from_hex("0x73eda753299d7d483339d80809a1d80553bda402fffe5bfeffffffff00000000")},
    };
}

// -30 lambda |z| mod r: the last digit of its part of sigma(Q) is -15, the
// run's last addition, so the sum before it is already -15 lambda |z| P and
// that addition would add a point to itself. Of the keys a m + b m' mod r
// for |a|, |b| <= 40 and m, m' among 1, |z|, lambda and lambda |z|, it is the
// one that meets such a case. The load must refuse it.
constexpr const char *EXCEPTIONAL_KEY =
    "0x73eda753299d7d37a3a3d7d635474789ab63a3b92ba45c179bffffff001e0001";

struct work_deleter {
    void operator()(qmtoken_fixed_key_work *w) const {
        qmtoken_fixed_key_wipe_work(w);
        delete w;
    }
};
using work_ptr = std::unique_ptr<qmtoken_fixed_key_work, work_deleter>;

// |z| P by blst's multiplication.
blst_p1_affine blst_times_abs_z(const blst_p1_affine &point) {
    uint8_t abs_z[8];
    for (size_t i = 0; i < 8; ++i)
        abs_z[i] = static_cast<uint8_t>(qmtoken_abs_z_of_chain() >> (8 * i));
    blst_p1 p, product;
    blst_p1_from_affine(&p, &point);
    blst_p1_mult(&product, &p, abs_z, 64);
    blst_p1_affine out;
    blst_p1_to_affine(&out, &product);
    return out;
}

std::vector<g1_bytes> fixed_key_sign(const blst_scalar &secret,
                                     const std::vector<blst_p1_affine> &points, int *fit) {
    qmtoken_fixed_key key;
    *fit = qmtoken_fixed_key_load(&key, &secret);
    work_ptr work(new qmtoken_fixed_key_work);
    std::vector<blst_p1_affine> times_abs_z;
    for (const blst_p1_affine &p : points)
        times_abs_z.push_back(blst_times_abs_z(p));
    std::vector<g1_bytes> out(points.size());
    qmtoken_fixed_key_sign(reinterpret_cast<uint8_t(*)[48]>(out.data()), points.data(),
                           times_abs_z.data(), points.size(), &key, work.get());
    qmtoken_fixed_key_wipe(&key);
    return out;
}

// Byte for byte blst's, for random keys and the edge keys, over chunks of
// several sizes up to the largest.
TEST(FixedKey, EqualsBlstForRandomAndEdgeKeys) {
    std::mt19937_64 random(42);
    std::vector<key_case> keys = edge_keys();
    for (int i = 0; i < 12; ++i)
        keys.push_back({"random", random_key(random)});
    const size_t counts[] = {1, 2, 37, QMTOKEN_FIXED_KEY_CHUNK};
    for (const key_case &key : keys) {
        for (size_t count : counts) {
            if (count == QMTOKEN_FIXED_KEY_CHUNK && std::string(key.name) == "random" &&
                random() % 4 != 0)
                continue; // the full chunk for some random keys only: it is slow
            std::vector<blst_p1_affine> points;
            for (size_t i = 0; i < count; ++i)
                points.push_back(random_g1(random));
            int fit = 0;
            std::vector<g1_bytes> out = fixed_key_sign(key.secret, points, &fit);
            ASSERT_EQ(fit, 1) << key.name;
            for (size_t i = 0; i < count; ++i) {
                ASSERT_EQ(out[i], blst_signature(points[i], key.secret))
                    << key.name << ", " << count << " points, point " << i;
                ASSERT_EQ(out[i], blst_product(points[i], key.secret)) << key.name;
            }
        }
    }
}

// A part of a loaded key as its digits spell it: the top digit 1 times
// 2^64, with the part's sign, and the windows' digits below it.
__int128 part_value(const qmtoken_fixed_key &key, size_t part) {
    __int128 value = static_cast<__int128>(1) << 64;
    if (part > 0 && key.later_part_negative[part - 1])
        value = -value;
    for (size_t i = 0; i < QMTOKEN_FIXED_KEY_WINDOWS; ++i) {
        const __int128 digit = 2 * key.entry[part][i] + 1;
        value += (key.negative[part][i] ? -digit : digit) << (4 * i);
    }
    return value;
}

// The edge keys reach what the parts can be: every part odd and below 2^65
// in magnitude, every part up to about 2 |z| (above 3 2^63), the parts of
// Q and sigma(Q) down to -1, and the parts of sigma(P) and sigma(Q)
// negative; so the signing test above runs every part at its edges.
TEST(FixedKey, EdgeKeysReachThePartsEdges) {
    const __int128 two_64 = static_cast<__int128>(1) << 64;
    __int128 largest[QMTOKEN_FIXED_KEY_PARTS] = {}, smallest[QMTOKEN_FIXED_KEY_PARTS] = {};
    for (const key_case &key : edge_keys()) {
        qmtoken_fixed_key loaded;
        ASSERT_EQ(qmtoken_fixed_key_load(&loaded, &key.secret), 1) << key.name;
        for (size_t j = 0; j < QMTOKEN_FIXED_KEY_PARTS; ++j) {
            const __int128 value = part_value(loaded, j);
            EXPECT_EQ(value & 1, 1) << key.name << ", part " << j;
            EXPECT_LT(value < 0 ? -value : value, 2 * two_64) << key.name << ", part " << j;
            largest[j] = std::max(largest[j], value < 0 ? -value : value);
            smallest[j] = std::min(smallest[j], value);
        }
        qmtoken_fixed_key_wipe(&loaded);
    }
    for (size_t j = 0; j < QMTOKEN_FIXED_KEY_PARTS; ++j)
        EXPECT_GT(largest[j], two_64 / 2 * 3) << "part " << j;
    EXPECT_EQ(smallest[1], -1);
    EXPECT_EQ(smallest[3], -1);
    EXPECT_LT(smallest[2], 0);
}

// qmtoken_times_abs_z, the signing's |z| P where the subgroup check went
// blst's way, equals blst's multiplication, within a call of the check's
// largest size and across it.
TEST(FixedKey, TimesAbsZEqualsBlst) {
    std::mt19937_64 random(47);
    auto check = std::make_unique<qmtoken_g1_check_work>();
    for (size_t count : {size_t{1}, size_t{40}, QMTOKEN_G1_CHECK_MAX + 3}) {
        std::vector<blst_p1_affine> points, out(count);
        for (size_t i = 0; i < count; ++i)
            points.push_back(random_g1(random));
        qmtoken_times_abs_z(out.data(), points.data(), count, check.get());
        for (size_t i = 0; i < count; ++i) {
            const blst_p1_affine want = blst_times_abs_z(points[i]);
            ASSERT_EQ(memcmp(&out[i], &want, sizeof want), 0) << count << " points, point " << i;
        }
    }
}

// Many random keys are all fit: the exceptional cases are rare enough that no
// key drawn by keygen meets one.
TEST(FixedKey, RandomKeysAreFit) {
    std::mt19937_64 random(43);
    for (int i = 0; i < 2000; ++i) {
        blst_scalar secret = random_key(random);
        qmtoken_fixed_key key;
        ASSERT_EQ(qmtoken_fixed_key_load(&key, &secret), 1) << "key " << i;
        qmtoken_fixed_key_wipe(&key);
    }
}

// Keys outside 1..r-1, and the key whose run adds a point to itself, are
// refused by the load; the exceptional one would indeed sign wrongly.
TEST(FixedKey, UnfitKeysAreRefused) {
    const key_case unfit[] = {
        {"zero", scalar_from_hex("0x0")},
        {"r", scalar_from_hex(R)},
        {"r_plus_one",
         scalar_from_hex("0x73eda753299d7d483339d80809a1d80553bda402fffe5bfeffffffff00000002")},
        {"all_ones",
         scalar_from_hex("0xffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff")},
        {"exceptional", scalar_from_hex(EXCEPTIONAL_KEY)},
    };
    for (const key_case &key : unfit) {
        qmtoken_fixed_key loaded;
        EXPECT_EQ(qmtoken_fixed_key_load(&loaded, &key.secret), 0) << key.name;
        qmtoken_fixed_key_wipe(&loaded);
    }
    std::mt19937_64 random(44);
    std::vector<blst_p1_affine> points = {random_g1(random), random_g1(random)};
    int fit = 1;
    std::vector<g1_bytes> out = fixed_key_sign(unfit[4].secret, points, &fit);
    EXPECT_EQ(fit, 0);
    for (size_t i = 0; i < points.size(); ++i)
        EXPECT_NE(out[i], blst_signature(points[i], unfit[4].secret)) << "point " << i;
}

// The signing key of a 128/256 target with secret as its key.
qmtoken_signing_key signing_key_of(const blst_scalar &secret) {
    target_record record{};
    record.has_secret_key = 1;
    qmtoken_target_set_bits(&record, 128, 256);
    blst_bendian_from_scalar(record.secret_key, &secret);
    qmtoken_signing_key key;
    // Only keys in 1..r-1 are taken; any other is refused and zeroed.
    EXPECT_EQ(qmtoken_signing_key_init(&key, &record),
              blst_sk_check(&secret) ? QMTOKEN_SUCCESS : QMTOKEN_BAD_SECRET_KEY);
    explicit_bzero(record.secret_key, sizeof record.secret_key);
    return key;
}

g1_bytes infinity_bytes() {
    g1_bytes b{};
    b[0] = 0xc0;
    return b;
}

// Through the scheme's entry: requests refused as blst refuses them (no
// encoding, x above the modulus, a point outside G1, a malformed infinity)
// are answered QMTOKEN_INVALID with the output untouched; the others get
// blst's bytes, infinity included; points of order 3, whose chain in the
// subgroup check meets an exceptional case, are refused; a key outside
// 1..r-1 (r + 1) signs nothing, every request answered
// QMTOKEN_BAD_SECRET_KEY. For fit and unfit keys, counts below and above the
// fixed-key threshold and across chunk borders, and chunks with so many
// refusals that few points are left to sign.
TEST(FixedKey, RequestsThroughTheSchemeAnswerAsBlst) {
    std::mt19937_64 random(45);
    const g1_bytes outside = point_outside_g1();
    struct stream_case {
        const char *key;
        size_t count;
        unsigned refuse_one_in; // 1: every request refused but a few
    };
    const stream_case cases[] = {
        {"random", QMTOKEN_FIXED_KEY_MIN - 1, 5},
        {"random", QMTOKEN_FIXED_KEY_MIN, 5},
        // Around the count from which the subgroup check computes the |z| P
        // the signing takes over, and below which it takes its own.
        {"random", QMTOKEN_G1_CHECK_MIN - 1, 12},
        {"random", QMTOKEN_G1_CHECK_MIN, 12},
        {"random", 100, 3},
        {"random", 257, 9},
        {"random", 600, 1},
        {"two", 300, 6},
        {"exceptional", 80, 4},
        {"r_plus_one", 40, 4},
    };
    for (const stream_case &c : cases) {
        blst_scalar secret = random_key(random);
        if (std::string(c.key) == "two")
            secret = scalar_from_hex("0x2");
        else if (std::string(c.key) == "exceptional")
            secret = scalar_from_hex(EXCEPTIONAL_KEY);
        else if (std::string(c.key) == "r_plus_one")
            secret = scalar_from_hex(
                "0x73eda753299d7d483339d80809a1d80553bda402fffe5bfeffffffff00000002");
        qmtoken_signing_key key = signing_key_of(secret);

        std::vector<g1_bytes> requests(c.count), out(c.count), want(c.count);
        // Signing never gives NOT_IN_G1: a result left unwritten shows.
        std::vector<qmtoken_result> results(c.count, QMTOKEN_NOT_IN_G1), want_results(c.count);
        for (size_t i = 0; i < c.count; ++i) {
            blst_p1_affine p = random_g1(random);
            blst_p1_affine_compress(requests[i].data(), &p);
            if (random() % c.refuse_one_in == 0 && random() % 16 != 0) {
                switch (random() % 6) {
                case 0:
                    requests[i][0] &= 0x7f;
                    break; // no compressed flag
                case 1:
                    requests[i].fill(0xff);
                    break;
                case 2:
                    requests[i] = outside;
                    break;
                case 3:
                    requests[i] = infinity_bytes();
                    requests[i][47] = 1;
                    break;
                case 4:
                    requests[i].fill(0); // (0, +-2), of order 3
                    requests[i][0] = random() % 2 ? 0x80 : 0xa0;
                    break;
                default:
                    requests[i] = infinity_bytes();
                    break; // signed as infinity
                }
            }
            out[i].fill(0x5a);
            want[i].fill(0x5a);
            blst_p1_affine decoded;
            want_results[i] = QMTOKEN_INVALID;
            if (!blst_sk_check(&secret))
                want_results[i] = QMTOKEN_BAD_SECRET_KEY; // the key refused: nothing signed
            else if (blst_p1_uncompress(&decoded, requests[i].data()) == BLST_SUCCESS &&
                     blst_p1_affine_in_g1(&decoded)) {
                want_results[i] = QMTOKEN_SUCCESS;
                want[i] = blst_signature(decoded, secret);
            }
        }
        const auto *request_rows = reinterpret_cast<const uint8_t(*)[48]>(requests.data());
        qmtoken_sign_requests_with_key(request_rows, c.count,
                                       reinterpret_cast<uint8_t(*)[48]>(out.data()), results.data(),
                                       &key);
        EXPECT_EQ(results, want_results) << c.key << ", " << c.count << " requests";
        for (size_t i = 0; i < c.count; ++i)
            ASSERT_EQ(out[i], want[i]) << c.key << ", " << c.count << " requests, request " << i;

        // One signer for the whole stream, the key wiped once it is made:
        // all requests in one call, then again in calls of a third each, the
        // same answers every time.
        qmtoken_signer *signer = qmtoken_signer_new(&key);
        qmtoken_signing_key_wipe(&key);
        ASSERT_NE(signer, nullptr);
        for (size_t piece : {c.count, (c.count + 2) / 3}) {
            std::vector<g1_bytes> by_signer(c.count);
            std::vector<qmtoken_result> signer_results(c.count, QMTOKEN_NOT_IN_G1);
            for (g1_bytes &b : by_signer)
                b.fill(0x5a);
            for (size_t done = 0; done < c.count; done += piece)
                qmtoken_sign_requests_with_signer(
                    signer, request_rows + done, std::min(piece, c.count - done),
                    reinterpret_cast<uint8_t(*)[48]>(by_signer[done].data()),
                    signer_results.data() + done);
            EXPECT_EQ(signer_results, want_results) << c.key << ", calls of " << piece;
            EXPECT_EQ(by_signer, want) << c.key << ", calls of " << piece;
        }
        qmtoken_signer_free(signer);
    }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool MLOCK_IGNORED = true; // AddressSanitizer's mlock returns without locking
#else
constexpr bool MLOCK_IGNORED = false;
#endif

// The /proc/self/smaps entry of the mapping that holds address: its VmFlags
// line, empty when no mapping holds it.
std::string mapping_flags(const void *address) {
    const auto at = reinterpret_cast<uintptr_t>(address);
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        uintptr_t start = 0, end = 0;
        if (sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " ", &start, &end) == 2 &&
            line.find('-') < line.find(' '))
            inside = start <= at && at < end;
        else if (inside && line.rfind("VmFlags:", 0) == 0)
            return line;
    }
    return "";
}

// A signer sits in pages of its own that core dumps leave out, and its key,
// at the start, in locked pages where the lock limit allows. Freeing it
// unmaps them.
TEST(FixedKey, SignerPagesAreLockedAndLeftOutOfCoreDumps) {
    std::mt19937_64 random(46);
    qmtoken_signing_key key = signing_key_of(random_key(random));
    qmtoken_signer *signer = qmtoken_signer_new(&key);
    qmtoken_signing_key_wipe(&key);
    ASSERT_NE(signer, nullptr);
    const std::string flags = mapping_flags(signer);
    EXPECT_NE(flags.find(" dd"), std::string::npos) << flags;
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_MEMLOCK, &limit), 0);
    // Root may lock beyond the limit; others within it. The locked part of
    // a signer is well below 1 MiB.
    if (MLOCK_IGNORED)
        GTEST_LOG_(INFO) << "AddressSanitizer's mlock locks nothing: the lock is not checked";
    else if (geteuid() == 0 || limit.rlim_cur >= (1u << 20))
        EXPECT_NE(flags.find(" lo"), std::string::npos) << flags;
    else
        GTEST_LOG_(INFO) << "lock limit " << limit.rlim_cur << " bytes: the lock is not checked";
    qmtoken_signer_free(signer);
    EXPECT_EQ(mapping_flags(signer), "");
}

} // namespace
