#include "curve_points.h"
#include "known_target.h"
#include "qmtoken.h"
#include "qmtoken_batch.h"
#include "qmtoken_batch_state.h"
#include "scoped_wipe.h"
#include "vectors.h"

#include <blst.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>

// ---- A random source that a test chooses ---------------------------------------

namespace {

// What getrandom(2) gives this program: the kernel's bytes, or bytes of the
// test's choice, as an LD_PRELOAD or a broken kernel could give them.
enum class random_source {
    KERNEL,
    ZEROS,
    CONSTANT,        // every byte 0x5a
    PAIR_CANCELLING, // halves (k + 1, 0) for the k-th 16 bytes of a call
};

std::atomic<random_source> chosen_random{random_source::KERNEL};

// Byte offset of one getrandom call as the chosen source fills it. Under
// PAIR_CANCELLING, 16 bytes a coefficient, the first two coefficients of a
// call are 1 and 2: those under which the known forged pair cancels.
uint8_t chosen_byte(random_source source, size_t offset) {
    switch (source) {
    case random_source::ZEROS:
        return 0;
    case random_source::CONSTANT:
        return 0x5a;
    case random_source::PAIR_CANCELLING:
        if (offset % 16 >= 8)
            return 0;
        return static_cast<uint8_t>((offset / 16 + 1) >> (8 * (offset % 8)));
    case random_source::KERNEL:
        break;
    }
    return 0;
}

} // namespace

// The scheme is linked statically into this program, so its getrandom calls
// come here instead of to the C library's.
extern "C" ssize_t getrandom(void *buffer, size_t length, unsigned int flags) {
    random_source source = chosen_random.load();
    if (source == random_source::KERNEL)
        return syscall(SYS_getrandom, buffer, length, flags);
    auto *bytes = static_cast<uint8_t *>(buffer);
    for (size_t offset = 0; offset < length; ++offset)
        bytes[offset] = chosen_byte(source, offset);
    return static_cast<ssize_t>(length);
}

