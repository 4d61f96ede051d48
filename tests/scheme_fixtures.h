// Targets for the token scheme's tests.
#pragma once

#include "qmtoken.h"

#include <array>
#include <cstdint>

// A target with a secret key, derived from 32 bytes of ikm_byte.
inline target_record make_target(uint8_t ikm_byte, int id_bits) {
    target_record record{};
    std::array<uint8_t, 32> ikm;
    ikm.fill(ikm_byte);
    qmtoken_keygen(ikm, record.secret_key, record.public_key);
    record.has_secret_key = 1;
    record.id_bits = static_cast<uint16_t>(id_bits);
    record.hash_bits = 256;
    return record;
}
