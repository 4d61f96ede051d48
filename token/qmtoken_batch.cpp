// Batch verification by random linear combination.
//
// Every check here produces y = e(A, g2) * e(-B, PK) after the final
// exponentiation, for sums A = sum c_i S_i and B = sum c_i H_i over a group of
// tokens; y is one exactly when the combination holds. H_i = h_eff Q_i, the
// hash of token i cleared of its cofactor, and clearing is a multiplication,
// so B = h_eff sum c_i Q_i: the tokens are hashed without clearing and each
// sum is cleared once. Both pairs of a check share one Miller loop.
//
// Values of y multiply like the groups they stand for (bilinearity), so when
// a group fails and its left half is checked, the right half's value is the
// group's divided by the left's, at no cost. A failing group is first tried
// for the common case of exactly one bad token j: with weights w_i the
// weighted value is then y^w_j, which a run of multiplications finds; the
// guess is confirmed by checking token j alone. Otherwise the group is
// halved. Groups of a few tokens are peeled one token at a time. What a token
// is reported as rests only on checks: a single token's value, or a random
// combination that holds.
//
// The hash of a token may be any point of the curve before clearing, also
// one of small order or infinity; every sum, multiple and pairing here is
// right for all of them, so such a token gets the result its cleared hash
// gives, as with qmtoken_verify_token.
//
// Coefficients bound to the batch. The coefficients of a chunk are derived
// from 32 bytes of the kernel and every token of the chunk: a seed hashes the
// kernel's bytes, the target's key, the token length, the count and the
// tokens, and the seed is expanded to 16 bytes per place, both with blst's
// expand_message_xmd (SHA-256). While the kernel's bytes are secret the
// coefficients are too; where a broken kernel or an LD_PRELOAD gives zeros
// or bytes an attacker knows, they still depend on every token through the
// hash, so bad tokens can only cancel under coefficients made from those very
// tokens, and finding such a set takes about 2^128 hashes (the hash taken as
// random). Coefficients from the kernel's bytes alone would let zeros accept
// every token in G1, and constant bytes (equal coefficients) a pair S + E,
// S' - E.
//
// Split coefficients. Each coefficient is c_i = a_i + lambda b_i for the
// 64-bit halves a_i and b_i so derived, lambda = z^2 - 1, and c_i P is
// computed as a_i P + b_i sigma(P): one multi-scalar multiplication over 2n
// points with 64-bit scalars instead of n points with 128-bit ones.
// - Soundness stays about 2^-128 per combination: (a, b) -> a + lambda b is
//   injective on pairs of 64-bit numbers mod r, since lambda > 2^127 > 2^64
//   gives |a - a'| < lambda <= lambda |b' - b| unless b = b' (and then
//   a = a'), and a + lambda b < 2^192 < r needs no reduction. So c_i takes
//   2^128 distinct values mod r, evenly but for (0, 0), which is replaced by
//   (1, 0) (c = 1 then twice as likely), and for a bad token i all other
//   coefficients fixed, at most one of them makes the combination hold.
// - No coefficient is zero mod r: with 0 <= a, b < 2^64 the integer
//   a + lambda b lies below r and is 0 only for a = b = 0, which does not
//   occur. A zero coefficient would take its token out of every check,
//   the check of that token alone included, and so accept it.
// - sigma is lambda on G1 alone. It is applied to the signatures, which are
//   all in G1 (checked before they enter), and to the hashes Q_i before
//   clearing, which may lie anywhere on the curve; but only the sum of the
//   hashes counts, and it is cleared: h_eff (a_i Q_i + b_i sigma(Q_i)) =
//   a_i H_i + b_i sigma(H_i) = c_i H_i, as sigma commutes with the
//   multiplication by h_eff and H_i = h_eff Q_i lies in G1. Every sum is
//   therefore exactly the sum with c_i, and every value y below the same.
// - The weighted scalars are a_i w_i and b_i w_i, for c_i w_i alike.
#include "qmtoken_batch.h"

#include "qmtoken_batch_state.h"
#include "qmtoken_curve.h"
#include "qmtoken_fp8.h"
#include "qmtoken_private.h"

#include "scoped_wipe.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <endian.h>
#include <sys/random.h>

