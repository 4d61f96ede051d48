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
#include <dirent.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

constexpr const char *STORE_OPEN_FAILED = "Could not open spent-token store: %s\n";
// The store itself is not shown: a keyword string may carry a password.
constexpr const char *STORE_FORM_REFUSED =
    "The store is neither a postgresql:// URI nor a path: give a PostgreSQL database as "
    "postgresql://USER@HOST:PORT/DATABASE?PARAMETER=VALUE&..., a file as a path (./NAME).\n";
// The hexadecimal digits of a public key, as qtu info shows it.
constexpr size_t PUBLIC_KEY_DIGITS = 2 * SPENT_PUBLIC_KEY_BYTES;

// The positional %1$s lets the single program argument fill all three usage lines; a plain %s in
// its place would need the argument passed three times.
void print_usage(FILE *stream, const char *program) {
    fprintf(stream,
            "Usage: %1$s [--store STORE] TARGET [--also TARGET]... [TOKEN]\n"
            "       %1$s [--store STORE] --retire TARGET|PUBLICKEY [--force]\n"
            "       %1$s [--store STORE] --keys\n"
            "Redeems each valid token of TARGET or of an --also TARGET once: one TOKEN, or one "
            "token per line of standard input.\n"
            "--retire removes the spent records of a key that no target holds any more; --keys "
            "lists the recorded keys.\n"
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
    // Wiping here, before the record reaches redeem_stream or redeem_one, means those run with the
    // public part alone. explicit_bzero is used since a compiler may drop a plain memset whose
    // result it sees as unread.
    explicit_bzero(record->secret_key, sizeof record->secret_key);
    return true;
}

// The keys a redeemer holds: the current one first.
struct redeem_keys {
    // Entries from count onward are never filled in. records[0] also sets the token length that
    // both redeem_stream and redeem_one work with.
    target_record records[REDEEM_KEYS_MAX];
    size_t count;
};

// Loads the targets (names[0] the current key): 0, or the status after
// saying why not.
int load_keys(const char *const names[], size_t count, redeem_keys *keys) {
    // The count is set before anything is loaded, so after a non-zero return it may cover records
    // that were never read; redeem_main returns at once in that case and leaves keys alone. names
    // must hold at least one entry, because records[0] is read below without a check.
    keys->count = count;
    for (size_t k = 0; k < count; ++k)
        if (!load_target(names[k], &keys->records[k]))
            return REDEEM_NO_TARGET;
    // redeem_one checks the text's length and decodes it once, by records[0], then tries the same
    // bytes against every key. A key with another token length would be handed a token of the
    // wrong size, so such a mix is refused before any token is read.
    const size_t length = qmtoken_target_token_length(&keys->records[0]);
    for (size_t k = 1; k < count; ++k)
        if (qmtoken_target_token_length(&keys->records[k]) != length) {
            fprintf(stderr,
                    "Targets %s and %s make tokens of different lengths: one redeemer takes "
                    "the keys of one token length.\n",
                    names[0], names[k]);
            return REDEEM_USAGE;
        }
    return 0;
}

// On false the reason has already been printed and the callers return without calling
// spent_store_close; on true the caller owns the open store and has to close it.
bool open_store(spent_store *store, const char *location) {
    if (spent_store_open(store, location) == SPENT_OK)
        return true;
    fprintf(stderr, STORE_OPEN_FAILED, store->message);
    return false;
}

// 0 at the end of input, every line answered; 1 on any failure (said on
// standard error), the lines answered before it staying answered.
int redeem_stream(const redeem_keys *keys, const char *location) {
    // The store is opened before the length line is printed, so a program reading this output gets
    // no length, and has no cause to send tokens, when the store cannot be used.
    spent_store store;
    if (!open_store(&store, location))
        return 1;
    const int token_length = qmtoken_target_token_length(&keys->records[0]);
    int status = 1;
    // The number announced counts base64 characters, the length of an input line, and not the
    // token's raw bytes. The flush matters because stdout is buffered when it is a pipe: a peer
    // waiting for this line before sending tokens would otherwise wait forever.
    if (printf("Target token length %i\n", base64_base64length(token_length)) < 0 ||
        fflush(stdout) != 0) {
        fprintf(stderr, "%s", QTU_WRITE_FAILED);
    } else {
        status =
            redeem_run_stream(keys->records, keys->count, &store, STDIN_FILENO, stream_cpu_count());
    }
    spent_store_close(&store);
    return status;
}

// The stream's digit for one token, with the line of text for it: a result
// on standard output, a message on standard error.
int redeem_one(const redeem_keys *keys, const char *text, const char *location) {
    // The steps run from cheap to lasting: length, decoding, signature check, spent key, and then
    // the store. A malformed or invalid token therefore returns before the store is opened and
    // leaves no record.
    const target_record *current = &keys->records[0];
    const int token_length = qmtoken_target_token_length(current);
    const int text_length = base64_base64length(token_length);
    if (strlen(text) != static_cast<size_t>(text_length)) {
        fprintf(stderr, BVERIFY_LINE_LENGTH_REFUSED, text_length);
        // The BVERIFY constants are the digit characters of the stream's answers, so subtracting
        // '0' turns one into a number fit for an exit status: a character '2' would become 2.
        return BVERIFY_WRONG_LINE_LENGTH - '0';
    }
    uint8_t token[TOKEN_BUFFER_BYTES];
    int32_t announced = 0;
    const token_text_result refusal = token_text_decode(current, token, text, &announced);
    if (refusal != TOKEN_TEXT_DECODED) {
        print_token_text_refusal(refusal, announced, current);
        return (refusal == TOKEN_TEXT_NOT_BASE64 ? BVERIFY_NOT_BASE64
                                                 : BVERIFY_WRONG_TOKEN_LENGTH) -
               '0';
    }
    // Recorded under the first key it verifies with.
    const target_record *verified_by = nullptr;
    // The second loop condition ends the search at the first match. If records[0] fails and
    // records[1] verifies, verified_by points at records[1] and later keys are not tried.
    for (size_t k = 0; k < keys->count && verified_by == nullptr; ++k)
        if (qmtoken_verify_token(token, static_cast<size_t>(token_length), &keys->records[k]) ==
            QMTOKEN_SUCCESS)
            verified_by = &keys->records[k];
    uint8_t key[QMTOKEN_SPENT_KEY_MAX_BYTES];
    // The null test comes first, so a spent key is derived only with a key that verified the
    // token. A failed derivation is answered like a failed verification, which keeps an unfilled
    // key buffer from being recorded.
    if (verified_by == nullptr || qmtoken_spent_key(token, static_cast<size_t>(token_length),
                                                    verified_by, key) != QMTOKEN_SUCCESS) {
        printf("Not verified!\n");
        return REDEEM_NOT_VALID;
    }
    spent_store store;
    if (!open_store(&store, location))
        return REDEEM_STORE_FAILED;
    // Starting at 0 means the answer is "already redeemed" unless the store marks the token as
    // new. The 1 in the call below is the number of keys, matched by this single byte of result.
    uint8_t fresh = 0;
    const spent_result recorded =
        spent_store_record(&store, key, 1, qmtoken_spent_key_length(verified_by), &fresh);
    // The message lives in the store object, so it is printed before the store is closed.
    if (recorded != SPENT_OK)
        fprintf(stderr, REDEEM_RECORD_FAILED, store.message);
    spent_store_close(&store);
    if (recorded != SPENT_OK)
        return REDEEM_STORE_FAILED;
    const int status = fresh ? REDEEM_REDEEMED : REDEEM_SPENT_BEFORE;
    printf("%s", fresh ? "Redeemed!\n" : "Already redeemed!\n");
    // The token is recorded by now, so a failed write cannot undo the redemption. The status
    // reports the failure instead of REDEEM_REDEEMED, since the caller may not have seen the
    // answer.
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "%s", QTU_WRITE_FAILED);
        return REDEEM_STORE_FAILED;
    }
    return status;
}

