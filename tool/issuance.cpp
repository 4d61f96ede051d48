// Issuance: "ireq" makes a blinded request and unblinds the issuer's answer,
// "sign" and "bsign" answer requests with the target's secret key. All curve
// work is the token scheme's; this moves bytes between text and the scheme.
#include "base64.h"
#include "commands.h"
#include "debugprint.h"
#include "input.h"
#include "scoped_wipe.h"
#include "secret_pages.h"
#include "store.h"
#include "streams.h"
#include "support.h"
#include "verdict.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/random.h>
#include <unistd.h>

// Characters of a Token Request Code or blinded signature, and the line
// buffer that holds them with their newline and terminator.
static constexpr int POINT_TEXT_LENGTH = 64;
static constexpr int POINT_LINE_SIZE = POINT_TEXT_LENGTH + 2;
static constexpr int MAX_ID_DIGITS = 64;

// What ireq is given or draws, until the request is made.
struct request_secrets {
    uint8_t token_id[QMTOKEN_ID_MAX_BYTES];
    uint8_t blinding_factor[QMTOKEN_SCALAR_BYTES];
};

static constexpr const char *NO_SECRET_KEY =
    "Target or private key unavailable. Are you sure you have a private key for this target?\n";

int run_ireq(const char *program, int nargs, char **args) {
    if (nargs == 0) {
        fprintf(stderr, "A target name must be provided, e.g. %s req [targ]\n", program);
        return 1;
    }
    if (nargs > 3) {
        printf("Too many arguments. Exiting.\n");
        return 1;
    }
    // Bytes that a short [id] leaves uncovered stay zero.
    secret_pages pages;
    auto *secrets = secret_pages_take<request_secrets>(&pages);
    if (secrets == nullptr) {
        fprintf(stderr, "%s", QTU_OUT_OF_MEMORY);
        return 1;
    }
    uint8_t *token_id = secrets->token_id;
    uint8_t *blinding_factor = secrets->blinding_factor;

    if (nargs == 1) {
        if (qmtoken_draw_random(token_id, QMTOKEN_ID_MAX_BYTES, GRND_NONBLOCK) != QMTOKEN_SUCCESS ||
            qmtoken_draw_blinding_factor(blinding_factor) != QMTOKEN_SUCCESS) {
            fprintf(stderr, "%s", QTU_RANDOMNESS_FAILED);
            return 1;
        }
    } else {
        int len = static_cast<int>(strlen(args[1]));
        if (len > MAX_ID_DIGITS) {
            fprintf(
                stderr,
                "If providing a Token ID, it must be %i bits (%i hexadecimal digits) or less \n",
                QMTOKEN_MAX_ID_BITS, MAX_ID_DIGITS);
            return 1;
        }
        lendian_from_hex_string(token_id, args[1], (len + 1) / 2);
        if (nargs == 2) {
            if (qmtoken_draw_blinding_factor(blinding_factor) != QMTOKEN_SUCCESS) {
                fprintf(stderr, "%s", QTU_RANDOMNESS_FAILED);
                return 1;
            }
        } else {
            if (strlen(args[2]) != 2 * QMTOKEN_SCALAR_BYTES) {
                fprintf(stderr, "If providing a blinding factor, it must be 32 bytes (64 "
                                "hexadecimal digits)\n");
                return 1;
            }
            // Used as given: the scheme reduces it modulo r.
            lendian_from_hex_string(blinding_factor, args[2], QMTOKEN_SCALAR_BYTES);
        }
    }
    return interactive_request(args[0], token_id, blinding_factor);
}

int interactive_request(const char *name, const uint8_t token_id[32],
                        const uint8_t blinding_factor[32]) {
    target_record record;
    scoped_wipe wipe_record{&record, sizeof record};
    if (get_target(name, &record) == TARGET_UNKNOWN) {
        printf(QTU_INVALID_TARGET, name);
        return 1;
    }
    // Only the public key is needed, while the process waits for as long as
    // it takes.
    explicit_bzero(record.secret_key, sizeof record.secret_key);
    secret_stack_scrub();
    uint8_t request[QMTOKEN_G1_BYTES];
    secret_pages state_pages;
    auto *request_state = secret_pages_take<uint8_t>(&state_pages, QMTOKEN_REQUEST_STATE_BYTES);
    if (request_state == nullptr) {
        fprintf(stderr, "%s", QTU_OUT_OF_MEMORY);
        return 1;
    }
    qmtoken_gen_request(request, request_state, &record, token_id, blinding_factor);

    char request_text[POINT_TEXT_LENGTH + 1];
    base64_encode_oneshot(request, QMTOKEN_G1_BYTES, request_text);
    printf("A Token Request Code has been generated. Provide this code to the signer. Once you "
           "have received a signature, enter it below to generate your token.\n");
    printf("Token Request Code: %s\n", request_text);
    printf("Enter your signature: ");
    // The peer at the other end of a pipe needs the code before it can answer;
    // a code that could not be shown will never be answered, so do not wait.
    if (fflush(stdout) != 0) {
        fprintf(stderr, "%s", QTU_WRITE_FAILED);
        return 1;
    }

    char line[POINT_LINE_SIZE];
    if (get_fixed_length(line, POINT_LINE_SIZE) != 0) {
        printf("Invalid signature length\n");
        return 1;
    }
    // Skipped characters leave bytes undecoded; zero them rather than leave
    // stack contents for the point check to see.
    uint8_t blinded_signature[QMTOKEN_G1_BYTES] = {};
    base64_decode_oneshot(line, POINT_TEXT_LENGTH, blinded_signature);

    uint8_t token[QMTOKEN_MAX_TOKEN_BYTES];
    if (qmtoken_gen_token(request_state, blinded_signature, token) != QMTOKEN_SUCCESS) {
        printf("Failed to generate token.\n");
        return 1;
    }
    printf("\nToken: ");
    const size_t token_length = qmtoken_target_token_length(&record);
    print_base64(token, static_cast<int32_t>(token_length));

    const qmtoken_result verdict = qmtoken_verify_token(token, token_length, &record);
    switch (verdict) {
    case QMTOKEN_SUCCESS:
        printf("Verified!\n");
        break;
    case QMTOKEN_NOT_IN_G1:
        printf("Invalid signature (not in G1 group - either something has gone very wrong or the "
               "signer is attempting to do something malicious)\n");
        break;
    default:
        printf("Signature does not match Token ID for target. Did the signer sign for the wrong "
               "target or sign the wrong request?\n");
        break;
    }
    return verdict_status(verdict);
}

