// The checking commands: verify and inspect one token given on the command
// line, bverify a stream of tokens on standard input. The public key of the
// target is all they need.
#include "base64.h"
#include "commands.h"
#include "debugprint.h"
#include "input.h"
#include "qmtoken_batch.h"
#include "scoped_wipe.h"
#include "store.h"
#include "support.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/random.h>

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

static int verify_decoded(const token_buffer *token, const target_record *record) {
    const auto length = static_cast<size_t>(qmtoken_target_token_length(record));
    return qmtoken_verify_token(token->data(), length, record);
}

// The lines of one batch: every line that was waiting, read in order, up to
// the largest combination the token scheme checks at once.
struct stream_batch {
    size_t lines;
    size_t decoded;
    int digits[QMTOKEN_BATCH_MAX]; // -1: decided by the batch check
    size_t decoded_index[QMTOKEN_BATCH_MAX];
    std::array<uint8_t, TOKEN_BUFFER_BYTES> tokens[QMTOKEN_BATCH_MAX];
    const uint8_t *token_pointers[QMTOKEN_BATCH_MAX];
    uint8_t coefficients[QMTOKEN_BATCH_MAX * QMTOKEN_COEFFICIENT_BYTES];
    int results[QMTOKEN_BATCH_MAX];
    char text[QMTOKEN_BATCH_MAX];
};

// Reads one line into the batch; lines refused by their length or by the
// decoder get their digit (and their message) at once.
static void read_stream_line(stream_batch *batch, const target_record *record, int text_length,
                             char *line) {
    const size_t k = batch->lines++;
    batch->digits[k] = -1;
    if (get_stream_line(line, text_length + 2) != 0) {
        batch->digits[k] = CHECK_TEXT_REFUSED;
        fprintf(stderr,
                "Provided token base64 incorrect length for target (should be %i characters).\n",
                text_length);
        return;
    }
    uint8_t *token = batch->tokens[batch->decoded].data();
    int decoded = decode_base64_token(record, token, line);
    if (decoded != TOKEN_TEXT_DECODED) {
        batch->digits[k] = decoded;
        return;
    }
    batch->decoded_index[k] = batch->decoded;
    batch->token_pointers[batch->decoded++] = token;
}

// Checks the decoded tokens of the batch together and writes every digit in
// input order, flushed at once for the peer that waits for them.
static int answer_batch(stream_batch *batch, qmtoken_verifier *verifier,
                        const target_record *record) {
    if (batch->decoded > 0) {
        // Fresh secret coefficients, drawn after the tokens arrived, are what
        // keeps a bad token from hiding in the combination.
        const size_t bytes = batch->decoded * QMTOKEN_COEFFICIENT_BYTES;
        // Never waits for the kernel: without coefficients each token is
        // checked on its own, with the same digits.
        if (qtu_random_bytes(batch->coefficients, bytes, GRND_NONBLOCK) == 0) {
            qmtoken_verify_batch(verifier, batch->token_pointers, batch->decoded,
                                 batch->coefficients, batch->results);
        } else {
            const auto length = static_cast<size_t>(qmtoken_target_token_length(record));
            for (size_t i = 0; i < batch->decoded; ++i)
                batch->results[i] = qmtoken_verify_token(batch->token_pointers[i], length, record);
        }
    }
    for (size_t k = 0; k < batch->lines; ++k) {
        int digit = batch->digits[k];
        if (digit < 0)
            digit = batch->results[batch->decoded_index[k]] == QMTOKEN_VALID ? QMTOKEN_VALID
                                                                             : QMTOKEN_INVALID;
        batch->text[k] = static_cast<char>('0' + digit);
    }
    const size_t lines = batch->lines;
    batch->lines = 0;
    batch->decoded = 0;
    if (fwrite(batch->text, 1, lines, stdout) != lines || fflush(stdout) != 0) {
        fprintf(stderr, "%s", QTU_WRITE_FAILED);
        return 1;
    }
    return 0;
}