// A public key in hexadecimal, spaces allowed between digits; false when
// the text is none.
bool parse_public_key(const char *text, uint8_t public_key[SPENT_PUBLIC_KEY_BYTES]) {
    // Counts the digits accepted so far, spaces left out, so digits / 2 is the byte being filled
    // and the parity tells which half. For "a1 b2", 'a' stores 0xa0, '1' completes 0xa1, the space
    // changes nothing, and 'b' starts the second byte.
    size_t digits = 0;
    for (const char *c = text; *c != '\0'; ++c) {
        if (*c == ' ')
            continue;
        const int value = *c >= '0' && *c <= '9'   ? *c - '0'
                          : *c >= 'a' && *c <= 'f' ? *c - 'a' + 10
                          : *c >= 'A' && *c <= 'F' ? *c - 'A' + 10
                                                   : -1;
        // Testing the count before storing keeps a text with too many digits from writing past the
        // end of public_key.
        if (value < 0 || digits >= PUBLIC_KEY_DIGITS)
            return false;
        if (digits % 2 == 0)
            public_key[digits / 2] = static_cast<uint8_t>(value << 4);
        else
            public_key[digits / 2] |= static_cast<uint8_t>(value);
        ++digits;
    }
    // Empty, short or odd-length text fails here. The array may be partly written by then, so its
    // content counts only when the result is true.
    return digits == PUBLIC_KEY_DIGITS;
}

