// The floor that bsign and bverify are measured against: the same work with
// blst alone, none of qtu's code.
//
//   floor sign <target file> <requests.bin>
//       per 48-byte request: decode, subgroup check, multiply by the secret
//       key, compress; writes the 48-byte answers to standard output.
//   floor verify <target file> <tokens.bin>
//       the key decoded once; per token: decode, subgroup check and one
//       blst_core_verify_pk_in_g2; writes one digit per token, 0 valid, 1 not.
//
// The input is read as raw bytes in one go, so the floor holds the curve work
// and next to no IO; the output is one buffered write at the end.
#include "qmtoken_private.h"

#include <blst.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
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

int verify(const std::vector<uint8_t> &target, const std::vector<uint8_t> &tokens) {
    int id_bits = target[2] | (target[3] << 8);
    size_t id_length = qmtoken_id_length(id_bits), length = 48 + id_length;
    const uint8_t *key_bytes = target.data() + 38;
    blst_p2_affine key;
    if (!qmtoken_id_bits_in_range(id_bits) || blst_p2_uncompress(&key, key_bytes) != BLST_SUCCESS) {
        fprintf(stderr, "floor: unusable target\n");
        return 1;
    }
    std::vector<char> digits;
    digits.reserve(tokens.size() / length);
    for (size_t at = 0; at + length <= tokens.size(); at += length) {
        const uint8_t *token = tokens.data() + at;
        blst_p1_affine signature;
        bool valid =
            blst_p1_uncompress(&signature, token) == BLST_SUCCESS &&
            blst_p1_affine_in_g1(&signature) &&
            blst_core_verify_pk_in_g2(&key, &signature, true, token + 48, id_length, QMTOKEN_TAG,
                                      QMTOKEN_TAG_LENGTH, key_bytes, 96) == BLST_SUCCESS;
        digits.push_back(valid ? '0' : '1');
    }
    fwrite(digits.data(), 1, digits.size(), stdout);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 4 || (strcmp(argv[1], "sign") != 0 && strcmp(argv[1], "verify") != 0)) {
        fprintf(stderr, "usage: floor sign|verify <target file> <input.bin>\n");
        return 2;
    }
    std::vector<uint8_t> target, input;
    if (!read_file(argv[2], &target) || !read_file(argv[3], &input))
        return 1;
    if (target.size() != 134) {
        fprintf(stderr, "floor: %s is not a 134-byte target file\n", argv[2]);
        return 1;
    }
    return strcmp(argv[1], "sign") == 0 ? sign(target, input) : verify(target, input);
}
