/* The scheme's header used from C (-std=c11 -pedantic): key generation, the
 * whole exchange and both verifiers against the known answers, whose file is
 * the one argument. Exit status 0 when every check holds. */
#include "qmtoken.h"
#include "qmtoken_batch.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Takes one token through key generation, request, signing, unblinding and both verifiers,
   comparing the public key and the token with values read from the file. Unreadable input ends the
   run at once with status 2. A failed check only adds to this counter and the run goes on, so one
   run can report several failures before it ends with status 1. */
static int failures = 0;

static void check(int condition, const char *what) {
    if (!condition) {
        fprintf(stderr, "FAIL %s\n", what);
        ++failures;
    }
}

/* The value of the known answer called name, as text. */
static int read_vector(const char *file, const char *name, char *value, size_t size) {
    FILE *in = fopen(file, "r");
    char line[512], key[64], text[400];
    int found = 0;
    if (in == NULL)
        return 0;
    /* The widths 63 and 399 leave room for the terminating zero in key and text. The first line
       whose name matches and whose value fits in size ends the search, which is what makes the
       strcpy below fit. */
    while (!found && fgets(line, sizeof line, in) != NULL)
        found = line[0] != '#' && sscanf(line, "%63s %399s", key, text) == 2 &&
                strcmp(key, name) == 0 && strlen(text) < size;
    fclose(in);
    if (found)
        strcpy(value, text);
    return found;
}

/* Two digits make a byte: "0aff" gives 0x0a, 0xff and the count 2. Decoding ends at the first pair
   that is not hexadecimal, so main compares the count with the length it expects. */
static size_t from_hex(const char *text, uint8_t *out) {
    size_t n = 0;
    unsigned byte;
    while (text[2 * n] != '\0' && sscanf(text + 2 * n, "%2x", &byte) == 1)
        out[n++] = (uint8_t)byte;
    return n;
}

/* Collects six bits per character and gives out a byte once eight are held. For "TW", T is 19 and
   W is 22: bits becomes 19 * 64 + 22 = 1238 with count 12, then 1238 >> 4 = 77 is written and four
   bits are left over. */
static size_t from_base64(const char *text, uint8_t *out) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    unsigned long bits = 0;
    int count = 0;
    size_t n = 0;
    for (; *text != '\0' && *text != '='; ++text) {
        const char *at = strchr(alphabet, *text);
        if (at == NULL)
            break;
        /* At most 12 bits are still needed here, so the mask only drops bits already written out. */
        bits = (bits << 6 | (unsigned long)(at - alphabet)) & 0xffffff;
        count += 6;
        if (count >= 8) {
            count -= 8;
            out[n++] = (uint8_t)(bits >> count);
        }
    }
    return n;
}

int main(int argc, char **argv) {
    char text[400];
    uint8_t ikm[QMTOKEN_IKM_BYTES], want_key[QMTOKEN_G2_BYTES], want_token[QMTOKEN_MAX_TOKEN_BYTES];
    uint8_t token_id[QMTOKEN_ID_MAX_BYTES] = {0}, factor[QMTOKEN_SCALAR_BYTES];
    uint8_t request[QMTOKEN_G1_BYTES], state[QMTOKEN_REQUEST_STATE_BYTES];
    uint8_t blinded[QMTOKEN_G1_BYTES], token[QMTOKEN_MAX_TOKEN_BYTES];
    target_record record;
    qmtoken_verifier *verifier;
    const uint8_t *tokens[2];
    int results[2] = {-1, -1};
    size_t token_length;

    /* The order matters: text is reused, and each value is decoded before the next read overwrites
       it. */
    if (argc != 2 || !read_vector(argv[1], "ikm", text, sizeof text) ||
        from_hex(text, ikm) != sizeof ikm ||
        !read_vector(argv[1], "public_key", text, sizeof text) ||
        from_hex(text, want_key) != sizeof want_key ||
        !read_vector(argv[1], "token_id", text, sizeof text) || from_hex(text, token_id) != 16 ||
        !read_vector(argv[1], "blinding_factor", text, sizeof text) ||
        from_hex(text, factor) != sizeof factor ||
        !read_vector(argv[1], "token", text, sizeof text) || from_base64(text, want_token) != 64) {
        fprintf(stderr, "usage: c_interface <known-answer file>; the file could not be read\n");
        return 2;
    }

    memset(&record, 0, sizeof record);
    record.has_secret_key = 1;
    /* 128 bits are the 16 bytes of token_id demanded above. */
    record.id_bits = 128;
    record.hash_bits = 256;
    qmtoken_keygen(ikm, record.secret_key, record.public_key);
    check(memcmp(record.public_key, want_key, sizeof want_key) == 0, "known public key");

    /* A fixed identifier and blinding factor, in place of fresh ones, let the finished token be
       compared byte for byte with the known one. state carries what unblinding needs. */
    qmtoken_gen_request(request, state, &record, token_id, factor);
    check(qmtoken_sign_request(request, blinded, &record) == QMTOKEN_SUCCESS, "signing");
    check(qmtoken_gen_token(state, blinded, token) == QMTOKEN_SUCCESS, "unblinding");
    token_length = (size_t)qmtoken_target_token_length(&record);
    check(token_length == 64, "token length");
    check(memcmp(token, want_token, token_length) == 0, "known token");
    check(qmtoken_verify_token(want_token, token_length, &record) == QMTOKEN_VALID,
          "known token verifies");
    /* One flipped bit is enough for refusal. want_token stays altered from here on, so the
       comparison with it comes earlier, and the batch below uses it as its bad token. */
    want_token[50] ^= 1;
    check(qmtoken_verify_token(want_token, token_length, &record) == QMTOKEN_INVALID,
          "altered token refused");

    verifier = malloc(qmtoken_verifier_sizeof());
    check(verifier != NULL, "verifier allocated");
    if (verifier != NULL) {
        check(qmtoken_verifier_init(verifier, &record) == QMTOKEN_SUCCESS, "verifier set up");
        tokens[0] = token;
        tokens[1] = want_token;
        qmtoken_verify_batch(verifier, tokens, 2, results);
        /* Verdicts go by position: the bad token must not spoil the good one beside it. */
        check(results[0] == QMTOKEN_VALID && results[1] == QMTOKEN_INVALID, "batch verdicts");
        free(verifier);
    }
    if (failures == 0)
        printf("ok: the C interface reproduces the known answers\n");
    return failures == 0 ? 0 : 1;
}
