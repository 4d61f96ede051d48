// The bulk requester functions against the one-token functions and the
// known answers: every request, state and token the same, every wrong answer
// refused in its own place.
#include "known_target.h"
#include "qmtoken.h"
#include "qmtoken_batch.h"
#include "qmtoken_request.h"
#include "vectors.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {

using id_bytes = std::array<uint8_t, 32>;
using point = std::array<uint8_t, 48>;
using state_bytes = std::array<uint8_t, 64>;
using token_bytes = std::array<uint8_t, 80>;

// The verifier is made in raw malloc storage, so it has to go back through free. The default
// deleter would call delete on memory that new never gave.
struct verifier_deleter {
    void operator()(qmtoken_verifier *v) const { free(v); }
};
using verifier_ptr = std::unique_ptr<qmtoken_verifier, verifier_deleter>;

// The library states the size at run time, and init then fills the raw block, so nothing may use
// the pointer before init has run. EXPECT is used because ASSERT cannot return from a function
// with a result; after a failed init the test is marked failed but still goes on with this
// pointer.
verifier_ptr make_verifier(const target_record &record) {
    verifier_ptr v(static_cast<qmtoken_verifier *>(malloc(qmtoken_verifier_sizeof())));
    EXPECT_EQ(qmtoken_verifier_init(v.get(), &record), QMTOKEN_SUCCESS);
    return v;
}

// count Token IDs and factors that differ in every byte position.
struct inputs {
    std::vector<id_bytes> ids;
    std::vector<id_bytes> factors;
};

// IDs and factors are drawn anew on each call, so tests compare two computations on the same
// inputs and never expect fixed bytes from them.
inputs make_inputs(size_t count) {
    inputs in{std::vector<id_bytes>(count), std::vector<id_bytes>(count)};
    for (size_t i = 0; i < count; ++i) {
        EXPECT_EQ(qmtoken_draw_random(in.ids[i].data(), 32, 0), QMTOKEN_SUCCESS);
        EXPECT_EQ(qmtoken_draw_blinding_factor(in.factors[i].data()), QMTOKEN_SUCCESS);
    }
    return in;
}

// Entry i of both vectors belongs to ids[i] and factors[i]. The state is kept by the requester and
// is needed again to finish the token.
struct bulk {
    std::vector<point> requests;
    std::vector<state_bytes> states;
};

bulk gen_bulk(const target_record &record, const inputs &in) {
    const size_t count = in.ids.size();
    bulk b{std::vector<point>(count), std::vector<state_bytes>(count)};
    // The casts show each vector of arrays as the rows a C function expects: the arrays lie end to
    // end, so request i starts at byte 48 * i and state i at byte 64 * i. No status is looked at
    // here; a bad factor shows up only in the results of finish.
    qmtoken_gen_requests(reinterpret_cast<uint8_t(*)[48]>(b.requests.data()),
                         reinterpret_cast<uint8_t(*)[64]>(b.states.data()), &record,
                         reinterpret_cast<const uint8_t(*)[32]>(in.ids.data()),
                         reinterpret_cast<const uint8_t(*)[32]>(in.factors.data()), count);
    return b;
}

// Signs one request at a time and keeps the order, so answers[i] belongs to requests[i]. The bulk
// finish relies on that pairing by place.
std::vector<point> sign_all(const target_record &record, const std::vector<point> &requests) {
    std::vector<point> answers(requests.size());
    for (size_t i = 0; i < requests.size(); ++i)
        EXPECT_EQ(qmtoken_sign_request(requests[i].data(), answers[i].data(), &record),
                  QMTOKEN_SUCCESS);
    return answers;
}

struct finished {
    std::vector<token_bytes> tokens;
    std::vector<qmtoken_result> results;
};

// The count comes from states alone, so answers must hold at least as many entries. Tokens start
// as zero bytes, and results[i] gives the verdict for place i only.
finished finish(const target_record &record, const std::vector<state_bytes> &states,
                const std::vector<point> &answers) {
    const size_t count = states.size();
    finished f{std::vector<token_bytes>(count), std::vector<qmtoken_result>(count)};
    auto verifier = make_verifier(record);
    qmtoken_finish_tokens(verifier.get(), reinterpret_cast<const uint8_t(*)[64]>(states.data()),
                          reinterpret_cast<const uint8_t(*)[48]>(answers.data()), count,
                          reinterpret_cast<uint8_t(*)[80]>(f.tokens.data()), f.results.data());
    return f;
}

// Sizes around the chunk of 256 and the hash chunk of 32.
class RequestBulk : public ::testing::TestWithParam<std::tuple<size_t, int>> {};