int run_sign(const char *, int nargs, char **args) {
    if (nargs != 2) {
        fprintf(stderr,
                "Please provide a target [targ] and a Token Request Code [req]. See help.\n");
        return 1;
    }
    if (strlen(args[1]) != POINT_TEXT_LENGTH) {
        fprintf(stderr, "Token request code must be 48 bytes (64 base64 characters).\n");
        return 1;
    }
    return sign_single(args[0], args[1]);
}

int sign_single(const char *name, const char *request_text) {
    uint8_t request[QMTOKEN_G1_BYTES] = {}; // skipped characters leave bytes undecoded
    base64_decode_oneshot(request_text, POINT_TEXT_LENGTH, request);

    target_record record;
    scoped_wipe wipe_record{&record, sizeof record};
    if (get_target(name, &record) != TARGET_WITH_SECRET_KEY) {
        printf("%s", NO_SECRET_KEY);
        return 1;
    }
    uint8_t blinded_signature[QMTOKEN_G1_BYTES];
    if (qmtoken_sign_request(request, blinded_signature, &record) != QMTOKEN_SUCCESS) {
        printf("%s", QTU_SIGNING_FAILED);
        return 1;
    }
    print_base64(blinded_signature, QMTOKEN_G1_BYTES);
    return 0;
}

int run_bsign(const char *, int nargs, char **args) {
    if (nargs != 1) {
        fprintf(stderr, "Please provide a target [targ]. See help.\n");
        return 1;
    }
    return sign_bulk(args[0]);
}

int sign_bulk(const char *name) {
    return sign_stream(name, stream_cpu_count());
}

// Frees the signers that were made; the rest of the array is null.
static void free_signers(qmtoken_signer **signers, unsigned count) {
    for (unsigned w = 0; w < count; ++w)
        qmtoken_signer_free(signers[w]);
    free(signers);
}

int sign_stream(const char *name, unsigned workers) {
    workers = workers > 1 ? workers : 1;
    // The record and its decoded key until each worker has a signer of its
    // own, which holds the one copy of the secret that the worker signs with.
    secret_pages record_pages, key_pages;
    auto *record = secret_pages_take<target_record>(&record_pages);
    auto *key = secret_pages_take<qmtoken_signing_key>(&key_pages);
    auto **signers = static_cast<qmtoken_signer **>(calloc(workers, sizeof(qmtoken_signer *)));
    if (record == nullptr || key == nullptr || signers == nullptr) {
        free(signers);
        fprintf(stderr, "%s", QTU_OUT_OF_MEMORY);
        return 1;
    }
    if (get_target(name, record) != TARGET_WITH_SECRET_KEY) {
        free(signers);
        printf("%s", NO_SECRET_KEY);
        return 1;
    }
    // get_target has refused a key outside 1..r-1 already; were one to
    // come through, it signs nothing, as a target without a key.
    if (qmtoken_signing_key_init(key, record) != QMTOKEN_SUCCESS) {
        free(signers);
        printf("%s", NO_SECRET_KEY);
        return 1;
    }
    bool made = true;
    for (unsigned w = 0; w < workers && made; ++w) {
        signers[w] = qmtoken_signer_new(key);
        made = signers[w] != nullptr;
    }
    // The stream needs nothing else of the record or the key.
    secret_pages_release(&key_pages);
    secret_pages_release(&record_pages);
    secret_stack_scrub();
    if (!made) {
        free_signers(signers, workers);
        fprintf(stderr, "%s", QTU_OUT_OF_MEMORY);
        return 1;
    }
    // Standard output carries signatures only; everything else goes to stderr.
    fprintf(stderr, "Bulk signing started. Enter token requests\n");
    const int status = run_sign_stream(signers, STDIN_FILENO, workers);
    free_signers(signers, workers);
    return status;
}