namespace {

// Domain tags of the three hashes: the first piece of the seed's message,
// each piece after it, and the expansion of the seed. At most 21 bytes, so
// that each 32 bytes of output past the first hashed block take one SHA-256
// block.
constexpr uint8_t SEED_TAG[] = "QMTOKEN-BATCH-SEED-V1";
constexpr uint8_t NEXT_TAG[] = "QMTOKEN-BATCH-NEXT-V1";
constexpr uint8_t EXPAND_TAG[] = "QMTOKEN-BATCH-COEF-V1";
constexpr size_t SEED_BYTES = 32;
static_assert(sizeof SEED_TAG - 1 <= 21 && sizeof NEXT_TAG - 1 <= 21 &&
              sizeof EXPAND_TAG - 1 <= 21);

// Places per expansion: blst_expand_message_xmd gives at most 255 * 32 bytes,
// and leaves its output untouched when asked for more.
constexpr size_t PLACES_PER_EXPANSION = 256;
static_assert(PLACES_PER_EXPANSION * QMTOKEN_COEFFICIENT_BYTES <= 255 * 32);

// A message longer than the buffer (the verifier's scratch) hashed in pieces
// of the buffer's size: each piece after the first begins with the digest of
// the one before and is hashed under its own tag, so two messages with the
// same final digest give a collision of one piece.
struct piece_hash {
    uint8_t *buffer;
    size_t capacity;
    size_t used;
    bool first_piece;
};

void piece_hash_digest(const piece_hash &h, uint8_t digest[SEED_BYTES]) {
    if (h.first_piece)
        blst_expand_message_xmd(digest, SEED_BYTES, h.buffer, h.used, SEED_TAG,
                                sizeof SEED_TAG - 1);
    else
        blst_expand_message_xmd(digest, SEED_BYTES, h.buffer, h.used, NEXT_TAG,
                                sizeof NEXT_TAG - 1);
}

void piece_hash_append(piece_hash &h, const uint8_t *bytes, size_t length) {
    while (length > 0) {
        if (h.used == h.capacity) {
            uint8_t digest[SEED_BYTES];
            piece_hash_digest(h, digest);
            memcpy(h.buffer, digest, sizeof digest);
            h.used = sizeof digest;
            h.first_piece = false;
        }
        size_t taken = std::min(length, h.capacity - h.used);
        memcpy(h.buffer + h.used, bytes, taken);
        h.used += taken;
        bytes += taken;
        length -= taken;
    }
}

void piece_hash_append_u64(piece_hash &h, uint64_t value) {
    uint64_t little = htole64(value);
    uint8_t bytes[sizeof little];
    memcpy(bytes, &little, sizeof little);
    piece_hash_append(h, bytes, sizeof bytes);
}

// Bits of each half a_i, b_i of a coefficient.
constexpr size_t HALF_BITS = 8 * QMTOKEN_SPLIT_HALF_BYTES;

// Groups this small are peeled token by token: cheaper than the weighted try.
constexpr size_t PEEL_MAX = 4;
// Size of the next combination: about one bad token expected in it (0.5 and
// 2 measured slower on a stream with 1 bad token in 100, or on all bad).
constexpr double BAD_PER_COMBINATION = 1.0;
// The bad-token rate follows roughly the last this many tokens: a stream that
// turns bad is checked one by one after its first failed combination (256
// took some 200 tokens of small failing combinations to get there).
constexpr double RATE_WINDOW = 32.0;
// The first combination of a stream.
constexpr size_t FIRST_SIZE = 32;
// Each combination at most this many times the last planned size; faster
// until the stream's first bad token, so that a clean stream reaches the
// largest combinations sooner (4 throughout made a stream with 1 bad token
// in 100 slower).
constexpr size_t GROWTH = 2;
constexpr size_t GROWTH_WHILE_CLEAN = 4;

// y = e(a, g2) * e(-b, PK), final-exponentiated, from one Miller loop over
// both pairs. A point at infinity pairs to one.
void pairing_value(const qmtoken_verifier &v, const blst_p1_affine &a, const blst_p1_affine &b,
                   blst_fp12 *y) {
    blst_p1_affine negated = b;
    if (!blst_p1_affine_is_inf(&b))
        blst_fp_cneg(&negated.y, &negated.y, true);
    blst_fp12 f;
    qmtoken_miller_loop_lines_2(&f, v.generator_lines, &a, v.key_lines, &negated);
    blst_final_exp(y, &f);
}

// a and b to affine form with one inversion.
void pairing_value(const qmtoken_verifier &v, const blst_p1 &a, const blst_p1 &b, blst_fp12 *y) {
    const blst_p1 points[2] = {a, b};
    blst_p1_affine affine[2];
    qmtoken_p1s_to_affine(affine, points, 2);
    pairing_value(v, affine[0], affine[1], y);
}

// y / x for values of the pairing group, where the inverse is the conjugate.
void divide(blst_fp12 *out, const blst_fp12 &y, const blst_fp12 &x) {
    blst_fp12 inverse = x;
    blst_fp12_conjugate(&inverse);
    blst_fp12_mul(out, &y, &inverse);
}

// One combination over places [first, last) of the chunk.
struct combination {
    qmtoken_verifier *v;
    qmtoken_result *results;
    size_t first, last;
    size_t bad;
    int weights_ready;
    size_t weighted_bits;
};

void report(combination &c, size_t place, qmtoken_result result) {
    c.results[c.v->position[place]] = result;
    if (result != QMTOKEN_SUCCESS)
        ++c.bad;
}

void report_range(combination &c, size_t first, size_t last, qmtoken_result result) {
    for (size_t place = first; place < last; ++place)
        report(c, place, result);
}

// Weights 1, 2, ... by place in the combination; scalars a_i w_i, b_i w_i.
void prepare_weights(combination &c) {
    qmtoken_verifier &v = *c.v;
    size_t count = c.last - c.first;
    for (size_t k = 0; k < count; ++k) {
        const uint8_t *coefficient = v.coefficients[c.first + k];
        const auto weight = static_cast<unsigned __int128>(k + 1);
        for (size_t half = 0; half < 2; ++half) {
            uint64_t value;
            memcpy(&value, coefficient + half * QMTOKEN_SPLIT_HALF_BYTES, sizeof value);
            unsigned __int128 product = le64toh(value) * weight;
            uint8_t *out = v.weighted[c.first + k][half];
            for (size_t byte = 0; byte < QMTOKEN_WEIGHTED_HALF_BYTES; ++byte, product >>= 8)
                out[byte] = static_cast<uint8_t>(product);
        }
    }
    c.weighted_bits = HALF_BITS + std::bit_width(count);
    c.weights_ready = 1;
}

// Value of the group [first, last), with the plain or the weighted scalars.
void group_value(combination &c, size_t first, size_t last, bool weighted, blst_fp12 *y) {
    qmtoken_verifier &v = *c.v;
    if (weighted && !c.weights_ready)
        prepare_weights(c);
    const uint8_t *const *scalars =
        (weighted ? v.weighted_scalars : v.coefficient_scalars) + 2 * first;
    size_t bits = weighted ? c.weighted_bits : HALF_BITS;
    size_t count = last - first;
    blst_p1 a, b;
    qmtoken_mult_split_many_2(&a, &b, v.signature_points + 2 * first, v.hash_points + 2 * first,
                              scalars, count, bits, v.scratch);
    qmtoken_clear_cofactor(&b, &b);
    pairing_value(v, a, b, y);
}

// The token at place alone, without a coefficient.
void single_value(const qmtoken_verifier &v, size_t place, blst_fp12 *y) {
    blst_p1 h;
    blst_p1_affine h_affine;
    blst_p1_from_affine(&h, &v.hashes[place]);
    qmtoken_clear_cofactor(&h, &h);
    blst_p1_to_affine(&h_affine, &h); // all zero for infinity
    pairing_value(v, v.signatures[place], h_affine, y);
}

// y raised to a small positive power.
void power(blst_fp12 *out, const blst_fp12 &y, size_t exponent) {
    blst_fp12 result = *blst_fp12_one();
    for (int bit = std::bit_width(exponent) - 1; bit >= 0; --bit) {
        blst_fp12_cyclotomic_sqr(&result, &result);
        if ((exponent >> bit) & 1)
            blst_fp12_mul(&result, &result, &y);
    }
    *out = result;
}

// The place j in [first, last) with weighted == y^w_j, if there is one: the
// bad token when it is the only one of the group.
bool find_lone_bad(const combination &c, size_t first, size_t last, const blst_fp12 &y,
                   const blst_fp12 &weighted, size_t *found) {
    blst_fp12 trial;
    power(&trial, y, first - c.first + 1);
    for (size_t place = first; place < last; ++place) {
        if (blst_fp12_is_equal(&trial, &weighted)) {
            *found = place;
            return true;
        }
        blst_fp12_mul(&trial, &trial, &y);
    }
    return false;
}

// [first, last) with value y != 1: one token at a time, until the rest holds.
void peel(combination &c, size_t first, size_t last, const blst_fp12 &y) {
    blst_fp12 rest = y;
    for (size_t place = first; place < last; ++place) {
        if (place + 1 == last) { // the rest is this token alone, and it fails
            report(c, place, QMTOKEN_INVALID);
            return;
        }
        blst_fp12 single;
        group_value(c, place, place + 1, false, &single);
        report(c, place, blst_fp12_is_one(&single) ? QMTOKEN_SUCCESS : QMTOKEN_INVALID);
        divide(&rest, rest, single);
        if (blst_fp12_is_one(&rest)) {
            report_range(c, place + 1, last, QMTOKEN_SUCCESS);
            return;
        }
    }
}

struct optional_value {
    blst_fp12 value;
    bool known;
};

// [first, last) with value y != 1; weighted is its weighted value, if known,
// and is set when this call computes it.
void narrow(combination &c, size_t first, size_t last, const blst_fp12 &y,
            optional_value *weighted) {
    if (last - first <= PEEL_MAX) {
        peel(c, first, last, y);
        return;
    }
    if (!weighted->known) {
        group_value(c, first, last, true, &weighted->value);
        weighted->known = true;
    }
    size_t lone;
    if (find_lone_bad(c, first, last, y, weighted->value, &lone)) {
        blst_fp12 single;
        group_value(c, lone, lone + 1, false, &single);
        if (blst_fp12_is_equal(&single, &y)) { // the rest holds, and lone fails as y != 1
            report_range(c, first, lone, QMTOKEN_SUCCESS);
            report(c, lone, QMTOKEN_INVALID);
            report_range(c, lone + 1, last, QMTOKEN_SUCCESS);
            return;
        }
    }
    size_t middle = first + (last - first) / 2;
    blst_fp12 left, right;
    group_value(c, first, middle, false, &left);
    divide(&right, y, left);
    optional_value left_weighted{}, right_weighted{};
    if (blst_fp12_is_one(&left)) {
        report_range(c, first, middle, QMTOKEN_SUCCESS);
        left_weighted.value = *blst_fp12_one();
        left_weighted.known = true;
    } else {
        narrow(c, first, middle, left, &left_weighted);
    }
    if (blst_fp12_is_one(&right)) {
        report_range(c, middle, last, QMTOKEN_SUCCESS);
        return;
    }
    if (left_weighted.known) {
        divide(&right_weighted.value, weighted->value, left_weighted.value);
        right_weighted.known = true;
    }
    narrow(c, middle, last, right, &right_weighted);
}

// At most GROWTH (GROWTH_WHILE_CLEAN before any bad token) times the last
// size, so that a run of bad tokens after a clean stretch costs one small
// failed combination, not one of the largest.
size_t next_combination_size(const qmtoken_verifier &v) {
    if (!v.batch_usable)
        return 1;
    double size = BAD_PER_COMBINATION / std::max(v.bad_rate, 1e-9);
    size_t by_rate = size >= static_cast<double>(QMTOKEN_BATCH_MAX)
                         ? size_t{QMTOKEN_BATCH_MAX}
                         : std::max<size_t>(1, static_cast<size_t>(size));
    const size_t growth = v.bad_seen ? GROWTH : GROWTH_WHILE_CLEAN;
    return std::min(by_rate, growth * v.last_size);
}

void note_bad_rate(qmtoken_verifier &v, size_t count, size_t bad) {
    double share = static_cast<double>(bad) / static_cast<double>(count);
    double weight = std::min(1.0, static_cast<double>(count) / RATE_WINDOW);
    v.bad_rate += (share - v.bad_rate) * weight;
    v.bad_seen |= bad > 0;
}

// Places [first, last) of the chunk, all decoded, in G1, hashed.
void check_combination(qmtoken_verifier &v, size_t first, size_t last, qmtoken_result results[]) {
    combination c{&v, results, first, last, 0, 0, 0};
    if (last - first == 1) { // one token: no coefficient needed
        blst_fp12 y;
        single_value(v, first, &y);
        report(c, first, blst_fp12_is_one(&y) ? QMTOKEN_SUCCESS : QMTOKEN_INVALID);
    } else {
        blst_fp12 y;
        group_value(c, first, last, false, &y);
        if (blst_fp12_is_one(&y)) {
            report_range(c, first, last, QMTOKEN_SUCCESS);
        } else {
            optional_value weighted{};
            narrow(c, first, last, y, &weighted);
        }
    }
    note_bad_rate(v, last - first, c.bad);
}

void verify_chunk(qmtoken_verifier &v, const uint8_t *const tokens[], size_t count,
                  qmtoken_result results[]) {
    if (!v.id_bits_usable) {
        std::fill(results, results + count, QMTOKEN_INVALID);
        return;
    }
    // The signatures that decode, then their subgroup checks all at once.
    BLST_ERROR decoding[QMTOKEN_BATCH_MAX];
    qmtoken_p1_uncompress_batch(v.signatures, decoding, tokens, count);
    size_t decoded = 0;
    for (size_t i = 0; i < count; ++i) {
        if (decoding[i] != BLST_SUCCESS) {
            results[i] = QMTOKEN_NOT_IN_G1;
            continue;
        }
        v.signatures[decoded] = v.signatures[i]; // decoded <= i: nothing needed is overwritten
        v.position[decoded++] = static_cast<uint32_t>(i);
    }
    qmtoken_in_g1_batch_simd(v.in_g1, v.signatures, decoded, &v.g1_check);

    v.count = 0;
    for (size_t j = 0; j < decoded; ++j) {
        size_t i = v.position[j];
        const uint8_t *token = tokens[i];
        if (!v.in_g1[j]) {
            results[i] = QMTOKEN_NOT_IN_G1;
            continue;
        }
        if (!v.key_usable) {
            results[i] = QMTOKEN_INVALID;
            continue;
        }
        if (blst_p1_affine_is_inf(&v.signatures[j])) { // rare; the one-token path decides
            results[i] = qmtoken_verify_token(token, v.token_length, &v.record);
            continue;
        }
        size_t place = v.count++; // place <= j: moving down overwrites nothing still needed
        v.position[place] = static_cast<uint32_t>(i);
        v.signatures[place] = v.signatures[j];
        v.ids[place] = token + QMTOKEN_G1_BYTES;
    }
    if (v.count == 0)
        return;
    // The kernel's bytes are drawn here, after the tokens were given, and the
    // coefficients derived from them and the tokens stay inside. Without the
    // kernel's bytes the coefficients would rest on the hash alone, which
    // whoever made the tokens can compute too; each token is checked alone.
    uint8_t random[QMTOKEN_BATCH_RANDOM_BYTES];
    scoped_wipe wipe_random{random, sizeof random};
    if (qmtoken_draw_random(random, sizeof random, GRND_NONBLOCK) != QMTOKEN_SUCCESS) {
        for (size_t place = 0; place < v.count; ++place)
            results[v.position[place]] =
                qmtoken_verify_token(tokens[v.position[place]], v.token_length, &v.record);
        return;
    }
    qmtoken_verifier_derive_coefficients(&v, random, tokens, count);
    size_t id_length = v.token_length - QMTOKEN_G1_BYTES;
    // The key and a Token ID of at most 32 bytes always fit.
    qmtoken_hash_to_curve_uncleared_batch(v.hashes, v.ids, id_length, v.count, v.record.public_key,
                                          sizeof v.record.public_key);
    qmtoken_verifier_check_places(&v, results);
}

} // namespace

