// Encodings of curve points for the unit tests' refusal cases.
#pragma once

#include <array>
#include <blst.h>
#include <cstdint>

// The encoding of a point on the curve that is not in G1 (most points are
// not): the first x = 1, 2, ... that decodes to one.
inline std::array<uint8_t, 48> point_outside_g1() {
    std::array<uint8_t, 48> bytes{};
    for (uint8_t x = 1;; ++x) {
        bytes[0] = 0x80;
        bytes[47] = x;
        blst_p1_affine p;
        if (blst_p1_uncompress(&p, bytes.data()) == BLST_SUCCESS && !blst_p1_affine_in_g1(&p))
            return bytes;
    }
}

// The encoding of a point on the twist that is not in G2: the first
// x = (k, 0), k = 1, 2, ..., that decodes to one.
inline std::array<uint8_t, 96> point_outside_g2() {
    std::array<uint8_t, 96> bytes{};
    for (uint8_t k = 1;; ++k) {
        bytes[0] = 0x80;
        bytes[95] = k;
        blst_p2_affine p;
        if (blst_p2_uncompress(&p, bytes.data()) == BLST_SUCCESS && !blst_p2_affine_in_g2(&p))
            return bytes;
    }
}
