/*
 * Parses the command line, runs one of four forms and turns the outcome into an exit status. The
 * one-go form hands the target's record to issuer_run. The --state form makes requests in chunks,
 * writes them with their states to a state file, seals it and only then prints them. --requests
 * prints those still waiting again, and --finish reads answers from standard input and removes the
 * file when nothing is missing. The state file is the only link between these runs, so a sealed
 * one is kept until --finish is complete.
 */
#include "request.h"

#include "engine.h"
#include "issuer.h"
#include "state_file.h"
#include "store.h"
#include "support.h"

#include "qmtoken_version.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

void print_usage(FILE *stream, const char *program) {
    fprintf(stream,
            "Usage: %1$s [--timeout SECONDS] TARGET COUNT -- COMMAND [ARG...]\n"
            "       %1$s TARGET COUNT --state FILE\n"
            "       %1$s --finish FILE\n"
            "       %1$s --requests FILE\n"
            "Requests COUNT tokens of TARGET (1 to %2$llu): from the issuer COMMAND in one go, "
            "or in two steps through the state FILE.\n",
            program, static_cast<unsigned long long>(REQUEST_COUNT_MAX));
}

int usage_error(const char *program) {
    print_usage(stderr, program);
    return REQUEST_USAGE;
}

// A whole decimal number from 1 to most; false for anything else.
bool parse_count(const char *text, unsigned long long most, unsigned long long *value) {
    // strtoull alone would take leading blanks and a sign and wrap -1 to the largest value, so a
    // digit must come first. This also turns away an empty text.
    if (text[0] < '0' || text[0] > '9')
        return false;
    // Overflow is told by errno, which strtoull leaves alone on success, so it is cleared first.
    // With most at 86400, 60 passes, while 0, 86401 and 60s fail, the last because end stops at
    // the s.
    errno = 0;
    char *end = nullptr;
    const unsigned long long v = strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < 1 || v > most)
        return false;
    *value = v;
    return true;
}

// The target's public key and bits; false after saying it cannot be had.
bool load_target(const char *name, target_record *record) {
    token_path = getenv("QUILLMERE_TOKEN_PATH");
    if (token_path == nullptr) {
        fprintf(stderr, "The environment variable QUILLMERE_TOKEN_PATH does not exist! Please set "
                        "it before using qtu-request.\n");
        return false;
    }
    if (get_target(name, record) == TARGET_UNKNOWN) {
        explicit_bzero(record, sizeof *record);
        fprintf(stderr, QTU_INVALID_TARGET, name);
        return false;
    }
    // Requests are made from the public key and bits alone, so the secret key is wiped before the
    // record goes on to any other step.
    explicit_bzero(record->secret_key, sizeof record->secret_key);
    record->has_secret_key = 0;
    return true;
}

// The default case prints errno, so a caller must report before any close or unlink, or put errno
// back as request_with_state does. The verb of that message comes from doing, such as create or
// read.
void say_state_file(state_file_result result, const char *path, const char *doing) {
    switch (result) {
    case STATE_FILE_SHARED:
        fprintf(stderr, "The state file %s may be read or written by others: refused.\n", path);
        break;
    case STATE_FILE_FOREIGN:
        fprintf(stderr, "The state file %s belongs to another user: refused.\n", path);
        break;
    case STATE_FILE_NOT_REGULAR:
        fprintf(stderr, "The state file %s is no regular file: refused.\n", path);
        break;
    case STATE_FILE_NOT_STATE:
        fprintf(stderr, "%s is no request state file of qtu-request.\n", path);
        break;
    case STATE_FILE_INCOMPLETE:
        fprintf(stderr, "The state file %s was never completed: its requests were never shown.\n",
                path);
        break;
    default:
        fprintf(stderr, "Could not %s the state file %s: %s\n", doing, path, strerror(errno));
        break;
    }
}