void qmtoken_coefficient_make_nonzero(uint8_t coefficient[QMTOKEN_COEFFICIENT_BYTES]) {
    uint8_t any = 0;
    for (size_t byte = 0; byte < QMTOKEN_COEFFICIENT_BYTES; ++byte)
        any |= coefficient[byte];
    if (any == 0)
        coefficient[0] = 1; // a = 1 (little-endian), b = 0
}

void qmtoken_verifier_derive_coefficients(qmtoken_verifier *verifier,
                                          const uint8_t random[QMTOKEN_BATCH_RANDOM_BYTES],
                                          const uint8_t *const tokens[], size_t count) {
    qmtoken_verifier &v = *verifier;
    // The seed: random || public key || token length || count || the tokens,
    // the key and the lengths so that the tokens are read as they are checked.
    piece_hash h{v.scratch, sizeof v.scratch, 0, true};
    piece_hash_append(h, random, QMTOKEN_BATCH_RANDOM_BYTES);
    piece_hash_append(h, v.record.public_key, sizeof v.record.public_key);
    piece_hash_append_u64(h, v.token_length);
    piece_hash_append_u64(h, count);
    for (size_t i = 0; i < count; ++i)
        piece_hash_append(h, tokens[i], v.token_length);
    uint8_t message[SEED_BYTES + sizeof(uint64_t)]; // seed || first place
    scoped_wipe wipe_message{message, sizeof message};
    piece_hash_digest(h, message);
    // The buffer begins with the kernel's bytes, or with the digest of the
    // piece before, which fixes the coefficients as well.
    static_assert(QMTOKEN_BATCH_RANDOM_BYTES == SEED_BYTES);
    explicit_bzero(v.scratch, SEED_BYTES);
    for (size_t first = 0; first < v.count; first += PLACES_PER_EXPANSION) {
        size_t places = std::min(PLACES_PER_EXPANSION, v.count - first);
        uint64_t little = htole64(first);
        memcpy(message + SEED_BYTES, &little, sizeof little);
        blst_expand_message_xmd(v.coefficients[first], places * QMTOKEN_COEFFICIENT_BYTES, message,
                                sizeof message, EXPAND_TAG, sizeof EXPAND_TAG - 1);
    }
    for (size_t place = 0; place < v.count; ++place)
        qmtoken_coefficient_make_nonzero(v.coefficients[place]);
}

