// The commands that create, show, strip and list targets.
#include "commands.h"
#include "debugprint.h"
#include "scoped_wipe.h"
#include "store.h"
#include "support.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/random.h>

namespace {

// One number as "%i" reads it (white space, sign, 0x or 0 prefix). Numbers
// beyond int count as 0, out of range, rather than wrapping into it.
const char *read_tfs_number(const char *text, int *value) {
    char *end = nullptr;
    // strtol sets errno only on failure and never clears it, so an ERANGE left by an earlier call
    // would turn a good number into 0.
    errno = 0;
    // Base 0 lets the prefix choose the base: "0x80/0400" gives 128 and 256, and "010" gives 8.
    long n = strtol(text, &end, 0);
    if (end == text) {
        *value = 0;
        // Null means no digits were found, which read_tfs must tell apart from a number that is
        // really 0.
        return nullptr;
    }
    *value = errno == ERANGE || n < INT_MIN || n > INT_MAX ? 0 : static_cast<int>(n);
    return end;
}

// Both numbers as "%i/%i" reads them; false when it would read fewer than
// two (no number, no "/" right after the first, none after the "/").
bool read_tfs(const char *text, int *id_bits, int *hash_bits) {
    // The slash must follow the first number directly: "128 /256" is refused, while "128/ 256"
    // passes because strtol skips leading white space.
    const char *rest = read_tfs_number(text, id_bits);
    if (rest == nullptr || *rest != '/')
        return false;
    // Text after the second number is not looked at, so "128/256x" reads as 128/256.
    return read_tfs_number(rest + 1, hash_bits) != nullptr;
}

} // namespace

// Derives the key pair from ikm alone, shows the public key, then stores the record under name.
// The bit counts are not checked here; run_keygen has done that. Returns 1 when the output fails,
// otherwise what store_target returns.
int keygen(const char *name, const uint8_t ikm[32], int id_bits, int hash_bits) {
    target_record record{};
    // Declared after record, so it is destroyed first, while the memory it points to still exists.
    // The same order matters wherever this pair appears below.
    scoped_wipe wipe_record{&record, sizeof record};
    qmtoken_keygen(ikm, record.secret_key, record.public_key);
    debug_print_bytes("Public Key: ", record.public_key, sizeof record.public_key);
    // The public key is out before anything is written: a key that could not
    // be shown is never stored, and an old target of that name stays.
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "%s", QTU_WRITE_FAILED);
        return 1;
    }
    record.reserved = 0;
    record.has_secret_key = 1;
    qmtoken_target_set_bits(&record, id_bits, hash_bits);
    return store_target(name, &record, true, "Could not open target file. Exiting.\n");
}

int targinfo(const char *name) {
    target_record record{};
    scoped_wipe wipe_record{&record, sizeof record};
    int kind = get_target(name, &record);
    if (kind == TARGET_UNKNOWN) {
        printf("No target file found - target unknown.\n");
        return 1;
    }
    if (kind == TARGET_PUBLIC_KEY_ONLY) {
        printf("Public Key available - can verify and request for this target\n");
        print_bytes("Public Key: ", record.public_key, sizeof record.public_key, 0);
    } else if (kind == TARGET_WITH_SECRET_KEY) {
        printf("Secret Key and Public Key available - can verify, request, and sign for this "
               "target.\n");
        print_bytes("Secret Key: ", record.secret_key, sizeof record.secret_key, 0);
        print_bytes("Public Key: ", record.public_key, sizeof record.public_key, 0);
    }
    const int id_bits = qmtoken_target_id_bits(&record);
    const int hash_bits = qmtoken_target_hash_bits(&record);
    printf("Token Format Specifier: %i/%i (%i ID bits, %i hash bits)\n", id_bits, hash_bits,
           id_bits, hash_bits);
    return 0;
}

// Loads name_in into a local record, removes the secret half there and stores the rest as
// name_out. Returns 1 for an unknown input, 2 when there is no secret key to remove, otherwise the
// result of store_target.
int striptarg(const char *name_in, const char *name_out) {
    target_record record{};
    scoped_wipe wipe_record{&record, sizeof record};
    if (get_target(name_in, &record) == TARGET_UNKNOWN) {
        printf("Unknown input target. Exiting.\n");
        return 1;
    }
    if (record.has_secret_key == 0) {
        printf("Target %s already lacks a Secret Key - only targets with Secret Keys can be "
               "stripped.\n",
               name_in);
        return 2;
    }
    // Both steps must come before store_target: clearing only the flag would hand it a record that
    // still holds the key bytes.
    explicit_bzero(record.secret_key, sizeof record.secret_key);
    record.has_secret_key = 0;
    int stored =
        store_target(name_out, &record, false, "Could not open output target file. Exiting.\n");
    if (stored != 0)
        return stored;
    printf("Public-Key-only target %s succesfully created from original target %s.\n", name_out,
           name_in);
    return 0;
}