// An unreadable directory is kept apart from NO_HOLDER because retire_key goes ahead on the one
// and refuses on the other.
enum holder_search { NO_HOLDER, HOLDER_FOUND, TARGETS_UNREADABLE };

// The name of a target under the token path that holds the public key,
// written into name (size bytes) when there is one.
holder_search target_holding(const uint8_t *public_key, char *name, size_t size) {
    char *directory = nullptr;
    if (get_targets_dir_path(&directory) != 0)
        return TARGETS_UNREADABLE;
    struct dirent **entries = nullptr;
    // scandir allocates the array and each entry, and this function frees both. With alphasort,
    // the holder reported is the first match in sorted order.
    const int count = scandir(directory, &entries, nullptr, alphasort);
    free(directory);
    if (count < 0)
        return TARGETS_UNREADABLE;
    bool found = false;
    // The loop runs on after a match so that the remaining entries are freed; the !found test
    // below keeps name from being overwritten meanwhile.
    for (int i = 0; i < count; ++i) {
        const char *entry = entries[i]->d_name;
        const size_t length = strlen(entry);
        // The suffix test has to come before the subtraction: for an entry shorter than the suffix
        // the unsigned difference would wrap to a huge value. The strict < leaves room for the
        // terminating zero. With a suffix of 7 characters, an entry of 12 gives a name of 5.
        if (!found && string_endswith(entry, TARGET_SUFFIX.data()) &&
            length - TARGET_SUFFIX.size() < size) {
            snprintf(name, size, "%.*s", static_cast<int>(length - TARGET_SUFFIX.size()), entry);
            target_record record{};
            found = get_target(name, &record) != TARGET_UNKNOWN &&
                    memcmp(record.public_key, public_key, SPENT_PUBLIC_KEY_BYTES) == 0;
            // get_target fills in a whole record, secret key included, so it is wiped on each
            // round and not just after a match.
            explicit_bzero(&record, sizeof record);
        }
        free(entries[i]);
    }
    free(entries);
    return found ? HOLDER_FOUND : NO_HOLDER;
}

int retire_key(const char *given, bool force, const char *location) {
    uint8_t public_key[SPENT_PUBLIC_KEY_BYTES];
    target_record record{};
    // A target name is tried before a hexadecimal key, so text that is both is taken as the
    // target.
    if (get_target(given, &record) != TARGET_UNKNOWN)
        memcpy(public_key, record.public_key, sizeof public_key);
    else if (!parse_public_key(given, public_key)) {
        fprintf(stderr,
                "%s is neither a target nor a public key (%zu hexadecimal digits, as qtu info "
                "shows it).\n",
                given, PUBLIC_KEY_DIGITS);
        return REDEEM_NO_TARGET;
    }
    explicit_bzero(&record, sizeof record);
    char holder[PATH_MAX];
    // With force the directory is not searched at all, so neither refusal below can occur. Without
    // it, the target named in given is not exempt: if it is found in the directory it counts as a
    // holder like the others.
    const holder_search held =
        force ? NO_HOLDER : target_holding(public_key, holder, sizeof holder);
    if (held == TARGETS_UNREADABLE) {
        // Without the list no target can be said not to hold the key.
        fprintf(stderr, "Could not list directory at token path.\n");
        return REDEEM_NO_TARGET;
    }
    if (held == HOLDER_FOUND) {
        fprintf(stderr,
                "The target %s still holds this key: a redeemer that accepts it would accept "
                "its tokens again. Replace or remove the target first, or give --force.\n",
                holder);
        return REDEEM_NOT_VALID;
    }
    spent_store store;
    if (!open_store(&store, location))
        return REDEEM_STORE_FAILED;
    uint64_t removed = 0;
    const spent_result retired = spent_store_retire(&store, public_key, &removed);
    if (retired != SPENT_OK)
        fprintf(stderr, "Could not retire the key: %s\n", store.message);
    spent_store_close(&store);
    if (retired != SPENT_OK)
        return REDEEM_STORE_FAILED;
    // The records are already gone at this point; a failure status here means that the count could
    // not be reported, not that the key was kept.
    if (printf("Retired the key: %llu spent-token records removed.\n",
               static_cast<unsigned long long>(removed)) < 0 ||
        fflush(stdout) != 0) {
        fprintf(stderr, "%s", QTU_WRITE_FAILED);
        return REDEEM_STORE_FAILED;
    }
    return 0;
}