int decode_base64_token(const target_record *record, uint8_t *token, const char *text) {
    const int token_length = qmtoken_target_token_length(record);
    const int32_t announced = base64_binlength(text);
    if (announced == -1) {
        fprintf(stderr, "Invalid base64 provided\n");
        return TOKEN_TEXT_NOT_BASE64;
    }
    if (announced != token_length) {
        fprintf(stderr,
                "Provided token (%i bytes) of incorrect length for specified target (%i "
                "bytes).\n",
                announced, token_length);
        return TOKEN_TEXT_WRONG_LENGTH;
    }
    // Characters outside the alphabet are skipped and leave bytes unwritten;
    // those must not keep an earlier token's bytes.
    memset(token, 0, TOKEN_BUFFER_BYTES);
    base64_decode_oneshot(text, static_cast<int32_t>(strlen(text)), token);
    return TOKEN_TEXT_DECODED;
}

// What verify and inspect share: no such target (said here), the text was
// refused (the decoder said why), otherwise the scheme's verdict on the
// decoded token, with a signature outside G1 counted as not valid.
static int check_token_text(const char *name, const char *token_text, target_record *record,
                            token_buffer *token) {
    if (get_target(name, record) == TARGET_UNKNOWN) {
        printf(QTU_INVALID_TARGET, name);
        return CHECK_NO_TARGET;
    }
    if (decode_base64_token(record, token->data(), token_text) != TOKEN_TEXT_DECODED)
        return CHECK_TEXT_REFUSED;
    return verify_decoded(token, record) == QMTOKEN_VALID ? QMTOKEN_VALID : QMTOKEN_INVALID;
}

int verify_single(const char *name, const char *token_text) {
    target_record record;
    scoped_wipe wipe_record{&record, sizeof record};
    token_buffer token;
    int verdict = check_token_text(name, token_text, &record, &token);
    if (verdict == QMTOKEN_INVALID)
        printf("Not verified!\n");
    else if (verdict == QMTOKEN_VALID)
        printf("Verified!\n");
    return verdict;
}

int inspect_token(const char *name, const char *token_text) {
    target_record record;
    scoped_wipe wipe_record{&record, sizeof record};
    token_buffer token;
    int verdict = check_token_text(name, token_text, &record, &token);
    if (verdict == QMTOKEN_INVALID)
        printf("Token is not valid for target!\n");
    if (verdict != QMTOKEN_VALID)
        return verdict;
    const int id_length = qmtoken_target_token_length(&record) - QMTOKEN_G1_BYTES;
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
    if (get_target(name, &record) == TARGET_UNKNOWN) {
        fprintf(stderr, QTU_INVALID_TARGET, name);
        return CHECK_NO_TARGET;
    }
    // Large and needed once per stream: kept off the stack. Without memory
    // the stream ends with status 1 and no message, as a path would.
    auto *verifier = static_cast<qmtoken_verifier *>(malloc(qmtoken_verifier_sizeof()));
    if (verifier == nullptr)
        return 1;
    scoped_free free_verifier{verifier};
    const int text_length = base64_base64length(qmtoken_target_token_length(&record));
    if (printf("Target token length %i\n", text_length) < 0 || fflush(stdout) != 0) {
        fprintf(stderr, "%s", QTU_WRITE_FAILED);
        return 1;
    }
    static stream_batch batch;
    qmtoken_verifier_init(verifier, &record);
    batch.lines = 0;
    batch.decoded = 0;
    // A large buffer lets one read take in every line a peer has written.
    static char input_buffer[1 << 20];
    setvbuf(stdin, input_buffer, _IOFBF, sizeof input_buffer);

    std::array<char, LINE_BUFFER_BYTES> line;
    for (;;) {
        // The first line of a batch may be waited for; the others are only
        // taken when they are already there, so a peer that writes one token
        // and waits gets its digit at once.
        input_status input = INPUT_MORE;
        while (batch.lines < QMTOKEN_BATCH_MAX) {
            if (batch.lines > 0 && !line_waiting())
                break;
            input = peek_input();
            if (input != INPUT_MORE)
                break;
            read_stream_line(&batch, &record, text_length, line.data());
        }
        if (batch.lines > 0 && answer_batch(&batch, verifier, &record) != 0)
            return 1;
        if (input == INPUT_END)
            return 0;
        if (input == INPUT_ERROR) {
            fprintf(stderr, "%s", QTU_READ_FAILED);
            return 1;
        }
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