bool write_all_stdout(const char *text, size_t size) {
    return fwrite(text, 1, size, stdout) == size;
}

// Prints the request codes of the waiting entries of an open state file.
bool print_requests(const state_file *file) {
    // An entry holds the request's secret state next to its code, so the block lies in secret
    // pages though only the code is printed.
    secret_pages pages;
    auto *block = secret_pages_take<uint8_t>(&pages, REQUEST_CHUNK * STATE_FILE_ENTRY_BYTES);
    if (block == nullptr) {
        fprintf(stderr, "%s", QTU_OUT_OF_MEMORY);
        return false;
    }
    for (uint64_t at = 0; at < file->count;) {
        state_file_result result;
        const size_t got = state_file_read(file, at, block, REQUEST_CHUNK, &result);
        // A read that succeeds but brings no entry would keep the loop from advancing, so it
        // counts as a broken file.
        if (result != STATE_FILE_OK || got == 0) {
            say_state_file(result == STATE_FILE_OK ? STATE_FILE_NOT_STATE : result, file->path,
                           "read");
            return false;
        }
        for (size_t i = 0; i < got; ++i) {
            const uint8_t *entry = block + i * STATE_FILE_ENTRY_BYTES;
            // state_file_wipe zeroes an entry, its first byte included, so a wiped entry is passed
            // over here.
            if (entry[0] != 1)
                continue;
            char line[POINT_TEXT_LENGTH + 1];
            request_point_line(entry + STATE_ENTRY_REQUEST_AT, line);
            if (!write_all_stdout(line, sizeof line)) {
                fprintf(stderr, "%s", QTU_WRITE_FAILED);
                return false;
            }
        }
        at += got;
    }
    // stdout is buffered, so a full disk or a closed pipe may show only here.
    if (fflush(stdout) != 0) {
        fprintf(stderr, "%s", QTU_WRITE_FAILED);
        return false;
    }
    return true;
}

// qtu-request TARGET COUNT --state FILE
int request_with_state(const char *name, uint64_t count, const char *path) {
    target_record record;
    if (!load_target(name, &record))
        return REQUEST_FAILED;
    if (qmtoken_id_bits_usable(qmtoken_target_id_bits(&record)) == 0) {
        fprintf(stderr, "The target's public key or ID bits can make no token that verifies.\n");
        return REQUEST_FAILED;
    }
    state_file file;
    state_file_result result = state_file_create(&file, path, &record);
    if (result != STATE_FILE_OK) {
        // close and unlink can change errno, which the message needs. An open descriptor shows
        // that this run made the file; without one, as when the path already existed, nothing is
        // unlinked.
        const int failure = errno;
        const bool made = file.fd >= 0;
        state_file_close(&file);
        if (made)
            unlink(path);
        errno = failure;
        say_state_file(result, path, "create");
        return REQUEST_FAILED;
    }
    secret_pages pages;
    auto *states = reinterpret_cast<uint8_t(*)[QMTOKEN_REQUEST_STATE_BYTES]>(
        secret_pages_take<uint8_t>(&pages, REQUEST_CHUNK * QMTOKEN_REQUEST_STATE_BYTES));
    uint8_t requests[REQUEST_CHUNK][QMTOKEN_G1_BYTES];
    bool made = states != nullptr;
    if (!made)
        fprintf(stderr, "%s", QTU_OUT_OF_MEMORY);
    // Each chunk overwrites states and requests, so it must be in the file before the next is
    // made. done is also the index of the chunk's first entry.
    for (uint64_t done = 0; made && done < count;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(REQUEST_CHUNK, count - done));
        if (!request_make(&record, n, states, requests)) {
            fprintf(stderr, "%s", QTU_RANDOMNESS_FAILED);
            made = false;
        } else if ((result = state_file_write(&file, done, states, requests, n)) != STATE_FILE_OK) {
            say_state_file(result, path, "write");
            made = false;
        }
        done += n;
    }
    secret_pages_release(&pages);
    // If the run dies before this seal, the file stays marked incomplete and state_file_open
    // refuses it.
    if (made && (result = state_file_seal(&file, count)) != STATE_FILE_OK) {
        say_state_file(result, path, "write");
        made = false;
    }
    if (!made) {
        // No request of it was shown: nothing of it can ever be needed.
        (void)state_file_remove(&file);
        state_file_close(&file);
        return REQUEST_FAILED;
    }
    // Codes are shown only after the seal, so each one that gets out has its state on disk. If
    // printing fails the file stays, and --requests can print them again.
    const bool printed = print_requests(&file);
    state_file_close(&file);
    return printed ? REQUEST_ALL : REQUEST_FAILED;
}

