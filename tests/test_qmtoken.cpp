#include "known_target.h"
#include "qmtoken.h"
#include "qmtoken_private.h"
#include "vectors.h"

#include <blst.h>

#include <array>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

using bytes48 = std::array<uint8_t, 48>;

// Group order r, big-endian.
constexpr std::array<uint8_t, 32> GROUP_ORDER = {
    0x73, 0xed, 0xa7, 0x53, 0x29, 0x9d, 0x7d, 0x48, 0x33, 0x39, 0xd8, 0x08, 0x09, 0xa1, 0xd8, 0x05,
    0x53, 0xbd, 0xa4, 0x02, 0xff, 0xfe, 0x5b, 0xfe, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x01};

struct exchange {
    bytes48 request;
    std::array<uint8_t, 64> state;
    bytes48 blinded;
    std::array<uint8_t, 80> token;
    int sign_result;
    int unblind_result;
};

exchange run_exchange(const target_record &record, const std::array<uint8_t, 32> &id,
                      const std::array<uint8_t, 32> &factor) {
    exchange e{};
    qmtoken_gen_request(e.request.data(), e.state.data(), &record, id.data(), factor.data());
    e.sign_result = qmtoken_sign_request(e.request.data(), e.blinded.data(), &record);
    e.unblind_result = qmtoken_gen_token(e.state.data(), e.blinded.data(), e.token.data());
    return e;
}

std::array<uint8_t, 32> filled(uint8_t value) {
    std::array<uint8_t, 32> a;
    a.fill(value);
    return a;
}

std::array<uint8_t, 32> counting() {
    std::array<uint8_t, 32> a;
    for (size_t i = 0; i < a.size(); ++i)
        a[i] = static_cast<uint8_t>(i * 37 + 11);
    return a;
}

// The first qmtoken_target_token_length(record) bytes of an 80-byte token
// area, as a token of the record is given.
int verify_token_area(const std::array<uint8_t, 80> &token, const target_record &record) {
    const auto length = static_cast<size_t>(qmtoken_target_token_length(&record));
    return qmtoken_verify_token(token.data(), length, &record);
}

int verify(const exchange &e, const target_record &record) {
    return verify_token_area(e.token, record);
}

TEST(QmtokenVectors, KeysFromInputKeyingMaterial) {
    auto v = load_vectors("token-scheme.txt");
    ASSERT_FALSE(v["ikm"].empty()) << "vectors file not found";
    auto ikm = hex_bytes(v["ikm"]);
    std::array<uint8_t, 32> secret;
    std::array<uint8_t, 96> pub;
    qmtoken_keygen(ikm.data(), secret.data(), pub.data());
    EXPECT_EQ(bytes_hex(secret.data(), 32), v["secret_key"]);
    EXPECT_EQ(bytes_hex(pub.data(), 96), v["public_key"]);

    std::array<uint8_t, 96> again;
    ASSERT_EQ(qmtoken_get_pk_from_sk(secret.data(), again.data()), QMTOKEN_SUCCESS);
    EXPECT_EQ(again, pub);
}

TEST(QmtokenVectors, WholeExchangeReproducesKnownAnswers) {
    auto v = load_vectors("token-scheme.txt");
    target_record record = known_target(128);
    std::array<uint8_t, 32> id{}, factor{};
    auto id_bytes = hex_bytes(v["token_id"]);
    auto factor_bytes = hex_bytes(v["blinding_factor"]);
    ASSERT_EQ(id_bytes.size(), 16u);
    std::copy(id_bytes.begin(), id_bytes.end(), id.begin());
    std::copy(factor_bytes.begin(), factor_bytes.end(), factor.begin());

    exchange e = run_exchange(record, id, factor);
    ASSERT_EQ(e.sign_result, 0);
    ASSERT_EQ(e.unblind_result, 0);
    auto code = base64_bytes(v["token_request_code"]);
    auto blinded = base64_bytes(v["blinded_signature"]);
    auto token = base64_bytes(v["token"]);
    EXPECT_EQ(bytes_hex(e.request.data(), 48), bytes_hex(code.data(), code.size()));
    EXPECT_EQ(bytes_hex(e.blinded.data(), 48), bytes_hex(blinded.data(), blinded.size()));
    ASSERT_EQ(qmtoken_target_token_length(&record), 64);
    EXPECT_EQ(bytes_hex(e.token.data(), 64), bytes_hex(token.data(), token.size()));
    EXPECT_EQ(verify(e, record), 0);
}

