/* A caller of every function of the public headers that passes each buffer
 * at the smallest size the headers and libqmtoken(3) allow, every result
 * looked at. It is only compiled, as C11 and as C++20, with -O2 -Wall
 * -Wextra -Werror: a declaration whose array bound is more than the
 * function reads or writes makes GCC warn here (-Wstringop-overread,
 * -Wstringop-overflow), and so breaks a -Werror build of such a caller. */
#include <qmtoken.h>
#include <qmtoken_batch.h>
#include <qmtoken_spent.h>

#include <stdlib.h>
#include <string.h>

/* 48 + ceil(ID bits / 8) bytes for a record of 8 ID bits: the shortest token. */
#define SHORTEST_TOKEN_BYTES (QMTOKEN_G1_BYTES + 1)
/* The Token ID of 128 ID bits, as the manual's example holds it. */
#define ID_128_BYTES 16

int checked_results(const qmtoken_target_record *record_8_bits,
                    const qmtoken_target_record *record_128_bits);

int checked_results(const qmtoken_target_record *record_8_bits,
                    const qmtoken_target_record *record_128_bits) {
    int failed = 0;
    qmtoken_target_record copy = *record_8_bits;
    uint8_t ikm[QMTOKEN_IKM_BYTES] = {0}, secret_key[QMTOKEN_SCALAR_BYTES];
    uint8_t public_key[QMTOKEN_G2_BYTES];
    uint8_t request[QMTOKEN_G1_BYTES], request_state[QMTOKEN_REQUEST_STATE_BYTES];
    uint8_t id_1[1] = {0x5a}, id_16[ID_128_BYTES] = {0};
    uint8_t factor[QMTOKEN_SCALAR_BYTES] = {0};
    uint8_t blinded[QMTOKEN_G1_BYTES], token[QMTOKEN_MAX_TOKEN_BYTES];
    uint8_t shortest[SHORTEST_TOKEN_BYTES] = {0};
    uint8_t random_byte[1];
    const uint8_t requests[1][QMTOKEN_G1_BYTES] = {{0}};
    uint8_t signatures[1][QMTOKEN_G1_BYTES];
    qmtoken_result results[1];
    uint8_t spent[QMTOKEN_SPENT_KEY_MAX_BYTES];
    const uint8_t *tokens[1];
    qmtoken_signing_key key;
    qmtoken_signer *signer;
    qmtoken_verifier *verifier;
    size_t sizes;

    sizes = qmtoken_g1_bytes() + qmtoken_g2_bytes() + qmtoken_scalar_bytes() + qmtoken_ikm_bytes() +
            qmtoken_id_max_bytes() + qmtoken_max_token_bytes() + qmtoken_request_state_bytes() +
            qmtoken_target_record_bytes() + qmtoken_signing_key_bytes() +
            qmtoken_spent_key_max_bytes();
    failed |= sizes == 0;
    failed |= strlen(qmtoken_version()) == 0;
    failed |= strlen(qmtoken_result_string(QMTOKEN_BAD_SECRET_KEY)) == 0;

    qmtoken_target_set_bits(&copy, 8, 256);
    failed |= qmtoken_target_id_bits(&copy) != 8 || qmtoken_target_hash_bits(&copy) != 256;
    failed |= qmtoken_target_token_length(&copy) != SHORTEST_TOKEN_BYTES;
    failed |= !qmtoken_id_bits_usable(8);

    qmtoken_keygen(ikm, secret_key, public_key);
    failed |= qmtoken_get_pk_from_sk(secret_key, public_key) != QMTOKEN_SUCCESS;

    qmtoken_gen_request(request, request_state, record_8_bits, id_1, factor);
    qmtoken_gen_request(request, request_state, record_128_bits, id_16, factor);
    failed |= qmtoken_gen_request_checked(request, request_state, record_8_bits, id_1, factor) !=
              QMTOKEN_SUCCESS;
    failed |= qmtoken_gen_request_checked(request, request_state, record_128_bits, id_16, factor) !=
              QMTOKEN_SUCCESS;
    failed |= qmtoken_sign_request(request, blinded, record_8_bits) != QMTOKEN_SUCCESS;
    failed |= qmtoken_gen_token(request_state, blinded, token) != QMTOKEN_SUCCESS;
    failed |= qmtoken_verify_token(shortest, sizeof shortest, record_8_bits) != QMTOKEN_SUCCESS;

    failed |= qmtoken_draw_random(random_byte, sizeof random_byte, 0) != QMTOKEN_SUCCESS;
    failed |= qmtoken_draw_blinding_factor(factor) != QMTOKEN_SUCCESS;

    failed |= qmtoken_signing_key_init(&key, record_8_bits) != QMTOKEN_SUCCESS;
    failed |= qmtoken_sign_request_with_key(request, blinded, &key) != QMTOKEN_SUCCESS;
    qmtoken_sign_requests_with_key(requests, 1, signatures, results, &key);
    failed |= results[0] != QMTOKEN_SUCCESS;
    signer = qmtoken_signer_new(&key);
    qmtoken_signing_key_wipe(&key);
    if (signer != NULL) {
        qmtoken_sign_requests_with_signer(signer, requests, 1, signatures, results);
        failed |= results[0] != QMTOKEN_SUCCESS;
    }
    qmtoken_signer_free(signer);

    verifier = (qmtoken_verifier *)malloc(qmtoken_verifier_sizeof());
    if (verifier != NULL && qmtoken_verifier_init(verifier, record_8_bits) == QMTOKEN_SUCCESS) {
        tokens[0] = shortest;
        qmtoken_verify_batch(verifier, tokens, 1, results);
        failed |= results[0] != QMTOKEN_SUCCESS;
    }
    free(verifier);

    failed |= qmtoken_spent_key_length(record_8_bits) != QMTOKEN_SPENT_KEY_ID_OFFSET + 1;
    failed |= qmtoken_spent_key(shortest, sizeof shortest, record_8_bits, spent) != QMTOKEN_SUCCESS;
    return failed | request[0] | token[0] | signatures[0][0] | spent[0];
}