// Passed to spent_store_list_keys as its callback; 1 reports a failed write. Each byte is printed
// as two digits, 10 as "0a", so the first column is text that parse_public_key accepts and can be
// given to --retire.
int print_key(void *, const uint8_t *public_key, uint64_t spent) {
    for (size_t i = 0; i < SPENT_PUBLIC_KEY_BYTES; ++i)
        if (printf("%.2x", static_cast<unsigned>(public_key[i])) < 0)
            return 1;
    return printf(" %llu\n", static_cast<unsigned long long>(spent)) < 0 ? 1 : 0;
}

int list_keys(const char *location) {
    spent_store store;
    if (!open_store(&store, location))
        return REDEEM_STORE_FAILED;
    const spent_result listed = spent_store_list_keys(&store, print_key, nullptr);
    spent_store_close(&store);
    // A failed write in print_key leaves the error flag set on stdout. Looking at it before the
    // listing's own result lets a write failure be reported as one, instead of as trouble with the
    // store.
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "%s", QTU_WRITE_FAILED);
        return REDEEM_STORE_FAILED;
    }
    if (listed != SPENT_OK) {
        fprintf(stderr, "Could not list the keys: %s\n", store.message);
        return REDEEM_STORE_FAILED;
    }
    return 0;
}

} // namespace

bool redeem_default_store(char *buffer, size_t size) {
    // A variable that is set but empty counts as unset. The fallback reads token_path, which
    // redeem_main sets before calling.
    const char *named = getenv("QUILLMERE_SPENT_STORE");
    const int length = named != nullptr && named[0] != '\0'
                           ? snprintf(buffer, size, "%s", named)
                           : snprintf(buffer, size, "%s/spent.sqlite", token_path);
    // snprintf returns the length it wanted to write, without the terminating zero, so a result
    // equal to size already means a cut name: 10 characters into a buffer of 10 keep only 9, and
    // the answer is false.
    return length >= 0 && static_cast<size_t>(length) < size;
}