TEST(QmtokenVectors, TwelveBitTokenVerifies) {
    auto v = load_vectors("token-scheme.txt");
    target_record record = known_target(12);
    auto token = base64_bytes(v["token_12_bits"]);
    ASSERT_EQ(token.size(), 50u);
    EXPECT_EQ(token[48], 0x12);
    EXPECT_EQ(token[49], 0x0b);
    EXPECT_EQ(qmtoken_verify_token(token.data(), token.size(), &record), QMTOKEN_SUCCESS);
    token[49] ^= 0x01;
    EXPECT_EQ(qmtoken_verify_token(token.data(), token.size(), &record), QMTOKEN_INVALID);
}

// The counts of the 134-byte file image are low byte first on every host.
TEST(QmtokenRecord, CountsAreStoredLowByteFirst) {
    target_record record{};
    qmtoken_target_set_bits(&record, 0x1234, 0xabcd);
    const auto *image = reinterpret_cast<const uint8_t *>(&record);
    EXPECT_EQ(image[2], 0x34);
    EXPECT_EQ(image[3], 0x12);
    EXPECT_EQ(image[4], 0xcd);
    EXPECT_EQ(image[5], 0xab);
    EXPECT_EQ(qmtoken_target_id_bits(&record), 0x1234);
    EXPECT_EQ(qmtoken_target_hash_bits(&record), 0xabcd);

    // A file of 256/1 read as bytes: 00 01 and 01 00.
    std::array<uint8_t, QMTOKEN_TARGET_RECORD_BYTES> file{};
    file[3] = 0x01;
    file[4] = 0x01;
    memcpy(&record, file.data(), file.size());
    EXPECT_EQ(qmtoken_target_id_bits(&record), 256);
    EXPECT_EQ(qmtoken_target_hash_bits(&record), 1);
    EXPECT_EQ(qmtoken_target_token_length(&record), 80);
}

TEST(QmtokenVersion, TheLibraryIsTheVersionOfItsHeader) {
    EXPECT_STREQ(qmtoken_version(), QMTOKEN_VERSION);
    EXPECT_EQ(std::to_string(QMTOKEN_VERSION_MAJOR) + "." + std::to_string(QMTOKEN_VERSION_MINOR) +
                  "." + std::to_string(QMTOKEN_VERSION_PATCH),
              QMTOKEN_VERSION);
}

TEST(BitTruncatedCopy, MaskOfTheLastByteForEveryRemainder) {
    constexpr uint8_t masks[8] = {0xFF, 0x7F, 0x3F, 0x1F, 0x0F, 0x07, 0x03, 0x01};
    auto source = filled(0xFF);
    for (int bits = 1; bits <= 256; ++bits) {
        std::array<uint8_t, 32> out;
        out.fill(0xAA);
        bit_truncated_copy(source.data(), out.data(), out.size(), bits);
        size_t n = (static_cast<size_t>(bits) + 7) / 8;
        for (size_t i = 0; i < 32; ++i) {
            uint8_t want = i + 1 < n ? 0xFF : i + 1 == n ? masks[bits % 8] : 0x00;
            ASSERT_EQ(out[i], want) << "bits " << bits << " byte " << i;
        }
    }
}

TEST(QmtokenExchange, EveryIdWidthFromOneTo256Verifies) {
    target_record record = make_target(0x21, 1);
    auto id = counting();
    auto factor = filled(0x33);
    for (int bits = 1; bits <= 256; ++bits) {
        qmtoken_target_set_bits(&record, bits, 256);
        exchange e = run_exchange(record, id, factor);
        ASSERT_EQ(e.sign_result, 0);
        ASSERT_EQ(e.unblind_result, 0);
        size_t length = (static_cast<size_t>(bits) + 7) / 8;
        ASSERT_EQ(qmtoken_target_token_length(&record), static_cast<int>(48 + length));
        // The token carries the truncated Token ID, then zeros.
        std::array<uint8_t, 32> truncated;
        bit_truncated_copy(id.data(), truncated.data(), 32, bits);
        ASSERT_EQ(0, memcmp(e.token.data() + 48, truncated.data(), 32)) << "bits " << bits;
        ASSERT_EQ(0, memcmp(e.state.data(), factor.data(), 32));
        ASSERT_EQ(0, memcmp(e.state.data() + 32, truncated.data(), 32));
        ASSERT_EQ(qmtoken_verify_token(e.token.data(), 48 + length, &record), QMTOKEN_SUCCESS)
            << "bits " << bits;
    }
}