void qmtoken_verifier_check_places(qmtoken_verifier *verifier, qmtoken_result results[]) {
    qmtoken_verifier &v = *verifier;
    qmtoken_sigma(v.sigma_signatures, v.signatures, v.count);
    qmtoken_sigma(v.sigma_hashes, v.hashes, v.count);
    for (size_t first = 0; first < v.count;) {
        // Equal parts rather than a short tail.
        size_t planned = next_combination_size(v), remaining = v.count - first;
        size_t parts = (remaining + planned - 1) / planned;
        size_t last = first + (remaining + parts - 1) / parts;
        check_combination(v, first, last, results);
        v.last_size = planned;
        first = last;
    }
}

size_t qmtoken_verifier_sizeof(void) {
    return sizeof(qmtoken_verifier);
}

qmtoken_result qmtoken_verifier_init(qmtoken_verifier *verifier, const target_record *record) {
    qmtoken_verifier &v = *verifier;
    v.record = *record;
    explicit_bzero(v.record.secret_key, sizeof v.record.secret_key);
    v.record.has_secret_key = 0;
    v.id_bits_usable = qmtoken_id_bits_in_range(qmtoken_target_id_bits(record));
    v.token_length = static_cast<size_t>(qmtoken_target_token_length(record));
    blst_p2_affine key;
    v.key_usable = qmtoken_public_key_usable(&key, record->public_key);
    if (v.key_usable)
        blst_precompute_lines(v.key_lines, &key);
    blst_precompute_lines(v.generator_lines, blst_p2_affine_generator());
    v.batch_usable = qmtoken_mult_split_many_scratch_sizeof(QMTOKEN_BATCH_MAX) <= sizeof v.scratch;
    v.bad_rate = 0;
    v.bad_seen = 0;
    v.last_size = FIRST_SIZE / GROWTH_WHILE_CLEAN;
    v.count = 0;
    for (size_t place = 0; place < QMTOKEN_BATCH_MAX; ++place) {
        v.signature_points[2 * place] = &v.signatures[place];
        v.signature_points[2 * place + 1] = &v.sigma_signatures[place];
        v.hash_points[2 * place] = &v.hashes[place];
        v.hash_points[2 * place + 1] = &v.sigma_hashes[place];
        for (size_t half = 0; half < 2; ++half) {
            v.coefficient_scalars[2 * place + half] =
                v.coefficients[place] + half * QMTOKEN_SPLIT_HALF_BYTES;
            v.weighted_scalars[2 * place + half] = v.weighted[place][half];
        }
    }
    return v.id_bits_usable && v.key_usable ? QMTOKEN_SUCCESS : QMTOKEN_UNUSABLE_TARGET;
}

void qmtoken_verify_batch(qmtoken_verifier *verifier, const uint8_t *const tokens[], size_t count,
                          qmtoken_result results[]) {
    for (size_t done = 0; done < count; done += QMTOKEN_BATCH_MAX) {
        size_t chunk = std::min<size_t>(QMTOKEN_BATCH_MAX, count - done);
        verify_chunk(*verifier, tokens + done, chunk, results + done);
    }
}