// Sends the same IDs and factors through both paths. Comparing bytes works because request and
// state depend only on record, ID and factor. Agreement alone could hide an error common to both
// paths, so each token is also verified against the record.
TEST_P(RequestBulk, EqualsTheOneTokenFunctionsAndVerifies) {
    const auto [count, id_bits] = GetParam();
    const target_record record = known_target(id_bits);
    const inputs in = make_inputs(count);
    const bulk b = gen_bulk(record, in);
    const std::vector<point> answers = sign_all(record, b.requests);
    const finished f = finish(record, b.states, answers);
    // The buffer is 80 bytes for every target, but a token may be shorter: with 128-bit IDs the
    // known token takes 64 of them. Verification needs the real length.
    const auto length = static_cast<size_t>(qmtoken_target_token_length(&record));
    for (size_t i = 0; i < count; ++i) {
        point request;
        state_bytes state;
        qmtoken_gen_request(request.data(), state.data(), &record, in.ids[i].data(),
                            in.factors[i].data());
        ASSERT_EQ(b.requests[i], request) << "request " << i;
        ASSERT_EQ(b.states[i], state) << "state " << i;
        // Zeroed first because the comparison below covers all 80 bytes, including those past the
        // end of a shorter token.
        token_bytes token{};
        ASSERT_EQ(qmtoken_gen_token(state.data(), answers[i].data(), token.data()),
                  QMTOKEN_SUCCESS);
        ASSERT_EQ(f.results[i], QMTOKEN_SUCCESS) << "token " << i;
        ASSERT_EQ(f.tokens[i], token) << "token " << i;
        ASSERT_EQ(qmtoken_verify_token(f.tokens[i].data(), length, &record), QMTOKEN_SUCCESS);
        ASSERT_EQ(qmtoken_check_blinded_signature(b.requests[i].data(), answers[i].data(), &record),
                  QMTOKEN_SUCCESS);
    }
}

// 33 is one more than a hash chunk and 257 one more than a full chunk, so each leaves a remainder
// of one. 600 is two full chunks and 88 more, and those 88 are two hash chunks and 24. An ID of 12
// bits does not end on a byte boundary.
INSTANTIATE_TEST_SUITE_P(Sizes, RequestBulk,
                         ::testing::Values(std::make_tuple(size_t{1}, 128),
                                           std::make_tuple(size_t{33}, 12),
                                           std::make_tuple(size_t{257}, 256),
                                           std::make_tuple(size_t{600}, 128)));

TEST(RequestBulk, KnownAnswers) {
    const auto vectors = load_vectors("token-scheme.txt");
    const target_record record = known_target(128);
    // Both places get the same ID and factor, so a batch with duplicates must give the known
    // answer twice.
    inputs in{std::vector<id_bytes>(2), std::vector<id_bytes>(2)};
    const auto id = hex_bytes(vectors.at("token_id"));
    const auto factor = hex_bytes(vectors.at("blinding_factor"));
    for (size_t i = 0; i < 2; ++i) {
        // std::copy checks no bounds, so the decoded ID and factor may be at most 32 bytes each.
        std::copy(id.begin(), id.end(), in.ids[i].begin());
        std::copy(factor.begin(), factor.end(), in.factors[i].begin());
    }
    const bulk b = gen_bulk(record, in);
    const auto expected_request = base64_bytes(vectors.at("token_request_code"));
    const auto blinded = base64_bytes(vectors.at("blinded_signature"));
    const auto expected_token = base64_bytes(vectors.at("token"));
    std::vector<point> answers(2);
    for (size_t i = 0; i < 2; ++i) {
        // Comparing as vectors checks the length too: the expected request must decode to exactly
        // 48 bytes.
        EXPECT_EQ(std::vector<uint8_t>(b.requests[i].begin(), b.requests[i].end()),
                  expected_request);
        std::copy(blinded.begin(), blinded.end(), answers[i].begin());
    }
    // The answers come from the vectors, not from sign_all, so finishing is tested apart from the
    // signer.
    const finished f = finish(record, b.states, answers);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(f.results[i], QMTOKEN_SUCCESS);
        EXPECT_EQ(std::vector<uint8_t>(f.tokens[i].begin(), f.tokens[i].begin() + 64),
                  expected_token);
    }
}