TEST(QmtokenExchange, TwelveBitIdIsTruncatedBeforeHashing) {
    target_record record = make_target(0x44, 12);
    std::array<uint8_t, 32> id = filled(0x99);
    id[0] = 0x12;
    id[1] = 0xAB;
    exchange e = run_exchange(record, id, filled(0x05));
    EXPECT_EQ(e.token[48], 0x12);
    EXPECT_EQ(e.token[49], 0x0B);
    EXPECT_EQ(verify(e, record), 0);

    // A request over the pre-truncated ID is the same request.
    std::array<uint8_t, 32> already{};
    already[0] = 0x12;
    already[1] = 0x0B;
    exchange same = run_exchange(record, already, filled(0x05));
    EXPECT_EQ(same.request, e.request);
}

TEST(QmtokenExchange, IdBytesBeyondTheIdLengthChangeNothing) {
    target_record record = make_target(0x44, 64);
    auto a = counting();
    auto b = a;
    for (size_t i = 8; i < 32; ++i)
        b[i] ^= 0x5A;
    exchange ea = run_exchange(record, a, filled(0x07));
    exchange eb = run_exchange(record, b, filled(0x07));
    EXPECT_EQ(ea.request, eb.request);
    EXPECT_EQ(ea.token, eb.token);
}

TEST(QmtokenExchange, KeygenIsDeterministic) {
    target_record a = make_target(0x10, 128);
    target_record b = make_target(0x10, 128);
    target_record c = make_target(0x11, 128);
    EXPECT_EQ(0, memcmp(&a, &b, sizeof a));
    EXPECT_NE(0, memcmp(a.public_key, c.public_key, 96));
}