int list_targets(bool verbose) {
    printf("Listing all targets - you have secret keys for, and can issue tokens for, targets "
           "marked with (*)\n\n");
    char *directory = nullptr;
    if (get_targets_dir_path(&directory) != 0)
        return 1;
    struct dirent **entries = nullptr;
    // With no filter, scandir also returns "." and ".." and unrelated files; the suffix test in
    // the loop drops them. The array and each entry are separate heap blocks, released at the end.
    int count = scandir(directory, &entries, nullptr, alphasort);
    free(directory);
    if (count < 0) {
        fprintf(stderr, "Could not list directory at token path.\n");
        // exit runs no destructors of locals, which is harmless at this point: no record has been
        // loaded and directory is already freed.
        exit(1);
    }
    int status = 0;
    target_record record;
    scoped_wipe wipe_record{&record, sizeof record};
    for (int i = 0; i < count; ++i) {
        const char *entry = entries[i]->d_name;
        if (!string_endswith(entry, TARGET_SUFFIX.data()))
            continue;
        // The suffix test above keeps this subtraction from going below zero. With a 5-character
        // suffix, a 9-character entry would keep its first 4.
        char *name = strndup(entry, strlen(entry) - TARGET_SUFFIX.size());
        if (name == nullptr) {
            status = 1;
            // Leaves by break rather than return, so that the entries are still freed below.
            break;
        }
        printf("%s", name);
        // Fresh for every entry: one that cannot be loaded shows no other's bytes.
        record = target_record{};
        // The returned kind is not consulted: the mark depends on has_secret_key alone, which
        // starts at 0 in the fresh record.
        get_target(name, &record);
        if (record.has_secret_key != 0)
            printf(" (*)");
        if (verbose) {
            char *path = nullptr;
            if (get_targ_path(name, &path) != 0) {
                // The break skips the free at the end of the loop body, so name is released here.
                free(name);
                status = 1;
                break;
            }
            printf(" (Path: %s, Token Format Specifier: %i/%i)", path,
                   qmtoken_target_id_bits(&record), qmtoken_target_hash_bits(&record));
            free(path);
        }
        printf("\n");
        free(name);
    }
    // Runs over the full count, not just up to where the loop above stopped, so skipped and
    // unvisited entries are freed too.
    for (int k = 0; k < count; ++k)
        free(entries[k]);
    free(entries);
    return status;
}

int run_list(const char *, int nargs, char **args) {
    return list_targets(nargs >= 1 && strcmp(args[0], "verbose") == 0);
}

// Takes a name, then an optional format, then optional IKM. The arguments are positional, so IKM
// can be given only together with a format.
int run_keygen(const char *program, int nargs, char **args) {
    if (nargs > 3) {
        printf("Too many arguments. Exiting.\n");
        return 1;
    }
    if (nargs < 1) {
        fprintf(stderr, "A target name must be provided, e.g. %s keygen [targ]\n", program);
        return 1;
    }
    // These defaults stand when only a name is given; read_tfs overwrites them otherwise.
    int id_bits = 128;
    int hash_bits = 256;
    if (nargs >= 2) {
        // "keygen shop 64" meant as 64 ID bits would otherwise be refused
        // for its hash bits, a number it never gave.
        if (!read_tfs(args[1], &id_bits, &hash_bits)) {
            printf("Invalid Token Format Specifier: it needs both numbers, ID bits and hash "
                   "bits, e.g. 128/256\n");
            return 1;
        }
        // Numbers too large for int arrive here as 0 and are refused with this message. ID bits
        // are tested first, so "0/0" reports only them.
        if (!target_bits_in_range(id_bits)) {
            printf("Invalid Token Format Specifier: number of ID bits must be between 1 and 256 "
                   "inclusive\n");
            return 1;
        }
        if (!target_bits_in_range(hash_bits)) {
            printf("Invalid Token Format Specifier: number of hash bits must be between 1 and 256 "
                   "inclusive\n");
            return 1;
        }
    }
    uint8_t ikm[32];
    scoped_wipe wipe_ikm{ikm, sizeof ikm};
    if (nargs == 3) {
        if (strlen(args[2]) != 64) {
            fprintf(stderr, "If providing IKM, it must be 32 bytes (64 hexadecimal digits)\n");
            return 1;
        }
        // The length check above guarantees the 64 characters read here. Pairs keep their written
        // order: a text starting "0a1b" gives ikm[0] = 10 and ikm[1] = 27.
        lendian_from_hex_string(ikm, args[2], 32);
    } else if (qmtoken_draw_random(ikm, sizeof ikm, GRND_RANDOM) != QMTOKEN_SUCCESS) {
        fprintf(stderr, "%s", QTU_RANDOMNESS_FAILED);
        return 1;
    }
    return keygen(args[0], ikm, id_bits, hash_bits);
}

int run_info(const char *program, int nargs, char **args) {
    if (nargs < 1) {
        fprintf(stderr, "A target name must be provided, e.g. %s info [targ]\n", program);
        return 1;
    }
    return targinfo(args[0]);
}

int run_strip(const char *program, int nargs, char **args) {
    if (nargs < 2) {
        fprintf(stderr, "Two target names must be provided, e.g. %s strip [targin] [targout]\n",
                program);
        return 1;
    }
    return striptarg(args[0], args[1]);
}
