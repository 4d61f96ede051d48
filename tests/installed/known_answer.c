/* The known-answer program, one source built three ways: against the build
 * tree's scheme (the ctest c_interface, -std=c11 -pedantic), against the
 * installed shared and static libraries (find_package and pkg-config), and
 * next to a blst of the program's own (KNOWN_ANSWER_OWN_BLST, linked with
 * every member of that blst, so that any blst symbol the library let out
 * would be defined twice or bind one library's calls to the other's code).
 *
 * It reads the known answers (the one argument) and checks: the version, the
 * file image of the two counts, the key pair made from the known IKM, the
 * whole exchange (request, blinded signature, token), the known token
 * verified and refused altered, shortened or lengthened, one by one and in
 * a batch, and the known forged pair refused in a batch. The batch runs
 * first, in several threads at once, so the library's first use happens
 * concurrently. Exit status 0 when every check holds.
 *
 * The program defines a function of its own with the name of one inside the
 * library, as any host program may: the library's calls must not reach it. */
#define _POSIX_C_SOURCE 200809L
#include <qmtoken.h>
#include <qmtoken_batch.h>
#ifdef KNOWN_ANSWER_OWN_BLST
#include <blst.h>
#endif

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define THREADS 8

#if defined(KNOWN_ANSWER_OWN_BLST)
#define ALL_HELD "ok: a program's own blst and libqmtoken side by side\n"
#elif defined(KNOWN_ANSWER_BUILD_TREE)
#define ALL_HELD "ok: the C interface reproduces the known answers\n"
#else
#define ALL_HELD "ok: known token verified, altered token refused\n"
#endif

static int failures = 0;

static void check(int condition, const char *what) {
    if (!condition) {
        fprintf(stderr, "FAIL %s\n", what);
        ++failures;
    }
}