TEST(QmtokenVerify, RefusesWrongKeyAlteredIdAndBrokenSignature) {
    target_record record = make_target(0x21, 128);
    target_record other = make_target(0x22, 128);
    exchange e = run_exchange(record, counting(), filled(0x42));
    ASSERT_EQ(verify(e, record), 0);
    EXPECT_EQ(verify(e, other), 1);

    for (int bit = 0; bit < 128; ++bit) {
        exchange altered = e;
        altered.token[48 + bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        ASSERT_EQ(verify(altered, record), 1) << "bit " << bit;
    }

    exchange unflagged = e;
    unflagged.token[0] &= 0x7F;
    EXPECT_EQ(verify(unflagged, record), 2);

    // A public key that does not decode refuses every token.
    target_record broken = record;
    broken.public_key[0] &= 0x7F;
    EXPECT_EQ(verify(e, broken), 1);
}

// A token is exactly 48 + ceil(id_bits / 8) bytes: with bytes missing or
// added (whatever they are) it is not valid, so that one token cannot be
// spent again as many byte strings.
TEST(QmtokenVerify, OnlyTheExactTokenLengthIsValid) {
    for (int bits : {1, 12, 128, 255, 256}) {
        target_record record = make_target(0x21, bits);
        exchange e = run_exchange(record, counting(), filled(0x42));
        const auto length = static_cast<size_t>(qmtoken_target_token_length(&record));
        std::array<uint8_t, 96> longer{};
        memcpy(longer.data(), e.token.data(), length);
        ASSERT_EQ(qmtoken_verify_token(longer.data(), length, &record), QMTOKEN_SUCCESS) << bits;
        for (size_t given :
             {size_t{0}, size_t{48}, length - 1, length + 1, length + 16, longer.size()}) {
            for (uint8_t fill : {0x00, 0x5a}) {
                memset(longer.data() + length, fill, longer.size() - length);
                EXPECT_EQ(qmtoken_verify_token(longer.data(), given, &record), QMTOKEN_INVALID)
                    << "id bits " << bits << ", " << given << " bytes given";
            }
        }
    }
}

TEST(QmtokenVerify, OtherBlindingFactorGivesAnInvalidToken) {
    target_record record = make_target(0x21, 128);
    exchange e = run_exchange(record, counting(), filled(0x42));
    std::array<uint8_t, 64> wrong_state = e.state;
    wrong_state[31] ^= 1;
    std::array<uint8_t, 80> token{};
    ASSERT_EQ(qmtoken_gen_token(wrong_state.data(), e.blinded.data(), token.data()), 0);
    EXPECT_EQ(verify_token_area(token, record), QMTOKEN_INVALID);
}

TEST(QmtokenEncodings, RefusedPointsLeaveTheOutputUntouched) {
    target_record record = make_target(0x21, 128);
    exchange e = run_exchange(record, counting(), filled(0x42));

    bytes48 flag_cleared = e.request;
    flag_cleared[0] &= 0x7F;
    bytes48 not_on_curve = e.request;
    not_on_curve[47] ^= 0x01; // almost every x has no point; this one is checked below
    bytes48 beyond_modulus;
    beyond_modulus.fill(0xFF);
    beyond_modulus[0] = 0x9F; // x >= p with the compression flag set
    bytes48 bad_infinity{};
    bad_infinity[0] = 0xC0;
    bad_infinity[47] = 0x01;

    for (const bytes48 *bad : {&flag_cleared, &beyond_modulus, &bad_infinity}) {
        bytes48 out;
        out.fill(0xAA);
        EXPECT_EQ(qmtoken_sign_request(bad->data(), out.data(), &record), QMTOKEN_INVALID);
        EXPECT_EQ(out, [] {
            bytes48 a;
            a.fill(0xAA);
            return a;
        }());
        std::array<uint8_t, 80> token;
        token.fill(0xAA);
        EXPECT_EQ(qmtoken_gen_token(e.state.data(), bad->data(), token.data()), QMTOKEN_INVALID);
        EXPECT_EQ(token[0], 0xAA);
    }
    // Flipping the last bit of x may or may not leave the curve; either way
    // the scheme must agree with blst's own decoding.
    blst_p1_affine probe;
    bool decodes = blst_p1_uncompress(&probe, not_on_curve.data()) == BLST_SUCCESS &&
                   blst_p1_affine_in_g1(&probe);
    bytes48 out{};
    EXPECT_EQ(qmtoken_sign_request(not_on_curve.data(), out.data(), &record), decodes ? 0 : 1);
}

TEST(QmtokenEncodings, PointAtInfinityIsSignedButNeverVerifies) {
    target_record record = make_target(0x21, 128);
    bytes48 infinity{};
    infinity[0] = 0xC0;
    bytes48 signed_infinity{};
    ASSERT_EQ(qmtoken_sign_request(infinity.data(), signed_infinity.data(), &record), 0);
    EXPECT_EQ(signed_infinity, infinity);

    exchange e = run_exchange(record, counting(), filled(0x42));
    std::array<uint8_t, 80> token{};
    ASSERT_EQ(qmtoken_gen_token(e.state.data(), infinity.data(), token.data()), 0);
    EXPECT_EQ(0, memcmp(token.data(), infinity.data(), 48));
    EXPECT_EQ(verify_token_area(token, record), QMTOKEN_INVALID);
}

TEST(QmtokenBlinding, FactorsAreTakenModuloTheGroupOrder) {
    target_record record = make_target(0x21, 128);
    auto id = counting();

    exchange zero = run_exchange(record, id, filled(0x00));
    bytes48 infinity{};
    infinity[0] = 0xC0;
    EXPECT_EQ(zero.request, infinity);
    EXPECT_EQ(verify(zero, record), 1);

    exchange order = run_exchange(record, id, GROUP_ORDER);
    EXPECT_EQ(order.request, infinity);
    EXPECT_EQ(verify(order, record), 1);

    // r + 5 blinds like 5, and factors far above r still cancel.
    std::array<uint8_t, 32> order_plus_5 = GROUP_ORDER;
    order_plus_5[31] += 5;
    std::array<uint8_t, 32> five{};
    five[31] = 5;
    EXPECT_EQ(run_exchange(record, id, order_plus_5).request,
              run_exchange(record, id, five).request);
    for (uint8_t top : {0x74, 0x80, 0xC3, 0xFF}) {
        auto factor = filled(0x5C);
        factor[0] = top;
        ASSERT_EQ(verify(run_exchange(record, id, factor), record), 0) << int(top);
    }
}

} // namespace
