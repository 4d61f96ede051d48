// What the token scheme's own files share, and the tests, benchmarks and
// fuzz targets that redo its steps with blst: the tag, the Token ID length
// and the ID-bits range. Not installed.
#pragma once

#include "qmtoken.h"

#include <blst.h>
#include <cstddef>
#include <cstdint>

// "MY-DST", passed with length 6 (no terminator) to every hash to G1.
inline constexpr uint8_t QMTOKEN_TAG[] = {'M', 'Y', '-', 'D', 'S', 'T'};
inline constexpr size_t QMTOKEN_TAG_LENGTH = sizeof QMTOKEN_TAG;

inline constexpr bool qmtoken_id_bits_in_range(int id_bits) {
    return id_bits >= QMTOKEN_MIN_ID_BITS && id_bits <= QMTOKEN_MAX_ID_BITS;
}

// ceil(id_bits / 8): the Token ID bytes a token carries.
inline constexpr size_t qmtoken_id_length(int id_bits) {
    return (static_cast<size_t>(id_bits) + 7) / 8;
}

// The first ceil(bits / 8) bytes of source into destination, the last of
// them ANDed with 0xFF >> (bits % 8), the rest of its length bytes zero; all
// zero unless 1 <= bits <= 8 * length. Not exported: the libraries' own calls
// must not be taken over by a function of that name in the host program.
void bit_truncated_copy(const uint8_t *source, uint8_t *destination, size_t length, int bits);

// Decodes a compressed public key into key: true when it is a point of G2
// other than infinity, the only keys that any token can verify against.
bool qmtoken_public_key_usable(blst_p2_affine *key, const uint8_t public_key[96]);
