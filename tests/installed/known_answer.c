/* A program that uses the installed libqmtoken as a user would: it reads the
 * known answers (the one argument), checks the public key made from the
 * known IKM and the known request, verifies the known token and refuses it
 * altered, shortened or lengthened, one by one and in a batch, and refuses
 * the known forged pair in a batch. The batch runs first, in several threads
 * at once, so the library's first use happens concurrently. Exit status 0
 * when every check holds.
 *
 * The program defines a function of its own with the name of one inside the
 * library, as any host program may: the library's calls must not reach it. */
#define _POSIX_C_SOURCE 200809L
#include <qmtoken.h>
#include <qmtoken_batch.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define THREADS 8

static int failures = 0;

/* Would give every request another Token ID, were the library to call it. */
void bit_truncated_copy(const uint8_t *source, uint8_t *destination, size_t length, int bits);
void bit_truncated_copy(const uint8_t *source, uint8_t *destination, size_t length, int bits) {
    (void)source;
    (void)bits;
    memset(destination, 0xa5, length);
}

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
    while (!found && fgets(line, sizeof line, in) != NULL)
        found = line[0] != '#' && sscanf(line, "%63s %399s", key, text) == 2 &&
                strcmp(key, name) == 0 && strlen(text) < size;
    fclose(in);
    if (found)
        strcpy(value, text);
    return found;
}

static size_t from_hex(const char *text, uint8_t *out) {
    size_t n = 0;
    unsigned byte;
    while (text[2 * n] != '\0' && sscanf(text + 2 * n, "%2x", &byte) == 1)
        out[n++] = (uint8_t)byte;
    return n;
}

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
        bits = (bits << 6 | (unsigned long)(at - alphabet)) & 0xffffff;
        count += 6;
        if (count >= 8) {
            count -= 8;
            out[n++] = (uint8_t)(bits >> count);
        }
    }
    return n;
}

struct batch_job {
    const target_record *record;
    const uint8_t *tokens[2];
    pthread_barrier_t *start;
    int results[2];
};

/* One verifier per thread, as the batch header asks. */
static void *batch_check(void *argument) {
    struct batch_job *job = argument;
    qmtoken_verifier *verifier = malloc(qmtoken_verifier_sizeof());
    pthread_barrier_wait(job->start);
    if (verifier != NULL && qmtoken_verifier_init(verifier, job->record) == QMTOKEN_SUCCESS)
        qmtoken_verify_batch(verifier, job->tokens, 2, job->results);
    free(verifier);
    return NULL;
}

/* The known forged pair, alone and among the known token, in one batch:
 * each token gets what it gets alone. */
static void check_forged_pair(const target_record *record, const uint8_t *token,
                              const uint8_t forged[2][QMTOKEN_MAX_TOKEN_BYTES]) {
    const uint8_t *tokens[4];
    int results[4] = {-1, -1, -1, -1};
    qmtoken_verifier *verifier = malloc(qmtoken_verifier_sizeof());
    check(verifier != NULL, "verifier allocated");
    if (verifier == NULL)
        return;
    check(qmtoken_verifier_init(verifier, record) == QMTOKEN_SUCCESS, "verifier set up");
    check(qmtoken_verify_token(forged[0], 64, record) == QMTOKEN_INVALID &&
              qmtoken_verify_token(forged[1], 64, record) == QMTOKEN_INVALID,
          "each forged token refused alone");
    tokens[0] = forged[0];
    tokens[1] = forged[1];
    qmtoken_verify_batch(verifier, tokens, 2, results);
    check(results[0] == QMTOKEN_INVALID && results[1] == QMTOKEN_INVALID,
          "the forged pair refused in a batch");
    tokens[0] = token;
    tokens[1] = forged[0];
    tokens[2] = forged[1];
    tokens[3] = token;
    qmtoken_verify_batch(verifier, tokens, 4, results);
    check(results[0] == QMTOKEN_VALID && results[1] == QMTOKEN_INVALID &&
              results[2] == QMTOKEN_INVALID && results[3] == QMTOKEN_VALID,
          "the forged pair refused among valid tokens");
    free(verifier);
}

