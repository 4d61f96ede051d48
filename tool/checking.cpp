// The checking commands: verify and inspect one token given on the command
// line, bverify a stream of tokens on standard input. The public key of the
// target is all they need.
#include "base64.h"
#include "debugprint.h"
#include "qtu.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <span>

// Text length of the shortest token: 48 signature bytes and one ID byte.
static constexpr size_t SHORTEST_TOKEN_TEXT = 68;
// The longest token and the byte the decoder stores past a text ending in "=".
static constexpr size_t TOKEN_BUFFER_BYTES = QMTOKEN_MAX_TOKEN_BYTES + 1;
// The longest token text (108), its newline and the terminating zero.
static constexpr size_t LINE_BUFFER_BYTES = 110;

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

static int verify_decoded(const token_buffer &token, const target_record &record) {
    const auto length = static_cast<size_t>(qmtoken_target_token_length(record));
    return qmtoken_verify_token(std::span(token).first(length), record);
}

// One read of the stream and its result: 0 verified, 1 not verified, 2 the
// line has not exactly text_length characters, 3 or 4 refused by the decoder
// (which has told why).
static int classify_line(const target_record &record, int text_length, std::span<char> line,
                         token_buffer &token) {
    if (get_fixed_length(line.data(), text_length + 2) != 0)
        return 2;
    int decoded = decode_base64_token(&record, token.data(), line.data());
    if (decoded != 0)
        return decoded;
    return verify_decoded(token, record) == 0 ? 0 : 1;
}

// A peer waits for each digit, so none may stay in the buffer.
static int write_result(int result) {
    if (printf("%i", result) < 0 || fflush(stdout) != 0) {
        fprintf(stderr, "%s", QTU_WRITE_FAILED);
        return 1;
    }
    return 0;
}

int decode_base64_token(const target_record *record, uint8_t *token, const char *text) {
    const int token_length = qmtoken_target_token_length(*record);
    const int32_t announced = base64_binlength(text);
    if (announced == -1) {
        fprintf(stderr, "Invalid base64 provided\n");
        return 3;
    }
    if (announced != token_length) {
        fprintf(stderr,
                "Provided token (%i bytes) of incorrect length for specified target (%i "
                "bytes).\n",
                announced, token_length);
        return 4;
    }
    // Characters outside the alphabet are skipped and leave bytes unwritten;
    // those must not keep an earlier token's bytes.
    memset(token, 0, TOKEN_BUFFER_BYTES);
    base64_decode_oneshot(text, static_cast<int32_t>(strlen(text)), token);
    return 0;
}

int verify_single(const char *name, const char *token_text) {
    target_record record;
    scoped_wipe wipe_record{&record, sizeof record};
    if (get_target(name, &record) == 0) {
        printf("Invalid target %s\n", name);
        return -1;
    }
    token_buffer token;
    if (decode_base64_token(&record, token.data(), token_text) != 0)
        return 2;
    if (verify_decoded(token, record) != 0) {
        printf("Not verified!\n");
        return 1;
    }
    printf("Verified!\n");
    return 0;
}

int inspect_token(const char *name, const char *token_text) {
    target_record record;
    scoped_wipe wipe_record{&record, sizeof record};
    if (get_target(name, &record) == 0) {
        printf("Invalid target %s\n", name);
        return -1;
    }
    token_buffer token;
    if (decode_base64_token(&record, token.data(), token_text) != 0)
        return 2;
    if (verify_decoded(token, record) != 0) {
        printf("Token is not valid for target!\n");
        return 1;
    }
    const int id_length = qmtoken_target_token_length(record) - static_cast<int>(QMTOKEN_G1_BYTES);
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

// -1 no such target; 0 at the end of input, every read answered; 1 when
// standard input cannot be read or standard output cannot be written.
int verify_bulk(const char *name) {
    target_record record;
    scoped_wipe wipe_record{&record, sizeof record};
    if (get_target(name, &record) == 0) {
        fprintf(stderr, "Invalid target %s\n", name);
        return -1;
    }
    const int text_length = base64_base64length(qmtoken_target_token_length(record));
    if (printf("Target token length %i\n", text_length) < 0 || fflush(stdout) != 0) {
        fprintf(stderr, "%s", QTU_WRITE_FAILED);
        return 1;
    }
    std::array<char, LINE_BUFFER_BYTES> line;
    token_buffer token;
    for (;;) {
        input_status input = peek_input();
        if (input == INPUT_END)
            return 0;
        if (input == INPUT_ERROR) {
            fprintf(stderr, "%s", QTU_READ_FAILED);
            return 1;
        }
        int result = classify_line(record, text_length, line, token);
        if (write_result(result) != 0)
            return 1;
        if (result == 2)
            fprintf(stderr,
                    "Provided token base64 incorrect length for target (should be %i "
                    "characters).\n",
                    text_length);
    }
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
