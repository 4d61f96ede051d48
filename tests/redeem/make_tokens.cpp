// Valid tokens of a target for the redeem tests, made in-process through the
// whole blind exchange, one base64 text per line:
//   make_tokens TARGET_FILE COUNT SEED
// The Token IDs and Blinding Factors come from the seed, so a seed gives the
// same tokens every time.
#include "base64.h"
#include "qmtoken.h"

#include <cstdio>
#include <cstdlib>
#include <random>

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: make_tokens TARGET_FILE COUNT SEED\n");
        return 2;
    }
    target_record record;
    FILE *file = fopen(argv[1], "rb");
    if (file == nullptr || fread(&record, sizeof record, 1, file) != 1 ||
        record.has_secret_key != 1) {
        fprintf(stderr, "make_tokens: %s is no target with a secret key\n", argv[1]);
        return 1;
    }
    fclose(file);
    const long count = strtol(argv[2], nullptr, 10);
    std::mt19937_64 generator(strtoull(argv[3], nullptr, 10));
    const int token_length = qmtoken_target_token_length(&record);
    for (long n = 0; n < count; ++n) {
        uint8_t id[QMTOKEN_ID_MAX_BYTES], factor[QMTOKEN_SCALAR_BYTES];
        for (auto &b : id)
            b = static_cast<uint8_t>(generator());
        for (auto &b : factor)
            b = static_cast<uint8_t>(generator());
        factor[0] = 0x19; // well below the group order, never zero
        uint8_t request[QMTOKEN_G1_BYTES], blinded[QMTOKEN_G1_BYTES];
        uint8_t state[QMTOKEN_REQUEST_STATE_BYTES], token[QMTOKEN_MAX_TOKEN_BYTES];
        qmtoken_gen_request(request, state, &record, id, factor);
        if (qmtoken_sign_request(request, blinded, &record) != QMTOKEN_SUCCESS ||
            qmtoken_gen_token(state, blinded, token) != QMTOKEN_SUCCESS) {
            fprintf(stderr, "make_tokens: the exchange failed\n");
            return 1;
        }
        char text[128];
        base64_encode_oneshot(token, token_length, text);
        puts(text);
    }
    return fflush(stdout) == 0 ? 0 : 1;
}
