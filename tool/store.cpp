// The target store: one 134-byte file per target under <token path>/targets.
#include "store.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "scoped_wipe.h"

const char *token_path = nullptr;

namespace {

constexpr const char *TARGET_SUFFIX = ".target";
constexpr const char *TEMP_SUFFIX = ".XXXXXX";

enum write_result { WRITE_DONE, WRITE_OPEN_FAILED, WRITE_FAILED, WRITE_NO_MEMORY };

// A name with a "/" could reach outside the targets directory.
bool name_is_safe(const char *name) {
    return strchr(name, '/') == nullptr;
}

// Writes the record beside the target and renames it over, so a failed write
// leaves any old target whole. Files with a secret key are for the owner only.
write_result write_target_file(const char *path, const target_record *record, bool secret) {
    size_t length = strlen(path);
    char *temp_path = static_cast<char *>(malloc(length + strlen(TEMP_SUFFIX) + 1));
    if (temp_path == nullptr)
        return WRITE_NO_MEMORY;
    memcpy(temp_path, path, length);
    strcpy(temp_path + length, TEMP_SUFFIX);
    int fd = mkstemp(temp_path); // mode 0600
    if (fd < 0) {
        free(temp_path);
        return WRITE_OPEN_FAILED;
    }
    bool written = true;
    if (!secret) {
        mode_t mask = umask(0);
        umask(mask);
        written = fchmod(fd, 0666 & ~mask) == 0;
    }
    FILE *file = fdopen(fd, "wb");
    if (file == nullptr) {
        close(fd);
        written = false;
    } else {
        written = fwrite(record, sizeof *record, 1, file) == 1 && written;
        written = fflush(file) == 0 && written;
        written = fsync(fileno(file)) == 0 && written;
        written = fclose(file) == 0 && written;
    }
    // A directory in the target's place is a target file that cannot be opened.
    bool in_place_of_directory = false;
    if (written && rename(temp_path, path) != 0) {
        in_place_of_directory = errno == EISDIR;
        written = false;
    }
    if (!written)
        unlink(temp_path);
    free(temp_path);
    if (in_place_of_directory)
        return WRITE_OPEN_FAILED;
    return written ? WRITE_DONE : WRITE_FAILED;
}

} // namespace

bool target_bits_in_range(long bits) {
    return bits >= QMTOKEN_MIN_ID_BITS && bits <= QMTOKEN_MAX_ID_BITS;
}

int get_targ_path(const char *name, char **path) {
    size_t size = strlen(token_path) + strlen(name) + 17;
    char *built = static_cast<char *>(malloc(size));
    if (built == nullptr)
        return 1;
    snprintf(built, size, "%s/targets/%s%s", token_path, name, TARGET_SUFFIX);
    *path = built;
    return 0;
}

int get_target(const char *name, target_record *record) {
    if (!name_is_safe(name))
        return 0;
    char *path = nullptr;
    if (get_targ_path(name, &path) != 0)
        return 0;
    FILE *file = fopen(path, "rb");
    if (file == nullptr) {
        free(path);
        return 0;
    }
    target_record loaded;
    scoped_wipe wipe_loaded{&loaded, sizeof loaded};
    size_t got = fread(&loaded, 1, sizeof loaded, file);
    fclose(file);
    // A short, unreadable or out-of-range record never reaches the token scheme.
    if (got != sizeof loaded || !target_bits_in_range(loaded.id_bits) ||
        !target_bits_in_range(loaded.hash_bits)) {
        fprintf(stderr, "Target file %s is damaged or unreadable.\n", path);
        free(path);
        return 0;
    }
    free(path);
    *record = loaded;
    return record->has_secret_key + 1;
}

// A name that could leave the targets directory is a file that cannot be
// opened.
int store_target(const char *name, const target_record *record, bool secret,
                 const char *open_failed) {
    char *path = nullptr;
    if (get_targ_path(name, &path) != 0)
        return 1;
    write_result result =
        name_is_safe(name) ? write_target_file(path, record, secret) : WRITE_OPEN_FAILED;
    free(path);
    if (result == WRITE_OPEN_FAILED)
        printf("%s", open_failed);
    else if (result == WRITE_FAILED)
        printf("Could not write target file. Exiting.\n");
    return result == WRITE_DONE ? 0 : 1;
}

bool string_endswith(const char *text, const char *suffix) {
    if (text == nullptr || suffix == nullptr)
        return false;
    size_t text_length = strlen(text);
    size_t suffix_length = strlen(suffix);
    if (text_length < suffix_length)
        return false;
    return memcmp(text + text_length - suffix_length, suffix, suffix_length) == 0;
}
