// The floor that bsign and bverify are measured against: the same work with
// blst alone, none of qtu's code.
//
//   floor sign <target file> <requests.bin>
//       per 48-byte request: decode, subgroup check, multiply by the secret
//       key, compress; writes the 48-byte answers to standard output.
//   floor verify <target file> <tokens.bin>
//       the key decoded once; per token: decode, subgroup check and one
//       blst_core_verify_pk_in_g2; writes one digit per token, 0 valid, 1 not.
//   floor batch <target file> <tokens.bin>
//       blst's own batch path: per group of BATCH_GROUP tokens, each one
//       decoded and given to blst_pairing_chk_n_mul_n_aggr_pk_in_g2 (the
//       subgroup check, the hash, a fresh random 128-bit scalar from the
//       kernel), then blst_pairing_finalverify; a group that fails is checked
//       token by token as verify does. The same digits as verify.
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

int sign(const std::vector<uint8_t> &target, const std::vector<uint8_t> &requests) {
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
        blst_sign_pk_in_g2(&product, &point, &secret);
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
    return true;
}

bool token_valid(const verify_key &k, const uint8_t *token) {
    blst_p1_affine signature;
    return blst_p1_uncompress(&signature, token) == BLST_SUCCESS &&
           blst_p1_affine_in_g1(&signature) &&
           blst_core_verify_pk_in_g2(&k.key, &signature, true, token + 48, k.id_length, QMTOKEN_TAG,
                                     QMTOKEN_TAG_LENGTH, k.key_bytes, 96) == BLST_SUCCESS;
}

int verify(const std::vector<uint8_t> &target, const std::vector<uint8_t> &tokens) {
    verify_key k;
    if (!key_of(target, &k))
        return 1;
    std::vector<char> digits;
    digits.reserve(tokens.size() / k.length);
    for (size_t at = 0; at + k.length <= tokens.size(); at += k.length)
        digits.push_back(token_valid(k, tokens.data() + at) ? '0' : '1');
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
        // The key is not checked in G2 here, as verify does not check it.
        if (blst_p1_uncompress(&signature, token) != BLST_SUCCESS ||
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
            digits.push_back(token_valid(k, first + i * k.length) ? '0' : '1');
    }
    fwrite(digits.data(), 1, digits.size(), stdout);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 4 || (strcmp(argv[1], "sign") != 0 && strcmp(argv[1], "verify") != 0 &&
                      strcmp(argv[1], "batch") != 0)) {
        fprintf(stderr, "usage: floor sign|verify|batch <target file> <input.bin>\n");
        return 2;
    }
    std::vector<uint8_t> target, input;
    if (!read_file(argv[2], &target) || !read_file(argv[3], &input))
        return 1;
    if (target.size() != 134) {
        fprintf(stderr, "floor: %s is not a 134-byte target file\n", argv[2]);
        return 1;
    }
    if (strcmp(argv[1], "sign") == 0)
        return sign(target, input);
    return strcmp(argv[1], "verify") == 0 ? verify(target, input) : batch(target, input);
}