int main(int argc, char **argv) {
    char text[400];
    uint8_t ikm[QMTOKEN_IKM_BYTES], want_key[QMTOKEN_G2_BYTES];
    uint8_t token_id[QMTOKEN_ID_MAX_BYTES] = {0}, factor[QMTOKEN_SCALAR_BYTES];
    uint8_t request[QMTOKEN_G1_BYTES], want_request[QMTOKEN_G1_BYTES];
    uint8_t state[QMTOKEN_REQUEST_STATE_BYTES];
    uint8_t forged[2][QMTOKEN_MAX_TOKEN_BYTES];
    uint8_t token[QMTOKEN_MAX_TOKEN_BYTES], altered[QMTOKEN_MAX_TOKEN_BYTES];
    uint8_t longer[QMTOKEN_MAX_TOKEN_BYTES + 16];
    target_record record;
    struct batch_job jobs[THREADS];
    pthread_t threads[THREADS];
    pthread_barrier_t start;
    size_t token_length;
    int i;

    if (argc != 2 || !read_vector(argv[1], "ikm", text, sizeof text) ||
        from_hex(text, ikm) != sizeof ikm ||
        !read_vector(argv[1], "public_key", text, sizeof text) ||
        from_hex(text, want_key) != sizeof want_key ||
        !read_vector(argv[1], "token_id", text, sizeof text) || from_hex(text, token_id) != 16 ||
        !read_vector(argv[1], "blinding_factor", text, sizeof text) ||
        from_hex(text, factor) != sizeof factor ||
        !read_vector(argv[1], "token_request_code", text, sizeof text) ||
        from_base64(text, want_request) != sizeof want_request ||
        !read_vector(argv[1], "forged_token_0", text, sizeof text) ||
        from_base64(text, forged[0]) != 64 ||
        !read_vector(argv[1], "forged_token_1", text, sizeof text) ||
        from_base64(text, forged[1]) != 64 || !read_vector(argv[1], "token", text, sizeof text) ||
        from_base64(text, token) != 64) {
        fprintf(stderr, "usage: known_answer <known-answer file>; the file could not be read\n");
        return 2;
    }

    memset(&record, 0, sizeof record);
    record.has_secret_key = 1;
    record.id_bits = 128;
    record.hash_bits = 256;
    qmtoken_keygen(ikm, record.secret_key, record.public_key);
    check(memcmp(record.public_key, want_key, sizeof want_key) == 0, "known public key");
    token_length = (size_t)qmtoken_target_token_length(&record);
    check(token_length == 64, "token length 64 at 128 ID bits");
    memcpy(altered, token, sizeof altered);
    altered[55] ^= 0x10; /* a bit of the Token ID */

    pthread_barrier_init(&start, NULL, THREADS);
    for (i = 0; i < THREADS; ++i) {
        jobs[i].record = &record;
        jobs[i].tokens[0] = i % 2 ? altered : token;
        jobs[i].tokens[1] = i % 2 ? token : altered;
        jobs[i].start = &start;
        jobs[i].results[0] = jobs[i].results[1] = -1;
        if (pthread_create(&threads[i], NULL, batch_check, &jobs[i]) != 0) {
            fprintf(stderr, "FAIL no thread could be started\n");
            return 1;
        }
    }
    for (i = 0; i < THREADS; ++i)
        pthread_join(threads[i], NULL);
    pthread_barrier_destroy(&start);
    for (i = 0; i < THREADS; ++i)
        check(jobs[i].results[i % 2] == QMTOKEN_VALID &&
                  jobs[i].results[1 - i % 2] == QMTOKEN_INVALID,
              "batch verdicts in every thread");

    check(qmtoken_verify_token(token, token_length, &record) == QMTOKEN_VALID,
          "known token verifies");
    check(qmtoken_verify_token(altered, token_length, &record) == QMTOKEN_INVALID,
          "altered token refused");
    check(qmtoken_verify_token(token, token_length - 1, &record) == QMTOKEN_INVALID,
          "shortened token refused");
    memcpy(longer, token, token_length);
    memset(longer + token_length, 0, 16);
    check(qmtoken_verify_token(longer, token_length + 16, &record) == QMTOKEN_INVALID,
          "token with 16 more bytes refused");

    qmtoken_gen_request(request, state, &record, token_id, factor);
    check(memcmp(request, want_request, sizeof request) == 0, "known request");
    check_forged_pair(&record, token, (const uint8_t(*)[QMTOKEN_MAX_TOKEN_BYTES])forged);

    if (failures == 0)
        printf("ok: known token verified, altered token refused\n");
    return failures == 0 ? 0 : 1;
}