// qtu-request --requests FILE
int request_again(const char *path) {
    state_file file;
    const state_file_result result = state_file_open(&file, path);
    if (result != STATE_FILE_OK) {
        say_state_file(result, path, "open");
        state_file_close(&file);
        return REQUEST_FAILED;
    }
    // Only reads the entries, which go on waiting, so this form can be repeated.
    const bool printed = print_requests(&file);
    state_file_close(&file);
    return printed ? REQUEST_ALL : REQUEST_FAILED;
}

// qtu-request --finish FILE
int request_finish(const char *path) {
    state_file file;
    state_file_result result = state_file_open(&file, path);
    if (result != STATE_FILE_OK) {
        say_state_file(result, path, "open");
        state_file_close(&file);
        return REQUEST_FAILED;
    }
    request_ring ring;
    finisher f;
    if (!request_ring_init(&ring)) {
        fprintf(stderr, "%s", QTU_OUT_OF_MEMORY);
        state_file_close(&file);
        return REQUEST_FAILED;
    }
    if (!finisher_init(&f, &file.record, &ring)) {
        finisher_free(&f);
        state_file_close(&file);
        return REQUEST_FAILED;
    }
    // Set between finisher_init and finisher_read, to tie the finisher to the state file.
    // issuer_run leaves this member alone, as its requests come through the ring from a writer
    // thread.
    f.file = &file;
    const answers_end end = finisher_read(&f, STDIN_FILENO, 0);
    // A failed read does not end the run: tokens obtained up to then still count, and the checks
    // below decide what becomes of the file.
    if (end == ANSWERS_READ_FAILED)
        fprintf(stderr, "%s", QTU_READ_FAILED);
    finisher_end(&f);
    if (f.output_failed)
        fprintf(stderr, "%s", QTU_WRITE_FAILED);
    if (f.garbage > 0)
        fprintf(stderr, "%llu lines of standard input are no blinded signature.\n",
                static_cast<unsigned long long>(f.garbage));
    if (f.unmatched > 0)
        fprintf(stderr, "%llu answers answer no waiting request under the state file's key.\n",
                static_cast<unsigned long long>(f.unmatched));
    if (f.extra > 0)
        fprintf(stderr, "%llu lines came after the last request was answered.\n",
                static_cast<unsigned long long>(f.extra));
    // Removing the file cannot be undone, so it needs all three: no request missing, no output
    // error and no file error.
    const bool complete = f.missing == 0 && !f.output_failed && !f.file_failed;
    if (complete) {
        if ((result = state_file_remove(&file)) != STATE_FILE_OK)
            say_state_file(result, path, "remove");
    } else if (!f.file_failed) {
        // Puts changes to the entries on disk before the message says what stays. With written at
        // 10 and obtained at 7 it names 3.
        if ((result = state_file_sync(&file)) != STATE_FILE_OK)
            say_state_file(result, path, "write");
        else
            fprintf(stderr, "The states of %llu requests without a token stay in %s.\n",
                    static_cast<unsigned long long>(f.written - f.obtained), path);
    }
    finisher_summary(&f);
    state_file_close(&file);
    const uint64_t obtained = f.obtained;
    const bool none_waiting = f.written == 0;
    finisher_free(&f);
    if (none_waiting)
        return REQUEST_ALL;
    // Not complete with 7 tokens obtained gives REQUEST_SOME, with 0 REQUEST_NONE. An output error
    // gives REQUEST_SOME at best, even when no token is missing.
    return complete ? REQUEST_ALL : obtained > 0 ? REQUEST_SOME : REQUEST_NONE;
}

} // namespace