// Works in a fixed order: options, then operands, the form of --store, the token path, the store's
// location, and last the chosen mode. Bad usage is thus refused before a target is read or a store
// opened.
int redeem_main(int argc, char **argv) {
    // The target may hold a secret key until it is wiped: no core dump and
    // no debugger of another user may find it.
    prctl(PR_SET_DUMPABLE, 0);
    const char *program = argc > 0 && argv[0] != nullptr ? argv[0] : "qtu-redeem";
    const char *store_given = nullptr;
    const char *retire = nullptr;
    bool force = false, keys_wanted = false;
    int k = 1;
    // Options are read up to the first operand, so an option placed after TARGET is not recognised
    // as one. A word after "--" is an operand even if it begins with a dash, and a lone "-" counts
    // as an operand too.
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
        // Both options take the next word as their value. Below, the third character tells them
        // apart: 's' in "--store", 'r' in "--retire".
        if (strcmp(word, "--store") == 0 || strcmp(word, "--retire") == 0) {
            if (k + 1 >= argc)
                return usage_error(program);
            (word[2] == 's' ? store_given : retire) = argv[++k];
        } else if (strncmp(word, "--store=", 8) == 0) {
            store_given = word + 8;
        } else if (strncmp(word, "--retire=", 9) == 0) {
            retire = word + 9;
        } else if (strcmp(word, "--force") == 0) {
            force = true;
        } else if (strcmp(word, "--keys") == 0) {
            keys_wanted = true;
        } else if (word[0] == '-' && word[1] != '\0') {
            fprintf(stderr, "Unknown option %s\n", word);
            return usage_error(program);
        } else {
            break;
        }
    }
    // TARGET, then any --also TARGET, then TOKEN.
    const char *targets[REDEEM_KEYS_MAX];
    size_t target_count = 0;
    const char *token = nullptr;
    // With --retire or --keys no operand is consumed, so a stray one leaves k short of argc and is
    // caught by the usage check below.
    if (k < argc && retire == nullptr && !keys_wanted)
        targets[target_count++] = argv[k++];
    while (target_count > 0 && k < argc && strcmp(argv[k], "--also") == 0) {
        if (k + 1 >= argc)
            return usage_error(program);
        // Checked before the store into targets, which has exactly REDEEM_KEYS_MAX places, the
        // first TARGET included.
        if (target_count == REDEEM_KEYS_MAX) {
            fprintf(stderr, "One redeemer takes at most %zu targets.\n", REDEEM_KEYS_MAX);
            return REDEEM_USAGE;
        }
        targets[target_count++] = argv[k + 1];
        k += 2;
    }
    if (target_count > 0 && k < argc)
        token = argv[k++];
    const bool other_mode = retire != nullptr || keys_wanted;
    // The middle test demands a target exactly when neither --retire nor --keys is given: with no
    // arguments, target_count == 0 is true and other_mode false, they differ, and usage is shown.
    if (k != argc || (target_count == 0) != other_mode || (retire != nullptr && keys_wanted) ||
        (force && retire == nullptr))
        return usage_error(program);
    if (store_given != nullptr && store_given[0] == '\0') {
        fprintf(stderr, "--store needs the name of a store.\n");
        return usage_error(program);
    }
    if (store_given != nullptr) {
        const spent_location_check checked = spent_store_check_location(store_given);
        if (checked == SPENT_LOCATION_NAMES_SECRET) {
            fprintf(stderr,
                    "A password in --store is shown to every user of this machine: put it in "
                    "the password file (~/.pgpass or PGPASSFILE) or a service file.\n");
            return REDEEM_USAGE;
        }
        if (checked == SPENT_LOCATION_UNKNOWN_FORM) {
            fprintf(stderr, "%s", STORE_FORM_REFUSED);
            return REDEEM_USAGE;
        }
    }
    // Has to be set before redeem_default_store is called, which builds its fallback path from it.
    token_path = getenv("QUILLMERE_TOKEN_PATH");
    if (token_path == nullptr) {
        fprintf(stderr, "The environment variable QUILLMERE_TOKEN_PATH does not exist! Please set "
                        "it before using qtu-redeem.\n");
        return REDEEM_NO_TARGET;
    }
    // Streaming reports a store that cannot be opened as 1, as redeem_stream does; the other modes
    // use REDEEM_STORE_FAILED. This keeps a failure found here in line with one found later.
    const int failed_store = token != nullptr || other_mode ? REDEEM_STORE_FAILED : 1;
    char location[PATH_MAX + 64];
    if (store_given == nullptr && !redeem_default_store(location, sizeof location)) {
        fprintf(stderr, STORE_OPEN_FAILED, "its name is too long");
        return failed_store;
    }
    // Points into argv or into location, both of which last until this function returns.
    const char *store = store_given != nullptr ? store_given : location;
    if (store_given == nullptr &&
        spent_store_check_location(store) == SPENT_LOCATION_UNKNOWN_FORM) {
        fprintf(stderr, "%s", STORE_FORM_REFUSED);
        return REDEEM_USAGE;
    }
    // The two modes without targets leave here. Going on would call load_keys with a count of 0,
    // and it reads records[0] regardless.
    if (retire != nullptr)
        return retire_key(retire, force, store);
    if (keys_wanted)
        return list_keys(store);
    redeem_keys keys;
    const int loaded = load_keys(targets, target_count, &keys);
    if (loaded != 0)
        return loaded;
    return token == nullptr ? redeem_stream(&keys, store) : redeem_one(&keys, token, store);
}