namespace {

using token_bytes = std::array<uint8_t, 80>;

// What results start as: no batch or signing call gives it, so a result left
// unwritten shows.
constexpr qmtoken_result NOT_WRITTEN = QMTOKEN_UNUSABLE_TARGET;

// count valid tokens of the record, made by the whole blind exchange.
std::vector<token_bytes> make_tokens(const target_record &record, size_t count, uint64_t seed) {
    std::mt19937_64 random(seed);
    std::vector<token_bytes> tokens(count);
    for (auto &token : tokens) {
        std::array<uint8_t, 32> id, factor;
        for (auto &b : id)
            b = static_cast<uint8_t>(random());
        for (auto &b : factor)
            b = static_cast<uint8_t>(random());
        EXPECT_EQ(make_token(record, id.data(), factor.data(), token.data()), QMTOKEN_SUCCESS);
    }
    return tokens;
}

struct fixture {
    target_record record;
    std::vector<token_bytes> tokens;
};

// Made once: the exchange costs about half a millisecond per token.
const fixture &tokens_of_width(int id_bits) {
    static fixture f1{make_target(0x11, 1), {}}, f12{make_target(0x12, 12), {}},
        f128{make_target(0x13, 128), {}}, f256{make_target(0x14, 256), {}};
    fixture &f = id_bits == 1 ? f1 : id_bits == 12 ? f12 : id_bits == 128 ? f128 : f256;
    size_t wanted = id_bits == 128 ? 2 * QMTOKEN_BATCH_MAX + 44 : 40;
    if (f.tokens.empty())
        f.tokens = make_tokens(f.record, wanted, static_cast<uint64_t>(id_bits));
    return f;
}

// A verifier that has seen only valid tokens, so that its next combination
// takes the largest size.
std::unique_ptr<qmtoken_verifier> warmed_verifier(const target_record &record) {
    auto v = std::make_unique<qmtoken_verifier>();
    EXPECT_EQ(qmtoken_verifier_init(v.get(), &record), 0);
    v->last_size = QMTOKEN_BATCH_MAX;
    v->bad_rate = 0;
    return v;
}

std::vector<int> verify_all(qmtoken_verifier *v, const std::vector<token_bytes> &tokens) {
    std::vector<const uint8_t *> pointers;
    for (const auto &t : tokens)
        pointers.push_back(t.data());
    std::vector<qmtoken_result> results(tokens.size(), NOT_WRITTEN);
    qmtoken_verify_batch(v, pointers.data(), tokens.size(), results.data());
    return std::vector<int>(results.begin(), results.end());
}

std::vector<int> one_by_one(const std::vector<token_bytes> &tokens, const target_record &record) {
    std::vector<int> results;
    size_t length = static_cast<size_t>(qmtoken_target_token_length(&record));
    for (const auto &t : tokens)
        results.push_back(qmtoken_verify_token(t.data(), length, &record));
    return results;
}

// A token whose signature decodes and lies in G1 but fails the pairing.
void spoil(token_bytes &token, const target_record &record) {
    token[48 + (qmtoken_target_id_bits(&record) - 1) / 8] ^= 0x01; // a bit the ID keeps
}

// Runs the batch on tokens with the given places spoilt, from a fresh and from
// a warmed verifier, and compares with the one-by-one results.
void expect_bad_exactly(const fixture &f, size_t count, const std::vector<size_t> &bad) {
    std::vector<token_bytes> tokens(f.tokens.begin(), f.tokens.begin() + count);
    for (size_t i : bad)
        spoil(tokens[i], f.record);
    std::vector<int> want(count, 0);
    for (size_t i : bad)
        want[i] = 1;
    // The untouched tokens verify one by one (AllValid... checks them all).
    size_t length = static_cast<size_t>(qmtoken_target_token_length(&f.record));
    for (size_t i : bad)
        ASSERT_EQ(qmtoken_verify_token(tokens[i].data(), length, &f.record), QMTOKEN_INVALID);
    auto fresh = std::make_unique<qmtoken_verifier>();
    ASSERT_EQ(qmtoken_verifier_init(fresh.get(), &f.record), 0);
    EXPECT_EQ(verify_all(fresh.get(), tokens), want) << "fresh verifier";
    auto warmed = warmed_verifier(f.record);
    EXPECT_EQ(verify_all(warmed.get(), tokens), want) << "warmed verifier";
}

TEST(QmtokenBatch, AllValidTokensPassForEveryIdWidthAndCount) {
    for (int bits : {1, 12, 128, 256}) {
        const fixture &f = tokens_of_width(bits);
        ASSERT_EQ(one_by_one(f.tokens, f.record), std::vector<int>(f.tokens.size(), 0));
        for (size_t count : {size_t{1}, size_t{2}, size_t{5}, size_t{40}}) {
            SCOPED_TRACE(testing::Message() << "bits " << bits << " count " << count);
            expect_bad_exactly(f, count, {});
        }
    }
    const fixture &f = tokens_of_width(128);
    expect_bad_exactly(f, QMTOKEN_BATCH_MAX, {});
    expect_bad_exactly(f, f.tokens.size(), {}); // more than one chunk
}

TEST(QmtokenBatch, OneBadTokenAtEachPlaceOfASmallBatch) {
    for (int bits : {1, 12, 128, 256}) {
        const fixture &f = tokens_of_width(bits);
        for (size_t count : {size_t{2}, size_t{9}}) {
            for (size_t bad = 0; bad < count; ++bad) {
                SCOPED_TRACE(testing::Message()
                             << "bits " << bits << " count " << count << " bad " << bad);
                expect_bad_exactly(f, count, {bad});
            }
        }
    }
}

TEST(QmtokenBatch, OneBadTokenInABatchOfTheLargestSize) {
    const fixture &f = tokens_of_width(128);
    std::vector<size_t> places = {0, 1, 3, 4, 5, 127, 128, 129, 254, 255};
    for (size_t place = 7; place < QMTOKEN_BATCH_MAX; place += 23)
        places.push_back(place);
    for (size_t place : places) {
        SCOPED_TRACE(testing::Message() << "bad " << place);
        expect_bad_exactly(f, QMTOKEN_BATCH_MAX, {place});
    }
}

TEST(QmtokenBatch, SeveralBadTokensAreAllFound) {
    const fixture &f = tokens_of_width(128);
    std::mt19937_64 random(5);
    std::vector<size_t> tenth;
    for (size_t i = 0; i < QMTOKEN_BATCH_MAX; ++i)
        if (random() % 10 == 0)
            tenth.push_back(i);
    std::vector<size_t> every_other, all;
    for (size_t i = 0; i < QMTOKEN_BATCH_MAX; ++i) {
        all.push_back(i);
        if (i % 2 == 1)
            every_other.push_back(i);
    }
    const std::vector<std::vector<size_t>> cases = {
        {0, 1}, {0, 255}, {100, 101, 102}, {3, 130, 131, 250}, tenth, every_other, all};
    for (size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(testing::Message() << "case " << k);
        expect_bad_exactly(f, QMTOKEN_BATCH_MAX, cases[k]);
    }
    expect_bad_exactly(f, 5, {0, 1, 2, 3, 4});
    expect_bad_exactly(f, f.tokens.size(), {10, 300, 301, f.tokens.size() - 1});
}

// A plain sum does not see bad tokens whose errors cancel; the random
// coefficients must.
// The signature moved by +G or -G: still in G1, no longer valid, and two
// opposite moves cancel in a plain sum.
void shift_signature(token_bytes &token, int sign) {
    blst_p1_affine s;
    ASSERT_EQ(blst_p1_uncompress(&s, token.data()), BLST_SUCCESS);
    blst_p1 sum, g = *blst_p1_generator();
    blst_p1_cneg(&g, sign < 0);
    blst_p1_from_affine(&sum, &s);
    blst_p1_add_or_double(&sum, &sum, &g);
    blst_p1_compress(token.data(), &sum);
}

TEST(QmtokenBatch, BadTokensWhoseErrorsCancelInASumAreFound) {
    const fixture &f = tokens_of_width(128);
    std::vector<token_bytes> swapped(f.tokens.begin(), f.tokens.begin() + 64);
    std::swap_ranges(swapped[10].begin(), swapped[10].begin() + 48, swapped[40].begin());

    std::vector<token_bytes> shifted(f.tokens.begin(), f.tokens.begin() + 64);
    shift_signature(shifted[3], 1); // S_3 + G and S_50 - G
    shift_signature(shifted[50], -1);
    for (const auto *tokens : {&swapped, &shifted}) {
        std::vector<int> want = one_by_one(*tokens, f.record);
        ASSERT_EQ(std::count(want.begin(), want.end(), 1), 2);
        auto v = warmed_verifier(f.record);
        EXPECT_EQ(verify_all(v.get(), *tokens), want);
    }
}

// (S_a + 2G, id_a) and (S_b - G, id_b): in G1, neither valid, and under
// coefficients with c_b = 2 c_a (such as stand-ins 1 and 2 for coefficients
// a caller left zero) the errors cancel. The library's own secret
// coefficients must find both, wherever the pair sits.
void forge_pair(token_bytes &a, token_bytes &b) {
    shift_signature(a, 1);
    shift_signature(a, 1);
    shift_signature(b, -1);
}

TEST(QmtokenBatch, AForgedPairWhoseErrorsCancelUnderChosenCoefficientsIsFound) {
    const fixture &f = tokens_of_width(128);
    std::vector<token_bytes> pair(f.tokens.begin(), f.tokens.begin() + 2);
    forge_pair(pair[0], pair[1]);
    ASSERT_EQ(one_by_one(pair, f.record), (std::vector<int>{1, 1}));
    std::vector<token_bytes> among(f.tokens.begin(), f.tokens.begin() + 40);
    forge_pair(among[0], among[1]);
    forge_pair(among[17], among[30]);
    for (const auto *tokens : {&pair, &among}) {
        for (int round = 0; round < 20; ++round) {
            auto fresh = std::make_unique<qmtoken_verifier>();
            ASSERT_EQ(qmtoken_verifier_init(fresh.get(), &f.record), 0);
            ASSERT_EQ(verify_all(fresh.get(), *tokens), one_by_one(*tokens, f.record));
            auto warmed = warmed_verifier(f.record);
            ASSERT_EQ(verify_all(warmed.get(), *tokens), one_by_one(*tokens, f.record));
        }
    }
}

// The forged pair of the known answers: the known token and the token of
// the Token ID 10 11 .. 1f (same key and Blinding Factor), forged as above.
TEST(QmtokenBatch, TheKnownForgedPairIsTheKnownTokensForged) {
    auto v = load_vectors("token-scheme.txt");
    const target_record record = known_target(128);
    std::array<uint8_t, 32> id{}, factor{};
    for (size_t i = 0; i < 16; ++i)
        id[i] = static_cast<uint8_t>(0x10 + i);
    auto factor_bytes = hex_bytes(v["blinding_factor"]);
    ASSERT_EQ(factor_bytes.size(), 32u);
    std::copy(factor_bytes.begin(), factor_bytes.end(), factor.begin());
    token_bytes first{}, second{};
    auto known = base64_bytes(v["token"]);
    ASSERT_EQ(known.size(), 64u);
    std::copy(known.begin(), known.end(), first.begin());
    ASSERT_EQ(make_token(record, id.data(), factor.data(), second.data()), QMTOKEN_SUCCESS);
    forge_pair(first, second);
    auto want_first = base64_bytes(v["forged_token_0"]);
    auto want_second = base64_bytes(v["forged_token_1"]);
    EXPECT_EQ(bytes_hex(first.data(), 64), bytes_hex(want_first.data(), want_first.size()));
    EXPECT_EQ(bytes_hex(second.data(), 64), bytes_hex(want_second.data(), want_second.size()));
}

#if defined(__x86_64__)
// From here on getrandom(2) fails with EAGAIN in this process, as it does
// without GRND_NONBLOCK's wait before the kernel's pool is ready.
bool refuse_getrandom() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Without coefficients from the kernel a combination would prove nothing:
// every token is then checked alone, forged pairs and bad tokens included.
TEST(QmtokenBatchDeathTest, WithoutKernelRandomnessEveryTokenIsCheckedAlone) {
    const fixture &f = tokens_of_width(128);
    std::vector<token_bytes> tokens(f.tokens.begin(), f.tokens.begin() + 40);
    forge_pair(tokens[3], tokens[9]);
    spoil(tokens[12], f.record);
    tokens[20][0] &= 0x7f;
    const std::vector<int> want = one_by_one(tokens, f.record);
    ASSERT_EQ(std::count(want.begin(), want.end(), QMTOKEN_SUCCESS), 36);
    EXPECT_EXIT(
        {
            if (!refuse_getrandom())
                _exit(3);
            uint8_t byte;
            if (getrandom(&byte, 1, GRND_NONBLOCK) != -1 || errno != EAGAIN)
                _exit(4);
            auto fresh = std::make_unique<qmtoken_verifier>();
            if (qmtoken_verifier_init(fresh.get(), &f.record) != 0)
                _exit(5);
            bool exact = verify_all(fresh.get(), tokens) == want;
            auto warmed = warmed_verifier(f.record);
            exact = exact && verify_all(warmed.get(), tokens) == want;
            _exit(exact ? 0 : 6);
        },
        testing::ExitedWithCode(0), "");
}
#endif

// Sets the random source for one scope.
struct chosen_random_scope {
    explicit chosen_random_scope(random_source source) { chosen_random = source; }
    ~chosen_random_scope() { chosen_random = random_source::KERNEL; }
    chosen_random_scope(const chosen_random_scope &) = delete;
    chosen_random_scope &operator=(const chosen_random_scope &) = delete;
};

// Whatever bytes getrandom gives, a batch of tokens that do not each verify
// does not pass: zeros (which would take every token out of every
// combination), one constant byte (equal coefficients, under which a pair
// S + E, S' - E cancels) and bytes chosen so that the known forged pair
// cancels where the coefficients were the kernel's bytes themselves.
TEST(QmtokenBatchChosenRandomness, NoChoiceOfRandomBytesLetsBadTokensPass) {
    auto vectors = load_vectors("token-scheme.txt");
    const target_record record = known_target(128);
    auto forged_0 = base64_bytes(vectors["forged_token_0"]);
    auto forged_1 = base64_bytes(vectors["forged_token_1"]);
    ASSERT_EQ(forged_0.size(), 64u);
    ASSERT_EQ(forged_1.size(), 64u);
    token_bytes forged[2]{};
    std::copy(forged_0.begin(), forged_0.end(), forged[0].begin());
    std::copy(forged_1.begin(), forged_1.end(), forged[1].begin());
    const std::vector<token_bytes> valid = make_tokens(record, 40, 27);

    std::vector<token_bytes> one_spoilt = valid; // in G1, not valid
    spoil(one_spoilt[12], record);
    const std::vector<token_bytes> pair_alone = {forged[0], forged[1]};
    std::vector<token_bytes> pair_among = {forged[0], forged[1]};
    pair_among.insert(pair_among.end(), valid.begin(), valid.begin() + 38);
    std::vector<token_bytes> opposite_shifts = valid;
    shift_signature(opposite_shifts[3], 1);
    shift_signature(opposite_shifts[9], -1);
    const struct {
        const char *name;
        const std::vector<token_bytes> &tokens;
        long bad;
    } batches[] = {{"one token in G1 but not valid among 40", one_spoilt, 1},
                   {"the known forged pair alone", pair_alone, 2},
                   {"the known forged pair before 38 valid tokens", pair_among, 2},
                   {"S + G and S' - G among 40", opposite_shifts, 2}};

    const struct {
        const char *name;
        random_source source;
    } sources[] = {{"zeros", random_source::ZEROS},
                   {"constant bytes", random_source::CONSTANT},
                   {"bytes cancelling the known pair", random_source::PAIR_CANCELLING}};
    for (const auto &batch : batches) {
        const std::vector<int> want = one_by_one(batch.tokens, record);
        ASSERT_EQ(std::count(want.begin(), want.end(), QMTOKEN_INVALID), batch.bad) << batch.name;
        ASSERT_EQ(std::count(want.begin(), want.end(), QMTOKEN_SUCCESS),
                  static_cast<long>(batch.tokens.size()) - batch.bad)
            << batch.name;
        for (const auto &source : sources) {
            SCOPED_TRACE(testing::Message() << batch.name << ", " << source.name);
            chosen_random_scope scope(source.source);
            // The scheme's own draws get the chosen bytes.
            uint8_t drawn[48];
            ASSERT_EQ(qmtoken_draw_random(drawn, sizeof drawn, GRND_NONBLOCK), QMTOKEN_SUCCESS);
            for (size_t offset = 0; offset < sizeof drawn; ++offset)
                ASSERT_EQ(drawn[offset], chosen_byte(source.source, offset)) << offset;
            auto fresh = std::make_unique<qmtoken_verifier>();
            ASSERT_EQ(qmtoken_verifier_init(fresh.get(), &record), 0);
            EXPECT_EQ(verify_all(fresh.get(), batch.tokens), want) << "fresh verifier";
            auto warmed = warmed_verifier(record);
            EXPECT_EQ(verify_all(warmed.get(), batch.tokens), want) << "warmed verifier";
        }
    }
}

// ---- The coefficients' derivation ---------------------------------------------

using coefficient_list = std::vector<std::array<uint8_t, QMTOKEN_COEFFICIENT_BYTES>>;

// The coefficients of count places from random and the tokens, each token
// also a place, the coefficients' memory first filled with fill.
coefficient_list derive(qmtoken_verifier &v, const std::array<uint8_t, 32> &random,
                        const std::vector<std::vector<uint8_t>> &tokens, uint8_t fill) {
    std::vector<const uint8_t *> pointers;
    for (const auto &t : tokens)
        pointers.push_back(t.data());
    std::memset(v.coefficients, fill, sizeof v.coefficients);
    v.count = tokens.size();
    qmtoken_verifier_derive_coefficients(&v, random.data(), pointers.data(), tokens.size());
    coefficient_list out(tokens.size());
    for (size_t i = 0; i < tokens.size(); ++i)
        std::memcpy(out[i].data(), v.coefficients[i], QMTOKEN_COEFFICIENT_BYTES);
    return out;
}

size_t places_alike(const coefficient_list &a, const coefficient_list &b) {
    size_t alike = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        alike += a[i] == b[i];
    return alike;
}

// The coefficients are a function of the kernel's bytes, the key, and every
// byte of every token: one changed byte anywhere, in the first or the last
// piece of the hashed message (1,024 tokens of 80 bytes are more than the
// scratch holds), changes every coefficient. They are all written, all
// different, none zero.
TEST(QmtokenBatchCoefficients, EveryByteOfTheBatchChangesEveryCoefficient) {
    const target_record record = make_target(0x21, 256);
    auto v = std::make_unique<qmtoken_verifier>();
    ASSERT_EQ(qmtoken_verifier_init(v.get(), &record), QMTOKEN_SUCCESS);
    ASSERT_EQ(v->token_length, 80u);
    std::mt19937_64 random_bytes(31);
    std::array<uint8_t, 32> random;
    for (auto &b : random)
        b = static_cast<uint8_t>(random_bytes());
    std::vector<std::vector<uint8_t>> tokens(QMTOKEN_BATCH_MAX, std::vector<uint8_t>(80));
    for (auto &t : tokens)
        for (auto &b : t)
            b = static_cast<uint8_t>(random_bytes());
    ASSERT_GT(tokens.size() * 80, QMTOKEN_BATCH_SCRATCH_BYTES);

    const coefficient_list base = derive(*v, random, tokens, 0x00);
    EXPECT_EQ(derive(*v, random, tokens, 0xff), base); // written in full, the same again
    std::vector<std::array<uint8_t, QMTOKEN_COEFFICIENT_BYTES>> sorted(base.begin(), base.end());
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
    const std::array<uint8_t, QMTOKEN_COEFFICIENT_BYTES> zero{};
    EXPECT_EQ(std::count(base.begin(), base.end(), zero), 0);

    const struct {
        size_t token, byte;
    } changes[] = {{0, 0}, {0, 47}, {0, 48}, {0, 79}, {500, 20}, {818, 79}, {819, 0}, {1023, 79}};
    for (const auto &change : changes) {
        auto changed = tokens;
        changed[change.token][change.byte] ^= 0x01;
        EXPECT_EQ(places_alike(derive(*v, random, changed, 0), base), 0u)
            << "token " << change.token << ", byte " << change.byte;
    }
    auto other_random = random;
    other_random[31] ^= 0x80;
    EXPECT_EQ(places_alike(derive(*v, other_random, tokens, 0), base), 0u) << "random bytes";
    auto fewer = tokens;
    fewer.pop_back();
    EXPECT_EQ(places_alike(derive(*v, random, fewer, 0), base), 0u) << "one token fewer";
    target_record other_key = make_target(0x22, 256);
    auto w = std::make_unique<qmtoken_verifier>();
    ASSERT_EQ(qmtoken_verifier_init(w.get(), &other_key), QMTOKEN_SUCCESS);
    EXPECT_EQ(places_alike(derive(*w, random, tokens, 0), base), 0u) << "another key";
}

TEST(QmtokenBatchCoefficients, OnlyTheZeroPairIsReplaced) {
    using coefficient = std::array<uint8_t, QMTOKEN_COEFFICIENT_BYTES>;
    coefficient zero{}, one{};
    one[0] = 1;
    coefficient b_only{}, top_only{}, all_ones;
    b_only[8] = 1;
    top_only[15] = 0x80;
    all_ones.fill(0xff);
    const std::pair<coefficient, coefficient> cases[] = {
        {zero, one}, {one, one}, {b_only, b_only}, {top_only, top_only}, {all_ones, all_ones}};
    for (const auto &[given, want] : cases) {
        coefficient c = given;
        qmtoken_coefficient_make_nonzero(c.data());
        EXPECT_EQ(c, want);
    }
}

// The verifier's scratch space holds the multi-scalar multiplication's
// workspace for every size of combination up to QMTOKEN_BATCH_MAX tokens (2
// points each). Were it too small, every token would be checked alone: the
// same results, only slower, and this test the one place that says so.
TEST(QmtokenBatch, MultiScalarScratchFitsTheVerifier) {
    for (size_t count = 1; count <= QMTOKEN_BATCH_MAX; ++count)
        ASSERT_LE(qmtoken_mult_split_many_scratch_sizeof(count), QMTOKEN_BATCH_SCRATCH_BYTES)
            << count;
    auto v = std::make_unique<qmtoken_verifier>();
    ASSERT_EQ(qmtoken_verifier_init(v.get(), &tokens_of_width(128).record), QMTOKEN_SUCCESS);
    EXPECT_TRUE(v->batch_usable);
}

// qmtoken_batch.h promises callers "about 700 KiB".
TEST(QmtokenBatch, TheVerifierIsTheSizeItsHeaderSays) {
    EXPECT_EQ(qmtoken_verifier_sizeof(), sizeof(qmtoken_verifier));
    EXPECT_GT(qmtoken_verifier_sizeof(), size_t{680 * 1024});
    EXPECT_LT(qmtoken_verifier_sizeof(), size_t{720 * 1024});
}

// Tokens that never enter a combination, mixed with valid and bad ones.
TEST(QmtokenBatch, TokensThatDoNotDecodeOrLieOutsideG1OrAtInfinity) {
    const fixture &f = tokens_of_width(128);
    std::vector<token_bytes> tokens(f.tokens.begin(), f.tokens.begin() + 24);
    tokens[0][0] &= 0x7f;                                         // compression flag clear
    std::memcpy(tokens[5].data(), point_outside_g1().data(), 48); // on the curve, not in G1
    std::memset(tokens[9].data(), 0xff, 48);                      // x above the modulus
    std::memset(tokens[12].data(), 0, 48);
    tokens[12][0] = 0xc0; // the point at infinity
    tokens[13] = tokens[12];
    tokens[13][47] = 1; // malformed infinity
    spoil(tokens[17], f.record);
    const std::vector<int> want = {2, 0, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0,
                                   1, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(one_by_one(tokens, f.record), want);
    auto v = warmed_verifier(f.record);
    EXPECT_EQ(verify_all(v.get(), tokens), want);
    for (size_t i : {0, 5, 12, 17}) { // each alone: a batch of one
        std::vector<token_bytes> one = {tokens[i]};
        EXPECT_EQ(verify_all(v.get(), one), std::vector<int>{want[i]}) << "token " << i;
    }
}

// A stream of bad tokens turns the verifier to one-by-one checks; a clean
// stretch after it turns it back to combinations; results stay exact.
TEST(QmtokenBatch, ResultsStayExactAcrossChangingBadRates) {
    const fixture &f = tokens_of_width(128);
    auto v = std::make_unique<qmtoken_verifier>();
    ASSERT_EQ(qmtoken_verifier_init(v.get(), &f.record), 0);
    std::mt19937_64 random(7);
    for (int round = 0; round < 6; ++round) {
        std::vector<token_bytes> tokens(f.tokens.begin(), f.tokens.begin() + 100);
        unsigned every = round % 3 == 0 ? 1 : round % 3 == 1 ? 3 : 1000;
        for (size_t i = 0; i < tokens.size(); ++i)
            if (random() % every == 0)
                spoil(tokens[i], f.record);
        SCOPED_TRACE(testing::Message() << "round " << round);
        EXPECT_EQ(verify_all(v.get(), tokens), one_by_one(tokens, f.record));
    }
}

// A verifier whose target cannot verify anything answers as the one-token path.
TEST(QmtokenBatch, UnusableTargetsGiveTheOneByOneResults) {
    const fixture &f = tokens_of_width(128);
    std::vector<token_bytes> tokens(f.tokens.begin(), f.tokens.begin() + 6);
    tokens[2][0] &= 0x7f;
    target_record bad_flag = f.record, infinity = f.record, outside = f.record, no_bits = f.record;
    bad_flag.public_key[0] &= 0x7f;
    std::memset(infinity.public_key, 0, 96);
    infinity.public_key[0] = 0xc0;
    qmtoken_target_set_bits(&no_bits, 0, 256);
    // A G2 point on the curve but outside G2: try x = (k, 0) until one decodes.
    for (uint8_t k = 1;; ++k) {
        std::memset(outside.public_key, 0, 96);
        outside.public_key[0] = 0x80;
        outside.public_key[95] = k;
        blst_p2_affine p;
        if (blst_p2_uncompress(&p, outside.public_key) == BLST_SUCCESS && !blst_p2_affine_in_g2(&p))
            break;
    }
    for (const target_record *record : {&bad_flag, &infinity, &outside, &no_bits}) {
        auto v = std::make_unique<qmtoken_verifier>();
        EXPECT_EQ(qmtoken_verifier_init(v.get(), record), QMTOKEN_UNUSABLE_TARGET);
        std::vector<int> want = one_by_one(tokens, *record);
        EXPECT_EQ(std::count(want.begin(), want.end(), 0), 0);
        EXPECT_EQ(verify_all(v.get(), tokens), want);
    }
}

// ---- The batch against the one-token path on random streams -----------------

// What a stream token can be; each kind is made from the fixture's tokens.
enum token_kind {
    VALID,
    FLIPPED_ID,      // a bit of the Token ID flipped
    OTHER_SIGNATURE, // the signature of another token
    SHIFTED,         // the signature plus or minus the generator: in G1, not valid
    OUTSIDE_G1,      // a point of the curve outside G1
    G1_PLUS_ORDER_3, // a point of G1 plus (0, 2): on the curve, outside G1
    ORDER_3,         // (0, +-2), which blst refuses to decode
    INFINITE,        // the signature is the point at infinity
    MALFORMED,       // no encoding of a point: flag cleared, or x above the modulus
    OTHER_KEY,       // a valid token of another key with the same ID bits
    TOKEN_KINDS
};

// An encoding of a random point of the curve outside G1, or of that point plus
// a point of G1.
std::array<uint8_t, 48> random_outside_g1(std::mt19937_64 &random) {
    for (;;) {
        std::array<uint8_t, 48> bytes;
        for (auto &b : bytes)
            b = static_cast<uint8_t>(random());
        bytes[0] = static_cast<uint8_t>((bytes[0] & 0x1f) | 0x80);
        blst_p1_affine p;
        if (blst_p1_uncompress(&p, bytes.data()) == BLST_SUCCESS && !blst_p1_affine_in_g1(&p))
            return bytes;
    }
}

// (0, 2): x = 0 makes an inflection point, of order 3.
blst_p1_affine order_3_point() {
    blst_fp two;
    const uint64_t limbs[6] = {2};
    blst_fp_from_uint64(&two, limbs);
    return blst_p1_affine{{}, two};
}

std::array<uint8_t, 48> g1_plus_order_3(const token_bytes &token, bool negative) {
    blst_p1_affine t = order_3_point(), s;
    if (negative)
        blst_fp_cneg(&t.y, &t.y, true);
    EXPECT_EQ(blst_p1_uncompress(&s, token.data()), BLST_SUCCESS);
    blst_p1 sum;
    blst_p1_from_affine(&sum, &s);
    blst_p1_add_or_double_affine(&sum, &sum, &t);
    std::array<uint8_t, 48> out;
    blst_p1_compress(out.data(), &sum);
    return out;
}

// Tokens of each kind for one ID width, each with its one-by-one result.
struct token_pool {
    target_record record;
    std::vector<token_bytes> tokens[TOKEN_KINDS];
    std::vector<int> expected[TOKEN_KINDS];
};

const token_pool &pool_of_width(int id_bits) {
    static std::unique_ptr<token_pool> pools[4];
    const int widths[4] = {1, 12, 128, 256};
    size_t which = static_cast<size_t>(std::find(widths, widths + 4, id_bits) - widths);
    if (pools[which])
        return *pools[which];
    auto pool = std::make_unique<token_pool>();
    const fixture &f = tokens_of_width(id_bits);
    pool->record = f.record;
    std::mt19937_64 random(static_cast<uint64_t>(id_bits) + 900);
    const size_t per_kind = 6, valid = id_bits == 128 ? 48 : 24;
    const std::vector<token_bytes> others =
        make_tokens(make_target(0x31, id_bits), per_kind, static_cast<uint64_t>(id_bits) + 901);
    for (int kind = 0; kind < TOKEN_KINDS; ++kind) {
        size_t n = kind == VALID ? valid : per_kind;
        for (size_t k = 0; k < n; ++k) {
            token_bytes t = f.tokens[random() % f.tokens.size()];
            const token_bytes &other = f.tokens[random() % f.tokens.size()];
            switch (kind) {
            case FLIPPED_ID:
                spoil(t, f.record);
                break;
            case OTHER_SIGNATURE:
                std::memcpy(t.data(), other.data(), 48);
                break;
            case SHIFTED:
                shift_signature(t, k % 2 ? 1 : -1);
                break;
            case OUTSIDE_G1:
                std::memcpy(t.data(), random_outside_g1(random).data(), 48);
                break;
            case G1_PLUS_ORDER_3:
                std::memcpy(t.data(), g1_plus_order_3(t, k % 2).data(), 48);
                break;
            case ORDER_3:
                std::memset(t.data(), 0, 48);
                t[0] = k % 2 ? 0xa0 : 0x80;
                break;
            case INFINITE:
                std::memset(t.data(), 0, 48);
                t[0] = 0xc0;
                break;
            case MALFORMED:
                if (k % 2)
                    t[0] &= 0x7f;
                else
                    std::memset(t.data(), 0xff, 48);
                break;
            case OTHER_KEY:
                t = others[k];
                break;
            }
            pool->tokens[kind].push_back(t);
        }
        pool->expected[kind] = one_by_one(pool->tokens[kind], f.record);
    }
    pools[which] = std::move(pool);
    return *pools[which];
}

struct stream_case {
    const char *name;
    int id_bits;
    size_t streams, min_length, max_length;
    std::array<unsigned, TOKEN_KINDS> weights; // of each kind, by token
    unsigned run_length;                       // tokens drawn in runs of one kind, up to this
};

void PrintTo(const stream_case &c, std::ostream *os) {
    *os << c.name;
}

class RandomStreams : public testing::TestWithParam<stream_case> {};

// One verifier per case takes its streams one after another, in calls of
// random sizes (some above QMTOKEN_BATCH_MAX), and every result must be the
// token's one-by-one result.
TEST_P(RandomStreams, EveryResultIsTheOneByOneResult) {
    const stream_case &c = GetParam();
    const token_pool &pool = pool_of_width(c.id_bits);
    std::mt19937_64 random(c.id_bits * 7 + c.streams * 13 + c.max_length);
    auto v = std::make_unique<qmtoken_verifier>();
    ASSERT_EQ(qmtoken_verifier_init(v.get(), &pool.record), 0);
    unsigned total_weight = 0;
    for (unsigned w : c.weights)
        total_weight += w;
    size_t seen[3] = {};
    for (size_t stream = 0; stream < c.streams; ++stream) {
        size_t length = c.min_length + random() % (c.max_length - c.min_length + 1);
        std::vector<const uint8_t *> tokens;
        std::vector<int> want;
        int kind = VALID;
        for (size_t i = 0; i < length; ++i) {
            if (i % std::max(1u, c.run_length) == 0 || c.run_length == 0) {
                unsigned pick = static_cast<unsigned>(random() % total_weight);
                for (kind = 0; pick >= c.weights[kind]; ++kind)
                    pick -= c.weights[kind];
            }
            size_t k = random() % pool.tokens[kind].size();
            tokens.push_back(pool.tokens[kind][k].data());
            want.push_back(pool.expected[kind][k]);
            ++seen[want.back()];
        }
        std::vector<qmtoken_result> got(length, NOT_WRITTEN);
        for (size_t done = 0; done < length;) {
            size_t n = std::min(length - done, 1 + random() % (QMTOKEN_BATCH_MAX + 60));
            qmtoken_verify_batch(v.get(), tokens.data() + done, n, got.data() + done);
            done += n;
        }
        for (size_t i = 0; i < length; ++i)
            ASSERT_EQ(static_cast<int>(got[i]), want[i]) << "stream " << stream << ", token " << i;
    }
    // Every kind with a weight was drawn, so every result it gives was met.
    bool bad = false, outside = false;
    for (int kind = 0; kind < TOKEN_KINDS; ++kind) {
        if (c.weights[kind] == 0)
            continue;
        for (int e : pool.expected[kind]) {
            bad |= e == QMTOKEN_INVALID;
            outside |= e == QMTOKEN_NOT_IN_G1;
        }
    }
    EXPECT_EQ(seen[QMTOKEN_SUCCESS] > 0, c.weights[VALID] > 0);
    EXPECT_EQ(seen[QMTOKEN_INVALID] > 0, bad);
    EXPECT_EQ(seen[QMTOKEN_NOT_IN_G1] > 0, outside);
}

//                                  VAL FLIP SIG SHIFT OUT G1+3 ORD3 INF MAL KEY
constexpr std::array<unsigned, TOKEN_KINDS> EVERY_KIND = {10, 4, 2, 2, 1, 1, 1, 1, 1, 2};
constexpr std::array<unsigned, TOKEN_KINDS> FEW_BAD = {300, 1, 1, 1, 1, 0, 0, 0, 0, 1};
constexpr std::array<unsigned, TOKEN_KINDS> MOSTLY_BAD = {1, 3, 2, 2, 0, 0, 0, 0, 0, 1};
constexpr std::array<unsigned, TOKEN_KINDS> PAIRING_BAD = {4, 2, 1, 1, 0, 0, 0, 0, 0, 1};
constexpr std::array<unsigned, TOKEN_KINDS> ONE_IN_100 = {990, 2, 1, 1, 1, 1, 1, 1, 1, 1};
constexpr std::array<unsigned, TOKEN_KINDS> ALL_BAD = {0, 3, 2, 2, 1, 1, 1, 1, 1, 2};
constexpr std::array<unsigned, TOKEN_KINDS> CLEAN_OR_BAD = {2, 1, 0, 1, 0, 0, 0, 0, 0, 0};

INSTANTIATE_TEST_SUITE_P(
    Streams, RandomStreams,
    testing::Values(stream_case{"few_bad_128", 128, 3, 200, 700, FEW_BAD, 0},
                    stream_case{"every_kind_128", 128, 4, 20, 300, EVERY_KIND, 0},
                    stream_case{"every_kind_1", 1, 2, 10, 120, EVERY_KIND, 0},
                    stream_case{"every_kind_12", 12, 2, 10, 120, EVERY_KIND, 0},
                    stream_case{"every_kind_256", 256, 2, 10, 120, EVERY_KIND, 0},
                    stream_case{"runs_of_one_kind_128", 128, 3, 100, 300, EVERY_KIND, 40},
                    stream_case{"mostly_bad_128", 128, 2, 40, 120, MOSTLY_BAD, 0},
                    stream_case{"pairing_bad_128", 128, 3, 30, 200, PAIRING_BAD, 0},
                    stream_case{"pairing_bad_runs_128", 128, 2, 30, 150, PAIRING_BAD, 8},
                    // Long enough for combinations of the largest size.
                    stream_case{"one_in_100_bad_128", 128, 2, 1500, 2500, ONE_IN_100, 0},
                    stream_case{"clean_then_bad_128", 128, 2, 1200, 2000, CLEAN_OR_BAD, 600},
                    stream_case{"all_bad_128", 128, 2, 60, 300, ALL_BAD, 0}),
    [](const testing::TestParamInfo<stream_case> &info) { return std::string(info.param.name); });

// ---- Places filled with points no Token ID hashes to ---------------------------

enum hash_kind { HASH_G1, HASH_OUTSIDE_G1, HASH_ORDER_3, HASH_G1_PLUS_ORDER_3, HASH_INFINITY };

blst_p1 random_g1_point(std::mt19937_64 &random) {
    uint8_t message[16];
    for (auto &b : message)
        b = static_cast<uint8_t>(random());
    blst_p1 out;
    blst_hash_to_g1(&out, message, sizeof message, nullptr, 0, nullptr, 0);
    return out;
}

blst_p1_affine hash_of_kind(hash_kind kind, std::mt19937_64 &random) {
    blst_p1 q;
    blst_p1_affine out;
    switch (kind) {
    case HASH_G1:
        q = random_g1_point(random);
        break;
    case HASH_OUTSIDE_G1: {
        blst_p1_affine p;
        EXPECT_EQ(blst_p1_uncompress(&p, random_outside_g1(random).data()), BLST_SUCCESS);
        blst_p1_from_affine(&q, &p);
        break;
    }
    case HASH_ORDER_3:
        return order_3_point();
    case HASH_G1_PLUS_ORDER_3: {
        q = random_g1_point(random);
        blst_p1_affine t = order_3_point();
        blst_p1_add_or_double_affine(&q, &q, &t);
        break;
    }
    case HASH_INFINITY:
        memset(&out, 0, sizeof out);
        return out;
    }
    blst_p1_to_affine(&out, &q);
    return out;
}

// The cofactor h_eff that clears a hash into G1, little-endian.
constexpr uint8_t H_EFF[8] = {0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0xd2};

// The record's keys for signing and pairing with blst; the secret is wiped
// when the object goes.
struct pairing_keys {
    blst_scalar secret;
    blst_p2_affine key;
    bool loaded; // the public key decompressed
    explicit pairing_keys(const target_record &record) {
        blst_scalar_from_bendian(&secret, record.secret_key);
        loaded = blst_p2_uncompress(&key, record.public_key) == BLST_SUCCESS;
    }
    ~pairing_keys() { explicit_bzero(&secret, sizeof secret); }
    pairing_keys(const pairing_keys &) = delete;
    pairing_keys &operator=(const pairing_keys &) = delete;
};

// e(S, g2) == e(h_eff Q, PK), by blst's pairing on the cleared point.
bool holds(const blst_p1_affine &s, const blst_p1 &h, const blst_p2_affine &key) {
    blst_fp12 left, right;
    blst_miller_loop(&left, blst_p2_affine_generator(), &s);
    blst_final_exp(&left, &left);
    if (blst_p1_is_inf(&h))
        return blst_fp12_is_one(&left);
    blst_p1_affine h_affine;
    blst_p1_to_affine(&h_affine, &h);
    blst_miller_loop(&right, &key, &h_affine);
    blst_final_exp(&right, &right);
    return blst_fp12_is_equal(&left, &right);
}

// The combinations on hashes at infinity, of small order, outside G1 or in
// G1 with a part of order 3, each with the signature sk h_eff Q where that is
// no infinity (a valid token) or a random one: every result is what the
// pairing of the cleared hash says, from a fresh and from a warmed verifier.
TEST(QmtokenBatchPlaces, HashesNoTokenIdGivesAreCheckedByTheirClearedPoint) {
    const fixture &f = tokens_of_width(128);
    const pairing_keys keys(f.record);
    ASSERT_TRUE(keys.loaded);
    std::mt19937_64 random(1000);
    size_t valid = 0, invalid = 0;
    for (size_t count : {size_t{1}, size_t{2}, size_t{5}, size_t{40}, size_t{QMTOKEN_BATCH_MAX}}) {
        for (bool warmed : {false, true}) {
            auto v = warmed ? warmed_verifier(f.record) : std::make_unique<qmtoken_verifier>();
            if (!warmed) {
                ASSERT_EQ(qmtoken_verifier_init(v.get(), &f.record), 0);
            }
            std::vector<qmtoken_result> want(count);
            v->count = count;
            for (size_t i = 0; i < count; ++i) {
                // Mostly G1 hashes, so that large combinations hold.
                auto kind = static_cast<hash_kind>(random() % 3 ? 0 : random() % 5);
                blst_p1_affine q = hash_of_kind(kind, random);
                blst_p1 h, s;
                blst_p1_from_affine(&h, &q);
                blst_p1_mult(&h, &h, H_EFF, 64);
                if (!blst_p1_is_inf(&h) && random() % 4 != 0)
                    blst_sign_pk_in_g2(&s, &h, &keys.secret);
                else
                    s = random_g1_point(random);
                v->position[i] = static_cast<uint32_t>(i);
                v->hashes[i] = q;
                blst_p1_to_affine(&v->signatures[i], &s);
                for (auto &b : v->coefficients[i])
                    b = static_cast<uint8_t>(random());
                want[i] = holds(v->signatures[i], h, keys.key) ? QMTOKEN_SUCCESS : QMTOKEN_INVALID;
                (want[i] == QMTOKEN_SUCCESS ? valid : invalid) += 1;
            }
            std::vector<qmtoken_result> got(count, NOT_WRITTEN);
            qmtoken_verifier_check_places(v.get(), got.data());
            EXPECT_EQ(got, want) << count << " places, " << (warmed ? "warmed" : "fresh");
        }
    }
    EXPECT_GT(valid, 0u);
    EXPECT_GT(invalid, 0u);
}

// Places whose coefficients collide (all one value, equal in pairs, three
// values in turn), or random but for tokens repeated with their earlier
// place's coefficient, from a verifier warmed to the largest combinations, so
// that the multi-scalar multiplications meet long bucket lists and equal
// points: every result is what the pairing says. The last place repeats the
// one before, a bad token: with the same coefficient each of its points
// meets itself in its bucket, and a doubling taken for infinity would drop
// both from the combination.
TEST(QmtokenBatchPlaces, CollidingCoefficientsAndRepeatedTokens) {
    const fixture &f = tokens_of_width(128);
    const pairing_keys keys(f.record);
    ASSERT_TRUE(keys.loaded);
    // Few values put few buckets to work, which the multiplication fills in
    // Jacobian form; random ones fill many in affine form.
    enum collision { ALL_EQUAL, PAIRS, THREE_VALUES, REPEATS_ONLY };
    std::mt19937_64 random(2024);
    size_t valid = 0, invalid = 0;
    for (collision how : {ALL_EQUAL, PAIRS, THREE_VALUES, REPEATS_ONLY}) {
        for (size_t count : {size_t{100}, size_t{QMTOKEN_BATCH_MAX}}) {
            auto v = warmed_verifier(f.record);
            uint8_t values[3][QMTOKEN_COEFFICIENT_BYTES];
            for (auto &value : values)
                for (auto &b : value)
                    b = static_cast<uint8_t>(random());
            std::vector<qmtoken_result> want(count);
            std::vector<blst_p1> cleared(count);
            v->count = count;
            for (size_t i = 0; i < count; ++i) {
                v->position[i] = static_cast<uint32_t>(i);
                const bool last = i + 1 == count;
                const bool repeated = last || (i >= 4 && random() % 6 == 0);
                const size_t earlier = last ? i - 1 : random() % std::max<size_t>(i, 1);
                if (repeated) { // an earlier token again
                    v->hashes[i] = v->hashes[earlier];
                    v->signatures[i] = v->signatures[earlier];
                    cleared[i] = cleared[earlier];
                } else {
                    v->hashes[i] = hash_of_kind(HASH_G1, random);
                    blst_p1_from_affine(&cleared[i], &v->hashes[i]);
                    blst_p1_mult(&cleared[i], &cleared[i], H_EFF, 64);
                    blst_p1 s;
                    if (i + 2 != count && random() % 64 != 0)
                        blst_sign_pk_in_g2(&s, &cleared[i], &keys.secret);
                    else
                        s = random_g1_point(random);
                    blst_p1_to_affine(&v->signatures[i], &s);
                }
                if (how == REPEATS_ONLY) {
                    for (auto &b : v->coefficients[i])
                        b = static_cast<uint8_t>(random());
                    if (repeated)
                        memcpy(v->coefficients[i], v->coefficients[earlier],
                               QMTOKEN_COEFFICIENT_BYTES);
                } else {
                    const size_t value = how == ALL_EQUAL ? 0 : how == PAIRS ? (i / 2) % 3 : i % 3;
                    memcpy(v->coefficients[i], values[value], QMTOKEN_COEFFICIENT_BYTES);
                }
                want[i] = holds(v->signatures[i], cleared[i], keys.key) ? QMTOKEN_SUCCESS
                                                                        : QMTOKEN_INVALID;
                (want[i] == QMTOKEN_SUCCESS ? valid : invalid) += 1;
            }
            std::vector<qmtoken_result> got(count, NOT_WRITTEN);
            qmtoken_verifier_check_places(v.get(), got.data());
            EXPECT_EQ(got, want) << count << " places, collision " << how;
        }
    }
    EXPECT_GT(valid, 0u);
    EXPECT_GT(invalid, 0u);
}

// ---- Signing -------------------------------------------------------------------

// A Token Request Code of a random Token ID and Blinding Factor.
std::array<uint8_t, 48> random_request(const fixture &f, std::mt19937_64 &random) {
    std::array<uint8_t, 32> id, factor;
    for (auto &b : id)
        b = static_cast<uint8_t>(random());
    for (auto &b : factor)
        b = static_cast<uint8_t>(random());
    std::array<uint8_t, 48> request;
    std::array<uint8_t, 64> state;
    qmtoken_gen_request(request.data(), state.data(), &f.record, id.data(), factor.data());
    return request;
}

TEST(QmtokenSigningKey, SameAnswerAsSigningFromTheRecord) {
    const fixture &f = tokens_of_width(128);
    qmtoken_signing_key key;
    ASSERT_EQ(qmtoken_signing_key_init(&key, &f.record), QMTOKEN_SUCCESS);
    std::mt19937_64 random(9);
    for (int i = 0; i < 4; ++i) {
        std::array<uint8_t, 32> id, factor;
        for (auto &b : id)
            b = static_cast<uint8_t>(random());
        for (auto &b : factor)
            b = static_cast<uint8_t>(random());
        std::array<uint8_t, 48> request, by_record, by_key;
        std::array<uint8_t, 64> state;
        qmtoken_gen_request(request.data(), state.data(), &f.record, id.data(), factor.data());
        ASSERT_EQ(qmtoken_sign_request(request.data(), by_record.data(), &f.record), 0);
        ASSERT_EQ(qmtoken_sign_request_with_key(request.data(), by_key.data(), &key), 0);
        EXPECT_EQ(by_key, by_record);
    }
    std::array<uint8_t, 48> refused{}, out;
    out.fill(0x5a);
    refused[0] = 0x00; // compression flag clear
    EXPECT_EQ(qmtoken_sign_request_with_key(refused.data(), out.data(), &key), QMTOKEN_INVALID);
    std::array<uint8_t, 48> untouched;
    untouched.fill(0x5a);
    EXPECT_EQ(out, untouched);
    auto outside = point_outside_g1();
    EXPECT_EQ(qmtoken_sign_request_with_key(outside.data(), out.data(), &key), QMTOKEN_INVALID);
    EXPECT_EQ(out, untouched);
    qmtoken_signing_key_wipe(&key);
    EXPECT_EQ(std::count(key.opaque, key.opaque + sizeof key.opaque, 0),
              static_cast<long>(sizeof key.opaque));
}

// Many requests at once give what each gives alone, refusals included, for
// counts around the sizes a stream hands over.
TEST(QmtokenSigningKey, ManyRequestsAtOnceAnswerAsEachAlone) {
    const fixture &f = tokens_of_width(128);
    qmtoken_signing_key key;
    ASSERT_EQ(qmtoken_signing_key_init(&key, &f.record), QMTOKEN_SUCCESS);
    std::mt19937_64 random(10);
    const auto outside = point_outside_g1();
    for (size_t count : {size_t{1}, size_t{2}, size_t{33}, size_t{64}, size_t{65}, size_t{200}}) {
        std::vector<std::array<uint8_t, 48>> requests(count), alone(count), together(count);
        std::vector<qmtoken_result> want(count), got(count, NOT_WRITTEN);
        for (size_t i = 0; i < count; ++i) {
            requests[i] = random_request(f, random);
            if (random() % 7 == 0)
                requests[i] = outside;
            else if (random() % 11 == 0)
                requests[i][0] &= 0x7f; // no encoding at all
            else if (random() % 13 == 0) {
                requests[i].fill(0);
                requests[i][0] = 0xc0; // the point at infinity
            }
            alone[i].fill(0x5a);
            together[i].fill(0x5a);
            want[i] = qmtoken_sign_request_with_key(requests[i].data(), alone[i].data(), &key);
        }
        qmtoken_sign_requests_with_key(reinterpret_cast<const uint8_t(*)[48]>(requests.data()),
                                       count, reinterpret_cast<uint8_t(*)[48]>(together.data()),
                                       got.data(), &key);
        EXPECT_EQ(got, want) << "count " << count;
        EXPECT_EQ(together, alone) << "count " << count;
    }
    qmtoken_signing_key_wipe(&key);
}

// The signatures, one at a time and many at once, are blst_sign_pk_in_g2's
// bytes for the record's key: the faster affine conversion changes nothing.
TEST(QmtokenSigningKey, SignaturesAreBlstsByteForByte) {
    const fixture &f = tokens_of_width(128);
    qmtoken_signing_key key;
    scoped_wipe wipe_key{&key, sizeof key};
    ASSERT_EQ(qmtoken_signing_key_init(&key, &f.record), QMTOKEN_SUCCESS);
    blst_scalar secret;
    scoped_wipe wipe_secret{&secret, sizeof secret};
    blst_scalar_from_bendian(&secret, f.record.secret_key);
    std::mt19937_64 random(11);
    const size_t count = 70; // more than one shared inversion
    std::vector<std::array<uint8_t, 48>> requests(count), together(count);
    std::vector<qmtoken_result> results(count, NOT_WRITTEN);
    for (auto &request : requests)
        request = random_request(f, random);
    requests[5].fill(0);
    requests[5][0] = 0xc0; // infinity, signed as infinity
    qmtoken_sign_requests_with_key(reinterpret_cast<const uint8_t(*)[48]>(requests.data()), count,
                                   reinterpret_cast<uint8_t(*)[48]>(together.data()),
                                   results.data(), &key);
    for (size_t i = 0; i < count; ++i) {
        blst_p1_affine affine;
        ASSERT_EQ(blst_p1_uncompress(&affine, requests[i].data()), BLST_SUCCESS);
        blst_p1 point, product;
        blst_p1_from_affine(&point, &affine);
        blst_sign_pk_in_g2(&product, &point, &secret);
        std::array<uint8_t, 48> expected, alone;
        blst_p1_compress(expected.data(), &product);
        ASSERT_EQ(results[i], QMTOKEN_SUCCESS);
        EXPECT_EQ(together[i], expected) << "request " << i;
        ASSERT_EQ(qmtoken_sign_request_with_key(requests[i].data(), alone.data(), &key),
                  QMTOKEN_SUCCESS);
        EXPECT_EQ(alone, expected) << "request " << i;
    }
}

} // namespace