int request_main(int argc, char **argv) {
    // Blinding Factors live in this process: no core dump, no debugger of
    // another user, no reading of its memory through /proc by others.
    prctl(PR_SET_DUMPABLE, 0);
    // A command or reader that goes away is told by EPIPE, not a signal.
    signal(SIGPIPE, SIG_IGN);
    const char *program = argc > 0 && argv[0] != nullptr ? argv[0] : "qtu-request";
    int timeout = REQUEST_TIMEOUT_DEFAULT;
    bool timeout_given = false;
    const char *state_path = nullptr;
    int k = 1;
    if (argc == 2 && strcmp(argv[1], "--help") == 0) {
        print_usage(stdout, program);
        return REQUEST_ALL;
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("qtu-request %s\n", QMTOKEN_VERSION);
        return REQUEST_ALL;
    }
    if (argc >= 2 && (strcmp(argv[1], "--finish") == 0 || strcmp(argv[1], "--requests") == 0)) {
        if (argc != 3 || argv[2][0] == '\0')
            return usage_error(program);
        return strcmp(argv[1], "--finish") == 0 ? request_finish(argv[2]) : request_again(argv[2]);
    }
    // k steps over the option and its value together, so it ends at TARGET. When --timeout is
    // repeated, the last value wins.
    for (; k < argc && strcmp(argv[k], "--timeout") == 0; k += 2) {
        unsigned long long seconds = 0;
        if (k + 1 >= argc || !parse_count(argv[k + 1], 86400, &seconds)) {
            fprintf(stderr, "--timeout needs a number of seconds from 1 to 86400.\n");
            return usage_error(program);
        }
        timeout = static_cast<int>(seconds);
        timeout_given = true;
    }
    if (argc - k < 3)
        return usage_error(program);
    const char *name = argv[k];
    unsigned long long count = 0;
    if (!parse_count(argv[k + 1], REQUEST_COUNT_MAX, &count)) {
        fprintf(stderr, "COUNT must be a whole number from 1 to %llu.\n",
                static_cast<unsigned long long>(REQUEST_COUNT_MAX));
        return usage_error(program);
    }
    const char *mode = argv[k + 2];
    if (strcmp(mode, "--state") == 0) {
        // This form waits for no issuer, so a --timeout is refused rather than ignored.
        if (argc - k != 4 || argv[k + 3][0] == '\0' || timeout_given)
            return usage_error(program);
        state_path = argv[k + 3];
        return request_with_state(name, count, state_path);
    }
    // The arguments --timeout 30 T 5 -- cmd a give argc 8 and k 3: 5 are left, and argv + k + 3
    // below starts at cmd. With fewer than 4 left there would be no command.
    if (strcmp(mode, "--") != 0 || argc - k < 4)
        return usage_error(program);
    target_record record;
    if (!load_target(name, &record))
        return REQUEST_FAILED;
    if (qmtoken_id_bits_usable(qmtoken_target_id_bits(&record)) == 0) {
        fprintf(stderr, "The target's public key or ID bits can make no token that verifies.\n");
        return REQUEST_FAILED;
    }
    // stdout is flushed at exit, after this function has returned, so its buffer must be static.
    static char output_buffer[1 << 16];
    setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
    // The tail of argv keeps the closing null pointer that execvp needs. The status values 0, 1
    // and 2 of issuer_run match REQUEST_ALL, REQUEST_SOME and REQUEST_NONE.
    return issuer_run(&record, count, argv + k + 3, timeout).status;
}
