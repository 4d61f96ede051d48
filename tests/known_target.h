// The known-answer target and a token maker, shared by the unit tests, the
// benchmarks and the fuzz targets.
#pragma once

#include "qmtoken.h"

#include <array>
#include <cstdint>

// The input keying material of the known answers is 32 bytes of this.
inline constexpr uint8_t KNOWN_IKM_BYTE = 0x6b;

// A target with a secret key, derived from 32 bytes of ikm_byte, 256 hash bits.
inline target_record make_target(uint8_t ikm_byte, int id_bits) {
    target_record record{};
    std::array<uint8_t, QMTOKEN_IKM_BYTES> ikm;
    ikm.fill(ikm_byte);
    qmtoken_keygen(ikm.data(), record.secret_key, record.public_key);
    record.has_secret_key = 1;
    qmtoken_target_set_bits(&record, id_bits, 256);
    return record;
}

inline target_record known_target(int id_bits = 128) {
    return make_target(KNOWN_IKM_BYTE, id_bits);
}

// A token of the record made by the whole blind exchange, as a requester
// would hold it: QMTOKEN_SUCCESS when every step succeeded.
inline int make_token(const target_record &record, const uint8_t id[QMTOKEN_ID_MAX_BYTES],
                      const uint8_t factor[QMTOKEN_SCALAR_BYTES],
                      uint8_t token[QMTOKEN_MAX_TOKEN_BYTES]) {
    uint8_t request[QMTOKEN_G1_BYTES], blinded[QMTOKEN_G1_BYTES];
    uint8_t state[QMTOKEN_REQUEST_STATE_BYTES];
    qmtoken_gen_request(request, state, &record, id, factor);
    if (qmtoken_sign_request(request, blinded, &record) != QMTOKEN_SUCCESS)
        return QMTOKEN_INVALID;
    return qmtoken_gen_token(state, blinded, token);
}
