// The floor that bsign and bverify are measured against: the same work with
// blst alone, none of qtu's code, each step done once.
//
//   floor sign <target file> <requests.bin>
//       the form the bsign goal was set against; per 48-byte request:
//       blst_p1_uncompress, blst_p1_affine_in_g1, blst_sign_pk_in_g2 by the
//       secret key (blst's constant-time GLV multiplication, then its
//       conversion to Z = 1 by Fermat's inversion), blst_p1_compress of that
//       point (no inversion there, Z being 1); writes the 48-byte answers to
//       standard output.
//   floor sign_mult <target file> <requests.bin>
//       the same bytes by a cheaper form, recorded beside the goal: per
//       request blst_p1_uncompress, blst_p1_affine_in_g1, blst_p1_mult by the
//       secret key (the same constant-time multiplication, the point left in
//       Jacobian form), blst_p1_compress (its one constant-time inversion to
//       affine form).
//   floor verify <target file> <tokens.bin>
//       the key decoded and checked in G2 once per stream (a key outside G2
//       makes every token 1); per token: blst_p1_uncompress, then what
//       blst_core_verify_pk_in_g2 does less its check of the key: a pairing
//       context given the token by blst_pairing_chk_n_aggr_pk_in_g2 with the
//       signature's subgroup check (the only one per token) and the hash,
//       blst_pairing_commit, blst_pairing_finalverify; writes one digit per
//       token, 0 valid, 1 not.
//   floor batch <target file> <tokens.bin>
//       blst's own batch path: the key checked once as verify does; per group
//       of BATCH_GROUP tokens, each one decoded and given to
//       blst_pairing_chk_n_mul_n_aggr_pk_in_g2 (the subgroup check, the hash,
//       a fresh random 128-bit scalar from the kernel), then
//       blst_pairing_finalverify; a group that fails is checked token by
//       token as verify does. The same digits as verify.
//   floor requests <target file> <count>
//       writes count 48-byte Token Request Codes of fixed Token IDs and
//       Blinding Factors (request_inputs below), for an issuer to answer.
//   floor request <target file> <answers.bin>
//       the requester's work on the answers to those requests, one token at
//       a time: hash to G1, blinding multiplication, decompression and
//       subgroup check of the answer, inversion of the factor, unblinding
//       multiplication, one blst_core_verify_pk_in_g2; one digit per token.
//
// The input is read as raw bytes in one go, so the floor holds the curve work
// and next to no IO; the output is one buffered write at the end.
#include "qmtoken_private.h"

#include <blst.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/random.h>
#include <vector>

