// qtu-redeem: checks tokens as qtu verify and bverify do, through the front
// end's target store and token decoder, and records each valid token's key
// in the spent-token store before its answer is given.
#include "redeem.h"

#include "qmtoken.h"
#include "qmtoken_spent.h"
#include "redeem_stream.h"
#include "spent_store.h"
#include "store.h"
#include "streams.h"
#include "support.h"
#include "token_text.h"

#include "base64.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

constexpr const char *STORE_OPEN_FAILED = "Could not open spent-token store: %s\n";

void print_usage(FILE *stream, const char *program) {
    fprintf(stream,
            "Usage: %s [--store STORE] TARGET [TOKEN]\n"
            "Redeems each valid token of TARGET once: one TOKEN, or one token per line of "
            "standard input.\n"
            "STORE: a postgresql:// or postgres:// URI, or the path of an SQLite file "
            "(default: $QUILLMERE_SPENT_STORE, else spent.sqlite in the token path).\n",
            program);
}

int usage_error(const char *program) {
    print_usage(stderr, program);
    return REDEEM_USAGE;
}

// The target, its secret key wiped (a public key is all that is needed);
// false after saying that it cannot be opened.
bool load_target(const char *name, target_record *record) {
    if (get_target(name, record) == TARGET_UNKNOWN) {
        fprintf(stderr, QTU_INVALID_TARGET, name);
        return false;
    }
    explicit_bzero(record->secret_key, sizeof record->secret_key);
    return true;
}

bool open_store(spent_store *store, const char *location) {
    if (spent_store_open(store, location) == SPENT_OK)
        return true;
    fprintf(stderr, STORE_OPEN_FAILED, store->message);
    return false;
}

// 0 at the end of input, every line answered; 1 on any failure (said on
// standard error), the lines answered before it staying answered;
// REDEEM_NO_TARGET when the target cannot be opened.
int redeem_stream(const char *name, const char *location) {
    target_record record;
    if (!load_target(name, &record))
        return REDEEM_NO_TARGET;
    spent_store store;
    if (!open_store(&store, location))
        return 1;
    const int token_length = qmtoken_target_token_length(&record);
    int status = 1;
    if (printf("Target token length %i\n", base64_base64length(token_length)) < 0 ||
        fflush(stdout) != 0) {
        fprintf(stderr, "%s", QTU_WRITE_FAILED);
    } else {
        status = redeem_run_stream(&record, &store, STDIN_FILENO, stream_cpu_count());
    }
    spent_store_close(&store);
    return status;
}

// The stream's digit for one token, with the line of text for it: a result
// on standard output, a message on standard error.
int redeem_one(const char *name, const char *text, const char *location) {
    target_record record;
    if (!load_target(name, &record))
        return REDEEM_NO_TARGET;
    const int token_length = qmtoken_target_token_length(&record);
    const int text_length = base64_base64length(token_length);
    if (strlen(text) != static_cast<size_t>(text_length)) {
        fprintf(stderr, BVERIFY_LINE_LENGTH_REFUSED, text_length);
        return BVERIFY_WRONG_LINE_LENGTH - '0';
    }
    uint8_t token[TOKEN_BUFFER_BYTES];
    int32_t announced = 0;
    const token_text_result refusal = token_text_decode(&record, token, text, &announced);
    if (refusal != TOKEN_TEXT_DECODED) {
        print_token_text_refusal(refusal, announced, &record);
        return (refusal == TOKEN_TEXT_NOT_BASE64 ? BVERIFY_NOT_BASE64
                                                 : BVERIFY_WRONG_TOKEN_LENGTH) -
               '0';
    }
    if (qmtoken_verify_token(token, static_cast<size_t>(token_length), &record) != QMTOKEN_SUCCESS) {
        printf("Not verified!\n");
        return REDEEM_NOT_VALID;
    }
    uint8_t key[QMTOKEN_SPENT_KEY_MAX_BYTES];
    if (qmtoken_spent_key(token, static_cast<size_t>(token_length), &record, key) !=
        QMTOKEN_SUCCESS) {
        printf("Not verified!\n"); // unreachable for a token that verified
        return REDEEM_NOT_VALID;
    }
    spent_store store;
    if (!open_store(&store, location))
        return REDEEM_STORE_FAILED;
    uint8_t fresh = 0;
    const spent_result recorded =
        spent_store_record(&store, key, 1, qmtoken_spent_key_length(&record), &fresh);
    if (recorded != SPENT_OK)
        fprintf(stderr, REDEEM_RECORD_FAILED, store.message);
    spent_store_close(&store);
    if (recorded != SPENT_OK)
        return REDEEM_STORE_FAILED;
    const int status = fresh ? REDEEM_REDEEMED : REDEEM_SPENT_BEFORE;
    printf("%s", fresh ? "Redeemed!\n" : "Already redeemed!\n");
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "%s", QTU_WRITE_FAILED);
        return REDEEM_STORE_FAILED;
    }
    return status;
}

} // namespace

bool redeem_default_store(char *buffer, size_t size) {
    const char *named = getenv("QUILLMERE_SPENT_STORE");
    const int length = named != nullptr && named[0] != '\0'
                           ? snprintf(buffer, size, "%s", named)
                           : snprintf(buffer, size, "%s/spent.sqlite", token_path);
    return length >= 0 && static_cast<size_t>(length) < size;
}

int redeem_main(int argc, char **argv) {
    // The target may hold a secret key until it is wiped: no core dump and
    // no debugger of another user may find it.
    prctl(PR_SET_DUMPABLE, 0);
    const char *program = argc > 0 && argv[0] != nullptr ? argv[0] : "qtu-redeem";
    const char *store_given = nullptr;
    int k = 1;
    for (; k < argc; ++k) {
        const char *word = argv[k];
        if (strcmp(word, "--") == 0) {
            ++k;
            break;
        }
        if (strcmp(word, "--help") == 0) {
            print_usage(stdout, program);
            return 0;
        }
        if (strcmp(word, "--store") == 0) {
            if (k + 1 >= argc)
                return usage_error(program);
            store_given = argv[++k];
        } else if (strncmp(word, "--store=", 8) == 0) {
            store_given = word + 8;
        } else if (word[0] == '-' && word[1] != '\0') {
            fprintf(stderr, "Unknown option %s\n", word);
            return usage_error(program);
        } else {
            break;
        }
    }
    const int positional = argc - k;
    if (positional < 1 || positional > 2)
        return usage_error(program);
    if (store_given != nullptr && store_given[0] == '\0') {
        fprintf(stderr, "--store needs the name of a store.\n");
        return usage_error(program);
    }
    if (store_given != nullptr && spent_store_names_password(store_given)) {
        fprintf(stderr, "A password in --store is shown to every user of this machine: put it in "
                        "the password file (~/.pgpass or PGPASSFILE) or a service file.\n");
        return REDEEM_USAGE;
    }
    token_path = getenv("QUILLMERE_TOKEN_PATH");
    if (token_path == nullptr) {
        fprintf(stderr, "The environment variable QUILLMERE_TOKEN_PATH does not exist! Please set "
                        "it before using qtu-redeem.\n");
        return REDEEM_NO_TARGET;
    }
    char location[PATH_MAX + 64];
    if (store_given == nullptr && !redeem_default_store(location, sizeof location)) {
        fprintf(stderr, STORE_OPEN_FAILED, "its name is too long");
        return positional == 2 ? REDEEM_STORE_FAILED : 1;
    }
    const char *store = store_given != nullptr ? store_given : location;
    return positional == 1 ? redeem_stream(argv[k], store)
                           : redeem_one(argv[k], argv[k + 1], store);
}
