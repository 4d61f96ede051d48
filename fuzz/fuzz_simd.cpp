// The batches that take groups of eight to the vector kernels, against blst
// one element at a time, on arbitrary bytes: decompression of up to sixteen
// 48-byte encodings (result and point), the subgroup check of the points that
// decode, and the square roots of field elements made from the same bytes.
// Where the CPU has no AVX-512 IFMA, this checks the scalar path.
//
// Input: any bytes, cut into 48-byte encodings (at most 16); a short last
// piece is padded with zeros.
#include "fuzz_support.h"
#include "qmtoken_fp8.h"

#include <blst.h>

#include <array>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    constexpr size_t MAX = 16;
    const size_t count = std::min<size_t>((size + 47) / 48, MAX);
    std::array<std::array<uint8_t, 48>, MAX> encodings{};
    const uint8_t *pointers[MAX];
    for (size_t i = 0; i < count; ++i) {
        memcpy(encodings[i].data(), data + 48 * i, std::min<size_t>(48, size - 48 * i));
        pointers[i] = encodings[i].data();
    }

    blst_p1_affine points[MAX];
    BLST_ERROR results[MAX];
    qmtoken_p1_uncompress_batch(points, results, pointers, count);
    blst_p1_affine decoded[MAX];
    size_t decoded_count = 0;
    for (size_t i = 0; i < count; ++i) {
        blst_p1_affine want;
        const BLST_ERROR want_result = blst_p1_uncompress(&want, pointers[i]);
        FUZZ_CHECK(results[i] == want_result);
        if (want_result == BLST_SUCCESS) {
            FUZZ_CHECK(memcmp(&points[i], &want, sizeof want) == 0);
            decoded[decoded_count++] = want;
        }
    }

    static auto work = std::make_unique<qmtoken_g1_check_work>();
    int in_g1[MAX];
    qmtoken_in_g1_batch_simd(in_g1, decoded, decoded_count, work.get());
    for (size_t i = 0; i < decoded_count; ++i)
        FUZZ_CHECK(in_g1[i] == blst_p1_affine_in_g1(&decoded[i]));

    // Field elements of the encodings' bytes (blst reduces them mod p).
    blst_fp elements[MAX], roots[MAX];
    bool is_root[MAX];
    for (size_t i = 0; i < count; ++i)
        blst_fp_from_bendian(&elements[i], encodings[i].data());
    qmtoken_sqrt_batch(roots, is_root, elements, count);
    for (size_t i = 0; i < count; ++i) {
        blst_fp want;
        FUZZ_CHECK(is_root[i] == (blst_fp_sqrt(&want, &elements[i]) != 0));
        FUZZ_CHECK(memcmp(&roots[i], &want, sizeof want) == 0);
    }
    return 0;
}