/* Would give every request another Token ID, were the library to call it. */
void bit_truncated_copy(const uint8_t *source, uint8_t *destination, size_t length, int bits);
void bit_truncated_copy(const uint8_t *source, uint8_t *destination, size_t length, int bits) {
    (void)source;
    (void)bits;
    memset(destination, 0xa5, length);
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

/* The known answer called name: exactly length bytes, from hex or base64. */
static int hex_vector(const char *file, const char *name, uint8_t *out, size_t length) {
    char text[400];
    return read_vector(file, name, text, sizeof text) && from_hex(text, out) == length;
}

static int base64_vector(const char *file, const char *name, uint8_t *out, size_t length) {
    char text[400];
    return read_vector(file, name, text, sizeof text) && from_base64(text, out) == length;
}

struct known {
    uint8_t ikm[QMTOKEN_IKM_BYTES], secret_key[QMTOKEN_SCALAR_BYTES];
    uint8_t public_key[QMTOKEN_G2_BYTES];
    uint8_t token_id[QMTOKEN_ID_MAX_BYTES], factor[QMTOKEN_SCALAR_BYTES];
    uint8_t request[QMTOKEN_G1_BYTES], blinded[QMTOKEN_G1_BYTES];
    uint8_t token[QMTOKEN_MAX_TOKEN_BYTES];
    uint8_t forged[2][QMTOKEN_MAX_TOKEN_BYTES];
};

static int read_known(const char *file, struct known *k) {
    memset(k, 0, sizeof *k);
    return hex_vector(file, "ikm", k->ikm, sizeof k->ikm) &&
           hex_vector(file, "secret_key", k->secret_key, sizeof k->secret_key) &&
           hex_vector(file, "public_key", k->public_key, sizeof k->public_key) &&
           hex_vector(file, "token_id", k->token_id, 16) &&
           hex_vector(file, "blinding_factor", k->factor, sizeof k->factor) &&
           base64_vector(file, "token_request_code", k->request, sizeof k->request) &&
           base64_vector(file, "blinded_signature", k->blinded, sizeof k->blinded) &&
           base64_vector(file, "token", k->token, 64) &&
           base64_vector(file, "forged_token_0", k->forged[0], 64) &&
           base64_vector(file, "forged_token_1", k->forged[1], 64);
}

struct batch_job {
    const target_record *record;
    const uint8_t *tokens[2];
    pthread_barrier_t *start;
    qmtoken_result results[2];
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

/* The known token and the altered one in batches of several threads at once. */
static void check_batches_in_threads(const target_record *record, const uint8_t *token,
                                     const uint8_t *altered) {
    struct batch_job jobs[THREADS];
    pthread_t threads[THREADS];
    pthread_barrier_t start;
    int i, started = 0;
    pthread_barrier_init(&start, NULL, THREADS);
    for (i = 0; i < THREADS; ++i) {
        jobs[i].record = record;
        jobs[i].tokens[0] = i % 2 ? altered : token;
        jobs[i].tokens[1] = i % 2 ? token : altered;
        jobs[i].start = &start;
        jobs[i].results[0] = jobs[i].results[1] =
            QMTOKEN_UNUSABLE_TARGET; /* never a batch result */
        if (pthread_create(&threads[i], NULL, batch_check, &jobs[i]) != 0) {
            fprintf(stderr, "FAIL no thread could be started\n");
            exit(1); /* the others wait at the barrier for good */
        }
        ++started;
    }
    for (i = 0; i < started; ++i)
        pthread_join(threads[i], NULL);
    pthread_barrier_destroy(&start);
    for (i = 0; i < THREADS; ++i)
        check(jobs[i].results[i % 2] == QMTOKEN_SUCCESS &&
                  jobs[i].results[1 - i % 2] == QMTOKEN_INVALID,
              "batch verdicts in every thread");
}

/* The known forged pair, alone and among the known token, in one batch:
 * each token gets what it gets alone. */
static void check_forged_pair(const target_record *record, const uint8_t *token,
                              const uint8_t *forged_0, const uint8_t *forged_1) {
    const uint8_t *tokens[4];
    qmtoken_result results[4];
    qmtoken_verifier *verifier = malloc(qmtoken_verifier_sizeof());
    check(verifier != NULL, "verifier allocated");
    if (verifier == NULL)
        return;
    check(qmtoken_verifier_init(verifier, record) == QMTOKEN_SUCCESS, "verifier set up");
    check(qmtoken_verify_token(forged_0, 64, record) == QMTOKEN_INVALID &&
              qmtoken_verify_token(forged_1, 64, record) == QMTOKEN_INVALID,
          "each forged token refused alone");
    tokens[0] = forged_0;
    tokens[1] = forged_1;
    qmtoken_verify_batch(verifier, tokens, 2, results);
    check(results[0] == QMTOKEN_INVALID && results[1] == QMTOKEN_INVALID,
          "the forged pair refused in a batch");
    tokens[0] = token;
    tokens[1] = forged_0;
    tokens[2] = forged_1;
    tokens[3] = token;
    qmtoken_verify_batch(verifier, tokens, 4, results);
    check(results[0] == QMTOKEN_SUCCESS && results[1] == QMTOKEN_INVALID &&
              results[2] == QMTOKEN_INVALID && results[3] == QMTOKEN_SUCCESS,
          "the forged pair refused among valid tokens");
    free(verifier);
}

#ifdef KNOWN_ANSWER_OWN_BLST
/* The program's own blst makes the known public key from the known secret. */
static void check_own_blst(const struct known *k) {
    uint8_t key[QMTOKEN_G2_BYTES];
    blst_scalar scalar;
    blst_p2 point;
    blst_scalar_from_bendian(&scalar, k->secret_key);
    blst_sk_to_pk_in_g2(&point, &scalar);
    blst_p2_compress(key, &point);
    check(memcmp(key, k->public_key, sizeof key) == 0,
          "the program's own blst gives the known public key");
}
#endif

int main(int argc, char **argv) {
    struct known k;
    target_record record;
    uint8_t request[QMTOKEN_G1_BYTES], state[QMTOKEN_REQUEST_STATE_BYTES];
    uint8_t blinded[QMTOKEN_G1_BYTES], untouched[QMTOKEN_G1_BYTES];
    uint8_t token[QMTOKEN_MAX_TOKEN_BYTES], altered[QMTOKEN_MAX_TOKEN_BYTES];
    uint8_t longer[QMTOKEN_MAX_TOKEN_BYTES + 16];
    const uint8_t zeros[QMTOKEN_MAX_TOKEN_BYTES] = {0};
    size_t token_length;

    if (argc != 2 || !read_known(argv[1], &k)) {
        fprintf(stderr, "usage: known_answer <known-answer file>; the file could not be read\n");
        return 2;
    }
    check(strcmp(qmtoken_version(), QMTOKEN_VERSION) == 0,
          "the library's version is the headers' version");

    memset(&record, 0, sizeof record);
    record.has_secret_key = 1;
    qmtoken_target_set_bits(&record, 128, 256);
    check(record.id_bits_le[0] == 0x80 && record.id_bits_le[1] == 0x00 &&
              record.hash_bits_le[0] == 0x00 && record.hash_bits_le[1] == 0x01 &&
              qmtoken_target_id_bits(&record) == 128 && qmtoken_target_hash_bits(&record) == 256,
          "the counts are stored low byte first");
    qmtoken_keygen(k.ikm, record.secret_key, record.public_key);
    check(memcmp(record.secret_key, k.secret_key, sizeof k.secret_key) == 0, "known secret key");
    check(memcmp(record.public_key, k.public_key, sizeof k.public_key) == 0, "known public key");
#ifdef KNOWN_ANSWER_OWN_BLST
    check_own_blst(&k);
#endif
    token_length = (size_t)qmtoken_target_token_length(&record);
    check(token_length == 64, "token length 64 at 128 ID bits");
    memcpy(altered, k.token, sizeof altered);
    altered[55] ^= 0x10; /* a bit of the Token ID */

    check_batches_in_threads(&record, k.token, altered);

    qmtoken_gen_request(request, state, &record, k.token_id, k.factor);
    check(memcmp(request, k.request, sizeof request) == 0, "known request");
    check(qmtoken_sign_request(request, blinded, &record) == QMTOKEN_SUCCESS &&
              memcmp(blinded, k.blinded, sizeof blinded) == 0,
          "known blinded signature");
    check(qmtoken_gen_token(state, blinded, token) == QMTOKEN_SUCCESS &&
              memcmp(token, k.token, token_length) == 0 &&
              memcmp(token + token_length, zeros, sizeof token - token_length) == 0,
          "known token, then zeros");
    memset(untouched, 0x5a, sizeof untouched);
    memcpy(blinded, untouched, sizeof blinded);
    request[0] &= 0x7f; /* no encoding of a point */
    check(qmtoken_sign_request(request, blinded, &record) == QMTOKEN_INVALID &&
              memcmp(blinded, untouched, sizeof blinded) == 0,
          "a request that is no point refused, output untouched");

    check(qmtoken_verify_token(k.token, token_length, &record) == QMTOKEN_SUCCESS,
          "known token verifies");
    check(qmtoken_verify_token(altered, token_length, &record) == QMTOKEN_INVALID,
          "altered token refused");
    check(qmtoken_verify_token(k.token, token_length - 1, &record) == QMTOKEN_INVALID,
          "shortened token refused");
    memcpy(longer, k.token, token_length);
    memset(longer + token_length, 0, 16);
    check(qmtoken_verify_token(longer, token_length + 16, &record) == QMTOKEN_INVALID,
          "token with 16 more bytes refused");
    check_forged_pair(&record, k.token, k.forged[0], k.forged[1]);

    if (failures == 0)
        printf(ALL_HELD);
    return failures == 0 ? 0 : 1;
}
