// decode_base64_token and qmtoken_verify_token on arbitrary text, against a
// fixed key with any ID bits. A token verifies exactly when its signature is
// the one the secret key gives for the Token ID bytes it carries, computed
// here straight with blst.
//
// Input: [id_bits - 1] then the token text.
#include "base64.h"
#include "fuzz_support.h"
#include "qmtoken_private.h"

#include <blst.h>

#include <algorithm>
#include <array>
#include <vector>

namespace {

constexpr size_t TOKEN_AREA = 81; // the longest token and the byte after a padded text

const target_record &fixed_record() {
    static const target_record record = known_target();
    return record;
}

void expected_signature(const target_record &record, const uint8_t *token_id, size_t length,
                        uint8_t out[48]) {
    blst_p1 hash, signature;
    blst_scalar secret;
    blst_hash_to_g1(&hash, token_id, length, QMTOKEN_TAG, QMTOKEN_TAG_LENGTH, record.public_key,
                    sizeof record.public_key);
    blst_scalar_from_bendian(&secret, record.secret_key);
    blst_sign_pk_in_g2(&signature, &hash, &secret);
    blst_p1_compress(out, &signature);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    target_record record = fixed_record();
    qmtoken_target_set_bits(&record, data[0] + 1, qmtoken_target_hash_bits(&record));
    const int token_length = qmtoken_target_token_length(&record);

    char *text = static_cast<char *>(malloc(size));
    memcpy(text, data + 1, size - 1);
    text[size - 1] = '\0';
    const int32_t announced = base64_binlength(text);

    uint8_t *token = static_cast<uint8_t *>(malloc(TOKEN_AREA));
    fuzz_streams saved = fuzz_silence();
    int decoded = decode_base64_token(&record, token, text);
    fuzz_restore(saved);

    if (announced == -1) {
        FUZZ_CHECK(decoded == 3);
    } else if (announced != token_length) {
        FUZZ_CHECK(decoded == 4);
    } else {
        FUZZ_CHECK(decoded == 0);
        // The token holds the text's bytes, the byte under assembly at the end,
        // and zeros where skipped characters left nothing.
        std::vector<uint8_t> want(static_cast<size_t>(token_length), 0);
        base64_decodestate state;
        base64_init_decodestate(&state);
        std::vector<uint8_t> scratch(TOKEN_AREA + 4);
        int32_t got =
            base64_decode_block(text, static_cast<int32_t>(strlen(text)), scratch.data(), &state);
        FUZZ_CHECK(got <= token_length + 1);
        const size_t written = static_cast<size_t>(got) + (state.phase != 0 ? 1 : 0);
        memcpy(want.data(), scratch.data(), std::min(written, want.size()));
        FUZZ_CHECK(memcmp(token, want.data(), want.size()) == 0);

        int verdict = qmtoken_verify_token(token, static_cast<size_t>(token_length), &record);
        FUZZ_CHECK(verdict >= 0 && verdict <= 2);
        uint8_t signature[48];
        expected_signature(record, token + 48, static_cast<size_t>(token_length) - 48, signature);
        const bool genuine = memcmp(token, signature, 48) == 0;
        FUZZ_CHECK((verdict == 0) == genuine);
    }
    free(token);
    free(text);
    return 0;
}
