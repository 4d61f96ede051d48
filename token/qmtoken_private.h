// What the token scheme's own files share, and the tests, benchmarks and
// fuzz targets that redo its steps with blst: the tag, the Token ID length
// and the ID-bits range. Not installed.
#pragma once

#include "qmtoken.h"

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
