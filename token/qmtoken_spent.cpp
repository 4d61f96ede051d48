// The key of a spent token: public key, then the Token ID bytes.
#include "qmtoken_spent.h"

#include "qmtoken_private.h"

#include <cstring>

// Derives a spent token's record key and its length from the same id_bits, so a caller can size or
// compare keys by the length given here.
size_t qmtoken_spent_key_max_bytes(void) {
    return QMTOKEN_SPENT_KEY_MAX_BYTES;
}

size_t qmtoken_spent_key_length(const target_record *record) {
    if (!qmtoken_id_bits_in_range(qmtoken_target_id_bits(record)))
        return 0;
    // For 100 ID bits this is 96 + 13 = 109.
    return QMTOKEN_SPENT_KEY_ID_OFFSET + qmtoken_id_length(qmtoken_target_id_bits(record));
}

qmtoken_result qmtoken_spent_key(const uint8_t *token, size_t token_length,
                                 const target_record *record,
                                 uint8_t key[QMTOKEN_SPENT_KEY_MAX_BYTES]) {
    // Both tests come before the first write, so a refusal leaves key as it was; the range test
    // also bounds the ID copy below.
    if (!qmtoken_id_bits_in_range(qmtoken_target_id_bits(record)) ||
        token_length != static_cast<size_t>(qmtoken_target_token_length(record)))
        return QMTOKEN_INVALID;
    memcpy(key, record->public_key, QMTOKEN_G2_BYTES);
    memcpy(key + QMTOKEN_SPENT_KEY_ID_OFFSET, token + QMTOKEN_G1_BYTES,
           qmtoken_id_length(qmtoken_target_id_bits(record)));
    return QMTOKEN_SUCCESS;
}