namespace {

bool read_file(const char *path, std::vector<uint8_t> *bytes) {
    FILE *file = fopen(path, "rb");
    if (file == nullptr) {
        perror(path);
        return false;
    }
    uint8_t block[1 << 16];
    size_t n;
    while ((n = fread(block, 1, sizeof block, file)) > 0)
        bytes->insert(bytes->end(), block, block + n);
    fclose(file);
    return true;
}

// The two ways of signing that floor sign and floor sign_mult measure.
enum class sign_form { sign_pk_in_g2, mult };

int sign(const std::vector<uint8_t> &target, const std::vector<uint8_t> &requests, sign_form form) {
    blst_scalar secret;
    blst_scalar_from_bendian(&secret, target.data() + 6);
    std::vector<uint8_t> out;
    out.reserve(requests.size());
    size_t refused = 0;
    for (size_t at = 0; at + 48 <= requests.size(); at += 48) {
        blst_p1_affine affine;
        blst_p1 point, product;
        if (blst_p1_uncompress(&affine, requests.data() + at) != BLST_SUCCESS ||
            !blst_p1_affine_in_g1(&affine)) {
            ++refused;
            continue;
        }
        blst_p1_from_affine(&point, &affine);
        if (form == sign_form::sign_pk_in_g2)
            blst_sign_pk_in_g2(&product, &point, &secret);
        else
            blst_p1_mult(&product, &point, secret.b, 255);
        uint8_t compressed[48];
        blst_p1_compress(compressed, &product);
        out.insert(out.end(), compressed, compressed + 48);
    }
    memset(&secret, 0, sizeof secret);
    fwrite(out.data(), 1, out.size(), stdout);
    if (refused != 0)
        fprintf(stderr, "floor: %zu requests refused\n", refused);
    return 0;
}

// Tokens per group of the batch mode: as many as one combination of
// bverify's batch verifier holds.
constexpr size_t BATCH_GROUP = 256;
constexpr size_t BATCH_SCALAR_BITS = 128;

struct verify_key {
    blst_p2_affine key;
    const uint8_t *key_bytes;
    size_t id_length, length;
    bool key_in_g2;
};

bool key_of(const std::vector<uint8_t> &target, verify_key *k) {
    int id_bits = target[2] | (target[3] << 8);
    k->key_bytes = target.data() + 38;
    if (!qmtoken_id_bits_in_range(id_bits) ||
        blst_p2_uncompress(&k->key, k->key_bytes) != BLST_SUCCESS) {
        fprintf(stderr, "floor: unusable target\n");
        return false;
    }
    k->id_length = qmtoken_id_length(id_bits);
    k->length = 48 + k->id_length;
    k->key_in_g2 = blst_p2_affine_in_g2(&k->key);
    return true;
}

// blst_core_verify_pk_in_g2 of the token but for its check of the key, which
// the caller made once (key_in_g2).
bool token_valid(const verify_key &k, blst_pairing *context, const uint8_t *token) {
    blst_p1_affine signature;
    if (!k.key_in_g2 || blst_p1_uncompress(&signature, token) != BLST_SUCCESS)
        return false;
    blst_pairing_init(context, true, QMTOKEN_TAG, QMTOKEN_TAG_LENGTH);
    if (blst_pairing_chk_n_aggr_pk_in_g2(context, &k.key, false, &signature, true, token + 48,
                                         k.id_length, k.key_bytes, 96) != BLST_SUCCESS)
        return false;
    blst_pairing_commit(context);
    return blst_pairing_finalverify(context, nullptr);
}

int verify(const std::vector<uint8_t> &target, const std::vector<uint8_t> &tokens) {
    verify_key k;
    if (!key_of(target, &k))
        return 1;
    std::vector<uint8_t> context_memory(blst_pairing_sizeof());
    auto *context = reinterpret_cast<blst_pairing *>(context_memory.data());
    std::vector<char> digits;
    digits.reserve(tokens.size() / k.length);
    for (size_t at = 0; at + k.length <= tokens.size(); at += k.length)
        digits.push_back(token_valid(k, context, tokens.data() + at) ? '0' : '1');
    fwrite(digits.data(), 1, digits.size(), stdout);
    return 0;
}

// True when blst's batch path accepts the count tokens at first.
bool group_valid(const verify_key &k, blst_pairing *context, const uint8_t *first, size_t count) {
    uint8_t scalars[BATCH_GROUP][BATCH_SCALAR_BITS / 8];
    if (getrandom(scalars, sizeof scalars, 0) != static_cast<ssize_t>(sizeof scalars)) {
        fprintf(stderr, "floor: no randomness from the kernel\n");
        exit(1);
    }
    blst_pairing_init(context, true, QMTOKEN_TAG, QMTOKEN_TAG_LENGTH);
    for (size_t i = 0; i < count; ++i) {
        const uint8_t *token = first + i * k.length;
        blst_p1_affine signature;
        // The key was checked in G2 once, by key_of.
        if (!k.key_in_g2 || blst_p1_uncompress(&signature, token) != BLST_SUCCESS ||
            blst_pairing_chk_n_mul_n_aggr_pk_in_g2(context, &k.key, false, &signature, true,
                                                   scalars[i], BATCH_SCALAR_BITS, token + 48,
                                                   k.id_length, k.key_bytes, 96) != BLST_SUCCESS)
            return false;
    }
    blst_pairing_commit(context);
    return blst_pairing_finalverify(context, nullptr);
}

int batch(const std::vector<uint8_t> &target, const std::vector<uint8_t> &tokens) {
    verify_key k;
    if (!key_of(target, &k))
        return 1;
    std::vector<uint8_t> context_memory(blst_pairing_sizeof());
    auto *context = reinterpret_cast<blst_pairing *>(context_memory.data());
    const size_t count = tokens.size() / k.length;
    std::vector<char> digits;
    digits.reserve(count);
    for (size_t done = 0; done < count; done += BATCH_GROUP) {
        size_t group = count - done < BATCH_GROUP ? count - done : BATCH_GROUP;
        const uint8_t *first = tokens.data() + done * k.length;
        if (group_valid(k, context, first, group)) {
            digits.insert(digits.end(), group, '0');
            continue;
        }
        for (size_t i = 0; i < group; ++i)
            digits.push_back(token_valid(k, context, first + i * k.length) ? '0' : '1');
    }
    fwrite(digits.data(), 1, digits.size(), stdout);
    return 0;
}

// The Token ID (16 bytes) and Blinding Factor of request i: fixed, so that
// the floor's requests can be made once and answered before it is measured.
// The factor's first byte keeps it below the group order.
void request_inputs(size_t i, uint8_t id[16], uint8_t factor[32]) {
    for (size_t k = 0; k < 16; ++k)
        id[k] = static_cast<uint8_t>((i >> (8 * (k % 8))) ^ (0x5a + k));
    for (size_t k = 0; k < 32; ++k)
        factor[k] = static_cast<uint8_t>((i >> (8 * (k % 8))) ^ (0x19 * (k + 1)));
    factor[0] = 0x19;
}

// The hash of request i and its blinded form, as the requester makes it.
void blinded_request(const uint8_t *public_key, size_t i, blst_p1 *blinded, blst_scalar *factor,
                     uint8_t id[16]) {
    uint8_t factor_bytes[32];
    request_inputs(i, id, factor_bytes);
    blst_p1 hash;
    blst_hash_to_g1(&hash, id, 16, QMTOKEN_TAG, QMTOKEN_TAG_LENGTH, public_key, 96);
    blst_scalar_from_bendian(factor, factor_bytes);
    blst_sign_pk_in_g2(blinded, &hash, factor);
}

int requests(const std::vector<uint8_t> &target, size_t count) {
    std::vector<uint8_t> out(48 * count);
    for (size_t i = 0; i < count; ++i) {
        blst_p1 blinded;
        blst_scalar factor;
        uint8_t id[16];
        blinded_request(target.data() + 38, i, &blinded, &factor, id);
        blst_p1_compress(out.data() + 48 * i, &blinded);
    }
    fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}

int request(const std::vector<uint8_t> &target, const std::vector<uint8_t> &answers) {
    const uint8_t *public_key = target.data() + 38;
    blst_p2_affine key;
    if (blst_p2_uncompress(&key, public_key) != BLST_SUCCESS) {
        fprintf(stderr, "floor: the target's public key does not decode\n");
        return 1;
    }
    std::vector<char> digits;
    for (size_t i = 0; 48 * (i + 1) <= answers.size(); ++i) {
        blst_p1 blinded;
        blst_scalar factor, inverse;
        uint8_t id[16];
        blinded_request(public_key, i, &blinded, &factor, id);
        uint8_t code[48];
        blst_p1_compress(code, &blinded); // the code that is sent
        blst_p1_affine answer_affine;
        if (blst_p1_uncompress(&answer_affine, answers.data() + 48 * i) != BLST_SUCCESS ||
            !blst_p1_affine_in_g1(&answer_affine)) {
            digits.push_back('1');
            continue;
        }
        blst_p1 answer, signature;
        blst_p1_from_affine(&answer, &answer_affine);
        blst_sk_inverse(&inverse, &factor);
        blst_sign_pk_in_g2(&signature, &answer, &inverse);
        uint8_t token[64];
        blst_p1_compress(token, &signature);
        memcpy(token + 48, id, 16);
        blst_p1_affine signature_affine;
        blst_p1_to_affine(&signature_affine, &signature);
        const bool valid =
            blst_core_verify_pk_in_g2(&key, &signature_affine, true, token + 48, 16, QMTOKEN_TAG,
                                      QMTOKEN_TAG_LENGTH, public_key, 96) == BLST_SUCCESS;
        digits.push_back(valid ? '0' : '1');
    }
    fwrite(digits.data(), 1, digits.size(), stdout);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    const bool known =
        argc == 4 && (strcmp(argv[1], "sign") == 0 || strcmp(argv[1], "sign_mult") == 0 ||
                      strcmp(argv[1], "verify") == 0 || strcmp(argv[1], "batch") == 0 ||
                      strcmp(argv[1], "requests") == 0 || strcmp(argv[1], "request") == 0);
    if (!known) {
        fprintf(stderr,
                "usage: floor sign|sign_mult|verify|batch|request <target file> <input.bin>\n"
                "       floor requests <target file> <count>\n");
        return 2;
    }
    if (strcmp(argv[1], "requests") == 0) {
        std::vector<uint8_t> target;
        if (!read_file(argv[2], &target) || target.size() != 134)
            return 1;
        return requests(target, strtoul(argv[3], nullptr, 10));
    }
    std::vector<uint8_t> target, input;
    if (!read_file(argv[2], &target) || !read_file(argv[3], &input))
        return 1;
    if (target.size() != 134) {
        fprintf(stderr, "floor: %s is not a 134-byte target file\n", argv[2]);
        return 1;
    }
    if (strcmp(argv[1], "sign") == 0)
        return sign(target, input, sign_form::sign_pk_in_g2);
    if (strcmp(argv[1], "sign_mult") == 0)
        return sign(target, input, sign_form::mult);
    if (strcmp(argv[1], "request") == 0)
        return request(target, input);
    return strcmp(argv[1], "verify") == 0 ? verify(target, input) : batch(target, input);
}
