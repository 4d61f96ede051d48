/*
 * Exercises the blind token scheme from key generation to verification, with known answers,
 * algebraic edge cases and refused input. Most tests make a target record, which holds both the
 * secret and the public key, and pass it to run_exchange. That blinds an ID into a request, signs
 * the request and unblinds the answer into a token, which verify cuts to the record's token length
 * and checks. Tests of refusals fill the outputs with a marker first, because some functions must
 * leave them untouched and others must zero them.
 */
#include "curve_points.h"
#include "known_target.h"
#include "qmtoken.h"
#include "qmtoken_private.h"
#include "vectors.h"

#include <blst.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

namespace {

using bytes48 = std::array<uint8_t, 48>;

// Group order r, big-endian.
constexpr std::array<uint8_t, 32> GROUP_ORDER = {
    0x73, 0xed, 0xa7, 0x53, 0x29, 0x9d, 0x7d, 0x48, 0x33, 0x39, 0xd8, 0x08, 0x09, 0xa1, 0xd8, 0x05,
    0x53, 0xbd, 0xa4, 0x02, 0xff, 0xfe, 0x5b, 0xfe, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x01};

// All that passes between the two sides in one run. state is the 32-byte blinding factor followed
// by the truncated ID, and token is a 48-byte signature followed by up to 32 bytes of ID.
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
    // The results are stored and not asserted, so a caller can examine a failing exchange.
    // Unblinding runs even if signing failed, and blinded then still holds the zeros set here
    // unless signing wrote to it.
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

// The factor 37 is odd, so the 32 bytes all differ modulo 256 (11, 48, 85 and so on). A byte
// copied to the wrong place therefore changes the result, which filled() could not show.
std::array<uint8_t, 32> counting() {
    std::array<uint8_t, 32> a;
    for (size_t i = 0; i < a.size(); ++i)
        a[i] = static_cast<uint8_t>(i * 37 + 11);
    return a;
}

// The first qmtoken_target_token_length(record) bytes of an 80-byte token
// area, as a token of the record is given.
int verify_token_area(const std::array<uint8_t, 80> &token, const target_record &record) {
    // The area always has 80 bytes but a token may be shorter. For a 12-bit ID the length is 48 +
    // 2 = 50, and passing all 80 would be refused.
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

    // Deriving the public key from the secret alone must give what qmtoken_keygen wrote, so the
    // two functions cannot drift apart.
    std::array<uint8_t, 96> again;
    ASSERT_EQ(qmtoken_get_pk_from_sk(secret.data(), again.data()), QMTOKEN_SUCCESS);
    EXPECT_EQ(again, pub);
}

TEST(QmtokenVectors, WholeExchangeReproducesKnownAnswers) {
    auto v = load_vectors("token-scheme.txt");
    target_record record = known_target(128);
    // Zeroed because the known ID has only 16 bytes. It fills the front of the 32-byte buffer that
    // the interface takes, and the rest stays 0.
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
    // Compared as hex text so that a mismatch prints readable values. The lengths of the decoded
    // vectors are checked along with their bytes.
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
    // The 12-bit ID takes two bytes, and the last one has only its low four bits in use: 0x0b.
    EXPECT_EQ(token[48], 0x12);
    EXPECT_EQ(token[49], 0x0b);
    EXPECT_EQ(qmtoken_verify_token(token.data(), token.size(), &record), QMTOKEN_SUCCESS);
    // Turns 0x0b into 0x0a, a change inside the four used bits. The signature belongs to the other
    // ID, so the token must fail.
    token[49] ^= 0x01;
    EXPECT_EQ(qmtoken_verify_token(token.data(), token.size(), &record), QMTOKEN_INVALID);
}

// The counts of the 134-byte file image are low byte first on every host.
TEST(QmtokenRecord, CountsAreStoredLowByteFirst) {
    target_record record{};
    // Each count has two different bytes, so both a swapped byte order and swapped fields would
    // show. The ID bits sit at offsets 2 and 3, the hash bits at 4 and 5.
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
    // Offset 3 is the high byte of the ID bits, giving 256, and offset 4 the low byte of the hash
    // bits, giving 1. Read high byte first they would be 1 and 256.
    file[3] = 0x01;
    file[4] = 0x01;
    memcpy(&record, file.data(), file.size());
    EXPECT_EQ(qmtoken_target_id_bits(&record), 256);
    EXPECT_EQ(qmtoken_target_hash_bits(&record), 1);
    EXPECT_EQ(qmtoken_target_token_length(&record), 80);
}

TEST(QmtokenVersion, TheLibraryIsTheVersionOfItsHeader) {
    // The function's answer comes from the library that is linked and the macro from the header in
    // use, so a mismatched pair fails here. The second check ties the three numbers to the text.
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
        // The marker reveals bytes that the function does not write. Those beyond the ID length
        // must become 0 and may not keep their old content.
        out.fill(0xAA);
        bit_truncated_copy(source.data(), out.data(), out.size(), bits);
        size_t n = (static_cast<size_t>(bits) + 7) / 8;
        for (size_t i = 0; i < 32; ++i) {
            // For 12 bits n is 2: byte 0 is copied whole, byte 1 is masked with masks[4] = 0x0F,
            // and bytes 2 to 31 are 0. Entry 0 of the table serves widths that are a multiple of
            // 8, where the last byte is kept whole.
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
        // Only the widths change between rounds. The keys of the record stay the same, so a
        // failure points to the width.
        qmtoken_target_set_bits(&record, bits, 256);
        exchange e = run_exchange(record, id, factor);
        ASSERT_EQ(e.sign_result, 0);
        ASSERT_EQ(e.unblind_result, 0);
        size_t length = (static_cast<size_t>(bits) + 7) / 8;
        ASSERT_EQ(qmtoken_target_token_length(&record), static_cast<int>(48 + length));
        // The token carries the truncated Token ID, then zeros.
        std::array<uint8_t, 32> truncated;
        bit_truncated_copy(id.data(), truncated.data(), 32, bits);
        // Compares all 32 bytes of the ID area, including the zeros after a short ID, not just
        // those that belong to the token.
        ASSERT_EQ(0, memcmp(e.token.data() + 48, truncated.data(), 32)) << "bits " << bits;
        // Fixes the layout of the state that qmtoken_gen_token reads back: the factor as given,
        // not reduced, then the truncated ID.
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
    // The high half of 0xAB lies beyond the 12 bits and must be dropped, leaving 0x0B in the
    // token.
    id[1] = 0xAB;
    exchange e = run_exchange(record, id, filled(0x05));
    EXPECT_EQ(e.token[48], 0x12);
    EXPECT_EQ(e.token[49], 0x0B);
    EXPECT_EQ(verify(e, record), 0);

    // A request over the pre-truncated ID is the same request.
    std::array<uint8_t, 32> already{};
    already[0] = 0x12;
    already[1] = 0x0B;
    // The same factor is used again, since a different one would change the request even for an
    // equal ID.
    exchange same = run_exchange(record, already, filled(0x05));
    EXPECT_EQ(same.request, e.request);
}

TEST(QmtokenExchange, IdBytesBeyondTheIdLengthChangeNothing) {
    target_record record = make_target(0x44, 64);
    auto a = counting();
    auto b = a;
    // An ID of 64 bits ends after byte 7, so every change made here lies outside it.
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
    // Two records made from the same arguments must agree in every byte, while a different first
    // argument must give another public key.
    EXPECT_EQ(0, memcmp(&a, &b, sizeof a));
    EXPECT_NE(0, memcmp(a.public_key, c.public_key, 96));
}

TEST(QmtokenVerify, RefusesWrongKeyAlteredIdAndBrokenSignature) {
    target_record record = make_target(0x21, 128);
    target_record other = make_target(0x22, 128);
    exchange e = run_exchange(record, counting(), filled(0x42));
    ASSERT_EQ(verify(e, record), 0);
    // The token is sound but was issued under the first record's key, so the second key has to
    // refuse it.
    EXPECT_EQ(verify(e, other), 1);

    // Flips each of the 128 ID bits alone. Each flip leaves the signature decodable but belonging
    // to another ID, hence the result 1.
    for (int bit = 0; bit < 128; ++bit) {
        exchange altered = e;
        altered.token[48 + bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        ASSERT_EQ(verify(altered, record), 1) << "bit " << bit;
    }

    exchange unflagged = e;
    // Clearing the compression flag means the signature no longer decodes. That has a result of
    // its own, 2, apart from the 1 for a signature that does not match.
    unflagged.token[0] &= 0x7F;
    EXPECT_EQ(verify(unflagged, record), 2);

    // A public key that does not decode refuses every token.
    target_record broken = record;
    // The fault is in the key here, not in the token, and the result is 1, unlike for a signature
    // that does not decode.
    broken.public_key[0] &= 0x7F;
    EXPECT_EQ(verify(e, broken), 1);
}

// A token is exactly 48 + ceil(id_bits / 8) bytes: with bytes missing or
// added (whatever they are) it is not valid, so that one token cannot be
// spent again as many byte strings.
TEST(QmtokenVerify, OnlyTheExactTokenLengthIsValid) {
    // Widths of 255 and 256 bits both take 32 bytes and so give tokens of 80 bytes. A width of 1
    // gives 49, where length - 1 is the bare signature of 48 bytes.
    for (int bits : {1, 12, 128, 255, 256}) {
        target_record record = make_target(0x21, bits);
        exchange e = run_exchange(record, counting(), filled(0x42));
        const auto length = static_cast<size_t>(qmtoken_target_token_length(&record));
        // 96 is the longest token, 80 bytes, plus the largest excess tried, 16. No length given
        // below reaches past the buffer.
        std::array<uint8_t, 96> longer{};
        memcpy(longer.data(), e.token.data(), length);
        ASSERT_EQ(qmtoken_verify_token(longer.data(), length, &record), QMTOKEN_SUCCESS) << bits;
        for (size_t given :
             {size_t{0}, size_t{48}, length - 1, length + 1, length + 16, longer.size()}) {
            for (uint8_t fill : {0x00, 0x5a}) {
                // Only the bytes after the token are overwritten, so the token itself stays intact
                // through all rounds. Zeros are tried as well because they look like the unused
                // end of a token area.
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
    // Byte 31 is the lowest of the big-endian factor, so 0x42 becomes 0x43 there and unblinding no
    // longer cancels the blinding. The result is still a point that encodes normally, so
    // qmtoken_gen_token succeeds and only the verification can tell.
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
    // The flags announce infinity, for which all other bits must be zero. The 1 in the last byte
    // breaks that rule.
    bad_infinity[0] = 0xC0;
    bad_infinity[47] = 0x01;

    // not_on_curve is left out because its outcome is not known beforehand. It is compared with
    // blst's verdict after the loop.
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
        // The state is a good one, so the refusal is due to the blinded signature alone.
        EXPECT_EQ(qmtoken_gen_token(e.state.data(), bad->data(), token.data()), QMTOKEN_INVALID);
        EXPECT_EQ(token[0], 0xAA);
    }
    // Flipping the last bit of x may or may not leave the curve; either way
    // the scheme must agree with blst's own decoding.
    blst_p1_affine probe;
    // Decoding checks the curve only, so membership in G1 is asked for separately. Both must hold
    // before a request may be signed.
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
    // Infinity is a member of G1, and multiplying it by a key gives infinity again. Signing
    // therefore succeeds and returns the same encoding.
    ASSERT_EQ(qmtoken_sign_request(infinity.data(), signed_infinity.data(), &record), 0);
    EXPECT_EQ(signed_infinity, infinity);

    exchange e = run_exchange(record, counting(), filled(0x42));
    std::array<uint8_t, 80> token{};
    // Removing a blinding factor from infinity also leaves infinity, so the refusal comes only
    // when the token is verified.
    ASSERT_EQ(qmtoken_gen_token(e.state.data(), infinity.data(), token.data()), 0);
    EXPECT_EQ(0, memcmp(token.data(), infinity.data(), 48));
    EXPECT_EQ(verify_token_area(token, record), QMTOKEN_INVALID);
}

TEST(QmtokenBlinding, FactorsAreTakenModuloTheGroupOrder) {
    target_record record = make_target(0x21, 128);
    auto id = counting();

    // A factor of 0 multiplies the hashed ID to infinity, so the request says nothing of the ID
    // and the signature on it is worthless.
    exchange zero = run_exchange(record, id, filled(0x00));
    bytes48 infinity{};
    infinity[0] = 0xC0;
    EXPECT_EQ(zero.request, infinity);
    EXPECT_EQ(verify(zero, record), 1);

    // r is 0 modulo r and must act just like the zero factor above.
    exchange order = run_exchange(record, id, GROUP_ORDER);
    EXPECT_EQ(order.request, infinity);
    EXPECT_EQ(verify(order, record), 1);

    // r + 5 blinds like 5, and factors far above r still cancel.
    std::array<uint8_t, 32> order_plus_5 = GROUP_ORDER;
    // The last byte of r is 0x01, so adding 5 gives 0x06 without a carry into the next byte.
    order_plus_5[31] += 5;
    std::array<uint8_t, 32> five{};
    five[31] = 5;
    EXPECT_EQ(run_exchange(record, id, order_plus_5).request,
              run_exchange(record, id, five).request);
    // r starts with 0x73, so each of these first bytes makes the factor larger than r. The
    // exchange must still verify, which requires blinding and unblinding to agree on the reduced
    // factor.
    for (uint8_t top : {0x74, 0x80, 0xC3, 0xFF}) {
        auto factor = filled(0x5C);
        factor[0] = top;
        ASSERT_EQ(verify(run_exchange(record, id, factor), record), 0) << int(top);
    }
}

// --- Secret keys: only scalars in 1..r-1 are keys. blst takes any 32 bytes,
// and from 2r-1 up its public key is not the key's; 0 and r sign everything
// to infinity. Each function that takes a secret key refuses the others.

std::array<uint8_t, 32> scalar_bytes(const std::string &hex) {
    // The parsed bytes are copied to the front, so a nonzero scalar needs all 64 digits. The text
    // 00 gives zero only because the rest of the array is zeroed, and more than 64 digits would
    // overrun it.
    std::array<uint8_t, 32> bytes{};
    const std::vector<uint8_t> parsed = hex_bytes(hex);
    std::copy(parsed.begin(), parsed.end(), bytes.begin());
    return bytes;
}

std::array<uint8_t, 96> compressed(const blst_p2_affine &point) {
    std::array<uint8_t, 96> bytes;
    blst_p2_affine_compress(bytes.data(), &point);
    return bytes;
}

// The compressed generator of G2 and its negation (the sign flag, 0x20).
std::array<uint8_t, 96> generator_key(bool negated) {
    // A point and its negation share their x and differ only in y, so flipping the sign flag of
    // the encoding negates the point.
    std::array<uint8_t, 96> key = compressed(*blst_p2_affine_generator());
    if (negated)
        key[0] ^= 0x20;
    return key;
}

struct secret_key_case {
    const char *name;
    std::array<uint8_t, 32> secret;
    bool accepted;
    int public_key; // accepted keys: 1 the generator, -1 its negation
};

// The accepted edges have public keys known without computing: 1 times the generator is the
// generator, and r - 1 is -1 modulo r, which gives its negation. The refused ones lie just outside
// the range or far above it.
const secret_key_case SECRET_KEY_EDGES[] = {
    {"0", scalar_bytes("00"), false, 0},
    {"1", scalar_bytes("0000000000000000000000000000000000000000000000000000000000000001"), true,
     1},
    {"r-1", scalar_bytes("73eda753299d7d483339d80809a1d80553bda402fffe5bfeffffffff00000000"), true,
     -1},
    {"r", GROUP_ORDER, false, 0},
    {"r+1", scalar_bytes("73eda753299d7d483339d80809a1d80553bda402fffe5bfeffffffff00000002"), false,
     0},
    {"2r-1", scalar_bytes("e7db4ea6533afa906673b0101343b00aa77b4805fffcb7fdfffffffe00000001"),
     false, 0},
    {"2^256-1", filled(0xff), false, 0},
};

TEST(QmtokenSecretKey, PublicKeyOnlyForKeysFromOneToOrderMinusOne) {
    for (const secret_key_case &c : SECRET_KEY_EDGES) {
        std::array<uint8_t, 96> key;
        // The marker shows that a refusal really clears the output. A caller that ignores the
        // result then holds zeros and not old bytes.
        key.fill(0x5a);
        const qmtoken_result result = qmtoken_get_pk_from_sk(c.secret.data(), key.data());
        if (c.accepted) {
            EXPECT_EQ(result, QMTOKEN_SUCCESS) << c.name;
            EXPECT_EQ(key, generator_key(c.public_key < 0)) << c.name;
        } else {
            EXPECT_EQ(result, QMTOKEN_BAD_SECRET_KEY) << c.name;
            EXPECT_EQ(key, (std::array<uint8_t, 96>{})) << c.name << ": public key not zeroed";
        }
    }
}

// Key 1 signs a request into itself and key r-1 into its negation; every
// other edge is refused by each way of signing, the output untouched.
TEST(QmtokenSecretKey, SigningRefusesKeysOutsideOneToOrderMinusOne) {
    const target_record known = known_target();
    std::vector<bytes48> requests(40); // above the fixed-key threshold of a batch
    for (size_t i = 0; i < requests.size(); ++i) {
        std::array<uint8_t, 64> state;
        auto id = counting();
        // Gives each request its own ID and so its own point. With equal requests a batch that
        // mixed up its positions would go unnoticed.
        id[0] = static_cast<uint8_t>(i);
        qmtoken_gen_request(requests[i].data(), state.data(), &known, id.data(),
                            filled(0x21).data());
    }
    // The arrays lie one after another in the vector without gaps, so they can be passed as rows
    // of 48 bytes.
    const auto *rows = reinterpret_cast<const uint8_t(*)[48]>(requests.data());
    bytes48 untouched;
    untouched.fill(0x5a);
    for (const secret_key_case &c : SECRET_KEY_EDGES) {
        target_record record = known;
        // Replaces the secret key alone, so the public key in the record no longer matches it.
        // Signing must judge by the secret key.
        std::copy(c.secret.begin(), c.secret.end(), record.secret_key);
        const qmtoken_result want = c.accepted ? QMTOKEN_SUCCESS : QMTOKEN_BAD_SECRET_KEY;
        // The expected outputs for each way of signing: the marker for a refused key, the requests
        // themselves for key 1, and the requests with the sign flag flipped for key r-1.
        std::vector<bytes48> want_out(requests.size(), untouched);
        if (c.accepted) {
            want_out = requests;
            if (c.public_key < 0)
                for (bytes48 &point : want_out)
                    point[0] ^= 0x20;
        }

        bytes48 out = untouched;
        EXPECT_EQ(qmtoken_sign_request(requests[0].data(), out.data(), &record), want) << c.name;
        EXPECT_EQ(out, want_out[0]) << c.name;

        qmtoken_signing_key key;
        std::fill(std::begin(key.opaque), std::end(key.opaque), 0x5a);
        EXPECT_EQ(qmtoken_signing_key_init(&key, &record), want) << c.name;
        if (!c.accepted) {
            // Every byte was 0x5a before the call, so the 32 zero bytes counted here were written
            // by it.
            EXPECT_EQ(std::count(std::begin(key.opaque), std::end(key.opaque), 0), 32)
                << c.name << ": refused key not zeroed";
        }
        out = untouched;
        // A refused key is used on purpose. Its cleared content must be refused again at signing,
        // so a caller that overlooks the first result still gets no signature.
        EXPECT_EQ(qmtoken_sign_request_with_key(requests[0].data(), out.data(), &key), want)
            << c.name;
        EXPECT_EQ(out, want_out[0]) << c.name;

        // The small batch stays below the threshold noted above and the full one exceeds it, so
        // both ways through the batch must agree with single signing.
        for (size_t count : {size_t{3}, requests.size()}) {
            std::vector<bytes48> many(count, untouched);
            // Preset to a result that no case expects, so an entry the batch fails to write is
            // caught.
            std::vector<qmtoken_result> results(count, QMTOKEN_NOT_IN_G1);
            qmtoken_sign_requests_with_key(
                rows, count, reinterpret_cast<uint8_t(*)[48]>(many.data()), results.data(), &key);
            EXPECT_EQ(results, std::vector<qmtoken_result>(count, want)) << c.name << ", " << count;
            EXPECT_TRUE(std::equal(many.begin(), many.end(), want_out.begin())) << c.name;
        }
        qmtoken_signer *signer = qmtoken_signer_new(&key);
        // A signer is made even from a refused key. The refusal then appears in the result of each
        // request and not as a null pointer.
        ASSERT_NE(signer, nullptr);
        std::vector<bytes48> many(requests.size(), untouched);
        std::vector<qmtoken_result> results(requests.size(), QMTOKEN_NOT_IN_G1);
        qmtoken_sign_requests_with_signer(signer, rows, requests.size(),
                                          reinterpret_cast<uint8_t(*)[48]>(many.data()),
                                          results.data());
        // Freed before the comparisons, which use only the copied outputs. Nothing between
        // creation and this point returns early once the signer is known to exist.
        qmtoken_signer_free(signer);
        EXPECT_EQ(results, std::vector<qmtoken_result>(requests.size(), want)) << c.name;
        EXPECT_EQ(many, want_out) << c.name;
        qmtoken_signing_key_wipe(&key);
    }
}

// --- The checked request: what qmtoken_gen_request writes when the request
// can be completed, otherwise a result and zeroed outputs.

TEST(QmtokenCheckedRequest, AUsableRequestIsTheUncheckedOne) {
    for (int id_bits : {1, 12, 128, 256}) {
        const target_record record = known_target(id_bits);
        const auto id = counting();
        // Bytes of 0xff make a factor above r that is not a multiple of it, so it is usable. The
        // last factor has only its first byte set and, being big-endian, is 2^248.
        for (const auto &factor : {filled(0x21), filled(0xff), std::array<uint8_t, 32>{1}}) {
            bytes48 request, checked;
            std::array<uint8_t, 64> state, checked_state;
            qmtoken_gen_request(request.data(), state.data(), &record, id.data(), factor.data());
            ASSERT_EQ(qmtoken_gen_request_checked(checked.data(), checked_state.data(), &record,
                                                  id.data(), factor.data()),
                      QMTOKEN_SUCCESS)
                << id_bits;
            // With equal inputs both functions must write the same bytes, so the checks may only
            // accept or refuse and not alter the request.
            EXPECT_EQ(checked, request) << id_bits;
            EXPECT_EQ(checked_state, state) << id_bits;
        }
    }
}

TEST(QmtokenCheckedRequest, RequestsThatCannotBeCompletedAreRefused) {
    const target_record known = known_target();
    // Each copy of the good record gets exactly one defect below, so a refusal can be traced to
    // that defect.
    target_record no_bits = known, too_many_bits = known, infinity = known, no_point = known,
                  outside = known;
    // 0 and 257 are the nearest values outside the allowed widths of 1 to 256 bits.
    qmtoken_target_set_bits(&no_bits, 0, 256);
    qmtoken_target_set_bits(&too_many_bits, 257, 256);
    std::memset(infinity.public_key, 0, 96);
    infinity.public_key[0] = 0xc0;
    no_point.public_key[0] &= 0x7f; // no compression flag: no encoding of a point
    const auto outside_key = point_outside_g2();
    std::copy(outside_key.begin(), outside_key.end(), outside.public_key);
    std::array<uint8_t, 32> two_r{}; // 2r, below 2^256
    unsigned carry = 0;
    // Doubles r from its lowest byte upwards. The last byte gives 2 * 0x01 = 0x02 with no carry,
    // and the first gives 2 * 0x73 + 1 = 0xe7, so the result still fits in 32 bytes.
    for (int i = 31; i >= 0; --i) {
        unsigned sum = 2u * GROUP_ORDER[static_cast<size_t>(i)] + carry;
        two_r[static_cast<size_t>(i)] = static_cast<uint8_t>(sum);
        carry = sum >> 8;
    }
    ASSERT_EQ(carry, 0u);
    // The record defects yield QMTOKEN_UNUSABLE_TARGET and the factor defects QMTOKEN_INVALID, so
    // a caller can tell whether another factor would help. 0, r and 2r are all the multiples of r
    // below 2^256, since 3r already exceeds it.
    struct refusal_case {
        const char *name;
        const target_record *record;
        std::array<uint8_t, 32> factor;
        qmtoken_result want;
    } cases[] = {
        {"ID bits 0", &no_bits, filled(0x21), QMTOKEN_UNUSABLE_TARGET},
        {"ID bits 257", &too_many_bits, filled(0x21), QMTOKEN_UNUSABLE_TARGET},
        {"public key at infinity", &infinity, filled(0x21), QMTOKEN_UNUSABLE_TARGET},
        {"public key no point", &no_point, filled(0x21), QMTOKEN_UNUSABLE_TARGET},
        {"public key outside G2", &outside, filled(0x21), QMTOKEN_UNUSABLE_TARGET},
        {"factor 0", &known, filled(0x00), QMTOKEN_INVALID},
        {"factor r", &known, GROUP_ORDER, QMTOKEN_INVALID},
        {"factor 2r", &known, two_r, QMTOKEN_INVALID},
    };
    const auto id = counting();
    for (const refusal_case &c : cases) {
        bytes48 request;
        request.fill(0x5a);
        std::array<uint8_t, 64> state;
        state.fill(0x5a);
        EXPECT_EQ(qmtoken_gen_request_checked(request.data(), state.data(), c.record, id.data(),
                                              c.factor.data()),
                  c.want)
            << c.name;
        // Both outputs must be zeroed, not left as they were. Neither a stale request nor a stale
        // blinding factor can then be taken for a new one.
        EXPECT_EQ(request, bytes48{}) << c.name;
        EXPECT_EQ(state, (std::array<uint8_t, 64>{})) << c.name;
    }
}

// --- The words for each result, and the sizes for bindings.

TEST(QmtokenResultString, EachResultHasItsOwnTextAndOthersOne) {
    const qmtoken_result all[] = {QMTOKEN_SUCCESS,         QMTOKEN_INVALID,
                                  QMTOKEN_NOT_IN_G1,       QMTOKEN_NO_RANDOMNESS,
                                  QMTOKEN_UNUSABLE_TARGET, QMTOKEN_BAD_SECRET_KEY};
    // 6 and -1 lie on either side of the defined results and must share one text.
    const std::string unknown = qmtoken_result_string(static_cast<qmtoken_result>(6));
    EXPECT_EQ(qmtoken_result_string(static_cast<qmtoken_result>(-1)), unknown);
    // Starting with the text for unknown values means that a result without a text of its own
    // fails the insertion below, as do two results with equal texts.
    std::set<std::string> texts{unknown};
    for (qmtoken_result result : all) {
        const char *text = qmtoken_result_string(result);
        ASSERT_NE(text, nullptr);
        EXPECT_TRUE(texts.insert(text).second) << result << " shares its text: " << text;
    }
    EXPECT_STREQ(qmtoken_result_string(QMTOKEN_SUCCESS), "success");
    EXPECT_STREQ(qmtoken_result_string(QMTOKEN_BAD_SECRET_KEY),
                 "the secret key is no scalar in 1..r-1");
}

TEST(QmtokenSizes, EachSizeFunctionGivesItsSize) {
    // Each entry pairs what a function returns with the size expected. The point, scalar and token
    // sizes are written out, while the two structures are measured with sizeof.
    const std::pair<size_t, size_t> sizes[] = {
        {qmtoken_g1_bytes(), 48},
        {qmtoken_g2_bytes(), 96},
        {qmtoken_scalar_bytes(), 32},
        {qmtoken_ikm_bytes(), 32},
        {qmtoken_id_max_bytes(), 32},
        {qmtoken_max_token_bytes(), 80},
        {qmtoken_request_state_bytes(), 64},
        {qmtoken_target_record_bytes(), sizeof(qmtoken_target_record)},
        {qmtoken_signing_key_bytes(), sizeof(qmtoken_signing_key)},
    };
    for (size_t i = 0; i < std::size(sizes); ++i)
        EXPECT_EQ(sizes[i].first, sizes[i].second) << "size function " << i;
    // sizeof would follow a change to the structure and still agree. The literal holds the record
    // to the 134 bytes of its file image.
    EXPECT_EQ(qmtoken_target_record_bytes(), 134u);
}

} // namespace
