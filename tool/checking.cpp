// The checking commands: verify and inspect one token given on the command
// line, bverify a stream of tokens on standard input. The public key of the
// target is all they need.
#include "base64.h"
#include "commands.h"
#include "debugprint.h"
#include "scoped_wipe.h"
#include "store.h"
#include "streams.h"
#include "support.h"
#include "token_text.h"
#include "verdict.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

// Text length of the shortest token: 48 signature bytes and one ID byte.
static constexpr size_t SHORTEST_TOKEN_TEXT = 68;

using token_buffer = std::array<uint8_t, TOKEN_BUFFER_BYTES>;

static int check_token_arguments(int nargs, char **args) {
    if (nargs != 2) {
        fprintf(stderr, "Please provide a target [targ] and a token [token]. See help.\n");
        return 1;
    }
    if (strlen(args[1]) < SHORTEST_TOKEN_TEXT) {
        fprintf(stderr, "Token must be at least 49 bytes (68 base64 characters).\n");
        return 1;
    }
    return 0;
}

static qmtoken_result verify_decoded(const token_buffer *token, const target_record *record) {
    return qmtoken_verify_token(token->data(), qmtoken_target_token_length(record), record);
}

int decode_base64_token(const target_record *record, uint8_t *token, const char *text) {
    int32_t announced = 0;
    const token_text_result refusal = token_text_decode(record, token, text, &announced);
    print_token_text_refusal(refusal, announced, record);
    return refusal;
}

// What verify and inspect share: no such target (said here), the text was
// refused (the decoder said why), otherwise the status of the scheme's
// verdict on the decoded token.
static int check_token_text(const char *name, const char *token_text, target_record *record,
                            token_buffer *token) {
    if (get_target(name, record) == TARGET_UNKNOWN) {
        printf(QTU_INVALID_TARGET, name);
        return CHECK_NO_TARGET;
    }
    if (decode_base64_token(record, token->data(), token_text) != TOKEN_TEXT_DECODED)
        return CHECK_TEXT_REFUSED;
    return verdict_status(verify_decoded(token, record));
}

int verify_single(const char *name, const char *token_text) {
    target_record record;
    scoped_wipe wipe_record{&record, sizeof record};
    token_buffer token;
    int verdict = check_token_text(name, token_text, &record, &token);
    if (verdict == TOKEN_NOT_VERIFIED)
        printf("Not verified!\n");
    else if (verdict == TOKEN_VERIFIED)
        printf("Verified!\n");
    return verdict;
}

int inspect_token(const char *name, const char *token_text) {
    target_record record;
    scoped_wipe wipe_record{&record, sizeof record};
    token_buffer token;
    int verdict = check_token_text(name, token_text, &record, &token);
    if (verdict == TOKEN_NOT_VERIFIED)
        printf("Token is not valid for target!\n");
    if (verdict != TOKEN_VERIFIED)
        return verdict;
    const auto id_length =
        static_cast<int32_t>(qmtoken_target_token_length(&record) - QMTOKEN_G1_BYTES);
    const uint8_t *signature = token.data();
    const uint8_t *token_id = token.data() + QMTOKEN_G1_BYTES;
    printf("Token is valid for target %s.\n", name);
    printf("\n");
    print_bytes("Signature (hex): ", signature, QMTOKEN_G1_BYTES, ' ');
    printf("Signature (base64): ");
    print_base64(signature, QMTOKEN_G1_BYTES);
    printf("\n");
    print_bytes("Token ID (hex): ", token_id, id_length, ' ');
    printf("Token ID (base64): ");
    print_base64(token_id, id_length);
    return 0;
}

int verify_bulk(const char *name) {
    return verify_stream(name, stream_cpu_count());
}

// -1 no such target; 0 at the end of input, every line answered; 1 when
// standard input cannot be read or standard output cannot be written.
int verify_stream(const char *name, unsigned workers) {
    target_record record;
    scoped_wipe wipe_record{&record, sizeof record};
    if (get_target(name, &record) == TARGET_UNKNOWN) {
        fprintf(stderr, QTU_INVALID_TARGET, name);
        return CHECK_NO_TARGET;
    }
    // Only the public key is needed.
    explicit_bzero(record.secret_key, sizeof record.secret_key);
    const int text_length =
        base64_base64length(static_cast<int32_t>(qmtoken_target_token_length(&record)));
    if (printf("Target token length %i\n", text_length) < 0 || fflush(stdout) != 0) {
        fprintf(stderr, "%s", QTU_WRITE_FAILED);
        return 1;
    }
    return run_verify_stream(&record, STDIN_FILENO, workers);
}

int run_verify(const char *, int nargs, char **args) {
    if (check_token_arguments(nargs, args) != 0)
        return 1;
    return verify_single(args[0], args[1]);
}

int run_inspect(const char *, int nargs, char **args) {
    if (check_token_arguments(nargs, args) != 0)
        return 1;
    return inspect_token(args[0], args[1]);
}

int run_bverify(const char *, int nargs, char **args) {
    if (nargs != 1) {
        fprintf(stderr, "Please provide a target [targ]. See help.\n");
        return 1;
    }
    return verify_bulk(args[0]);
}