// Wrong answers in chosen places among good ones: another key's signature,
// the answer to another request, bytes that are no point, the point at
// infinity, a factor of 0. Each is refused in its place, its token all zero;
// every other place keeps its token.
TEST(RequestBulk, WrongAnswersAreRefusedInTheirPlaces) {
    const target_record record = known_target(128);
    const target_record other = make_target(0x42, 128);
    // 300 is one full chunk and 44 more. The bad places all fall in the first chunk, in hash
    // chunks 0, 1, 3, 6 and 7, so good and bad answers share a chunk.
    const size_t count = 300;
    inputs in = make_inputs(count);
    // Must come before gen_bulk, which uses the factor. The signer is still expected to accept
    // request 250; only finishing refuses it, as 0 has no inverse to unblind with.
    std::memset(in.factors[250].data(), 0, 32);
    const bulk b = gen_bulk(record, in);
    std::vector<point> answers = sign_all(record, b.requests);
    ASSERT_EQ(qmtoken_sign_request(b.requests[3].data(), answers[3].data(), &other),
              QMTOKEN_SUCCESS);
    // Place 41 keeps its own answer, so the same bytes must be refused at 40 and accepted at 41.
    answers[40] = answers[41];
    answers[100].fill(0x5a);
    // Sets the first byte; the other 47 become zero.
    answers[200] = {0xc0};
    const finished f = finish(record, b.states, answers);
    const std::array<size_t, 5> bad = {3, 40, 100, 200, 250};
    for (size_t i = 0; i < count; ++i) {
        const bool refused = std::find(bad.begin(), bad.end(), i) != bad.end();
        EXPECT_EQ(f.results[i], refused ? QMTOKEN_INVALID : QMTOKEN_SUCCESS) << "place " << i;
        if (refused) {
            EXPECT_EQ(f.tokens[i], token_bytes{}) << "place " << i;
        }
    }
    // The one-answer check must agree with the bulk verdicts. Answers 3 and 40 fail here but pass
    // below with the other key and with request 41, so they are valid signatures refused only for
    // the mismatch.
    EXPECT_EQ(qmtoken_check_blinded_signature(b.requests[3].data(), answers[3].data(), &record),
              QMTOKEN_INVALID);
    EXPECT_EQ(qmtoken_check_blinded_signature(b.requests[40].data(), answers[40].data(), &record),
              QMTOKEN_INVALID);
    EXPECT_EQ(qmtoken_check_blinded_signature(b.requests[41].data(), answers[40].data(), &record),
              QMTOKEN_SUCCESS);
    EXPECT_EQ(qmtoken_check_blinded_signature(b.requests[100].data(), answers[100].data(), &record),
              QMTOKEN_INVALID);
    EXPECT_EQ(qmtoken_check_blinded_signature(b.requests[3].data(), answers[3].data(), &other),
              QMTOKEN_SUCCESS);
}

// The two sides of the matching equation are equal exactly for an answer
// and its own request.
TEST(RequestBulk, PairingValuesMatchAnAnswerToItsRequestAlone) {
    const target_record record = known_target(128);
    const target_record other = make_target(0x42, 128);
    const bulk b = gen_bulk(record, make_inputs(3));
    const std::vector<point> answers = sign_all(record, b.requests);
    point foreign;
    ASSERT_EQ(qmtoken_sign_request(b.requests[0].data(), foreign.data(), &other), QMTOKEN_SUCCESS);
    auto verifier = make_verifier(record);
    using value = std::array<uint8_t, QMTOKEN_PAIRING_VALUE_BYTES>;
    std::array<value, 3> asked, answered;
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_EQ(qmtoken_request_value(verifier.get(), b.requests[i].data(), asked[i].data()),
                  QMTOKEN_SUCCESS);
        ASSERT_EQ(
            qmtoken_blinded_signature_value(verifier.get(), answers[i].data(), answered[i].data()),
            QMTOKEN_SUCCESS);
    }
    // Of the nine pairs only the three on the diagonal may be equal. This needs three different
    // requests, which the random inputs give.
    for (size_t i = 0; i < 3; ++i)
        for (size_t j = 0; j < 3; ++j)
            EXPECT_EQ(asked[i] == answered[j], i == j) << i << " " << j;
    value wrong;
    // Success here means only that the bytes are a usable point. That the key is wrong shows only
    // when the value is compared with the request's.
    ASSERT_EQ(qmtoken_blinded_signature_value(verifier.get(), foreign.data(), wrong.data()),
              QMTOKEN_SUCCESS);
    EXPECT_NE(wrong, asked[0]);
    const point not_a_point = [] {
        point p;
        p.fill(0x5a);
        return p;
    }();
    const point infinity = {0xc0};
    // Shared by both refused calls and compared once after them, so neither may leave anything but
    // zeros in it.
    value untouched{};
    EXPECT_EQ(qmtoken_blinded_signature_value(verifier.get(), not_a_point.data(), untouched.data()),
              QMTOKEN_INVALID);
    EXPECT_EQ(qmtoken_request_value(verifier.get(), infinity.data(), untouched.data()),
              QMTOKEN_INVALID);
    EXPECT_EQ(untouched, value{});
}

} // namespace
