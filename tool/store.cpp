// The target store: one 134-byte file per target under <token path>/targets.
#include "store.h"

#include "scoped_wipe.h"
#include "support.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const char *token_path = nullptr;

namespace {

constexpr const char *TARGET_SUFFIX = ".target";

enum write_result { WRITE_DONE, WRITE_OPEN_FAILED, WRITE_FAILED };

// A name with a "/" could reach outside the targets directory.
bool name_is_safe(const char *name) {
    return strchr(name, '/') == nullptr;
}

// Where a write can leave a file under a name of its own: the short hidden
// name ".qtu-<pid>-<n>" (whatever the target's name), under which a new file
// is linked before it is renamed over an existing target. A write killed in
// between leaves it behind; the next write removes it.
constexpr const char *LEFTOVER_PREFIX = ".qtu-";
constexpr size_t LEFTOVER_PREFIX_LENGTH = 5;

// The errors of putting a file under the target's name that an open of that
// name for writing would also meet: reported as a file that cannot be opened.
bool name_cannot_be_opened(int error) {
    return error == ENAMETOOLONG || error == EISDIR || error == ENOTDIR || error == EACCES ||
           error == EPERM || error == EROFS || error == ENOENT || error == ELOOP;
}

// Removes the leftovers of writers that are no longer running; a live
// writer's file is its own business.
void remove_leftovers(int directory) {
    int scan = dup(directory);
    if (scan < 0)
        return;
    DIR *entries = fdopendir(scan);
    if (entries == nullptr) {
        close(scan);
        return;
    }
    while (const dirent *entry = readdir(entries)) {
        if (strncmp(entry->d_name, LEFTOVER_PREFIX, LEFTOVER_PREFIX_LENGTH) != 0)
            continue;
        char *end = nullptr;
        long pid = strtol(entry->d_name + LEFTOVER_PREFIX_LENGTH, &end, 10);
        if (end == entry->d_name + LEFTOVER_PREFIX_LENGTH || *end != '-' || pid <= 0 ||
            pid > INT_MAX)
            continue;
        if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            unlinkat(directory, entry->d_name, 0);
    }
    closedir(entries);
}

// A fresh leftover name for this process.
void leftover_name(char *buffer, size_t size, unsigned attempt) {
    snprintf(buffer, size, "%s%ld-%u", LEFTOVER_PREFIX, static_cast<long>(getpid()), attempt);
}

bool write_all(int fd, const void *data, size_t size) {
    const auto *bytes = static_cast<const uint8_t *>(data);
    while (size > 0) {
        ssize_t n = write(fd, bytes, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The file of fd, written whole and synced, put under its final name: linked
// there at once when the name is free (a crash then leaves the old state or
// the new one, nothing else), otherwise linked under a leftover name and
// renamed over what is there (a symbolic link included: it is replaced, never
// written through). With unnamed is false the file already has the name
// temp_name. errno is kept for the caller on failure.
write_result place_file(int directory, int fd, bool unnamed, char *temp_name, size_t temp_size,
                        const char *final_name) {
    if (unnamed) {
        char proc_path[64];
        snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
        if (linkat(AT_FDCWD, proc_path, directory, final_name, AT_SYMLINK_FOLLOW) == 0)
            return WRITE_DONE;
        if (errno != EEXIST)
            return name_cannot_be_opened(errno) ? WRITE_OPEN_FAILED : WRITE_FAILED;
        int linked = -1;
        for (unsigned attempt = 0; attempt < 1000 && linked != 0; ++attempt) {
            leftover_name(temp_name, temp_size, attempt);
            linked = linkat(AT_FDCWD, proc_path, directory, temp_name, AT_SYMLINK_FOLLOW);
            if (linked != 0 && errno != EEXIST)
                break;
        }
        if (linked != 0)
            return WRITE_FAILED;
    }
    if (renameat(directory, temp_name, directory, final_name) != 0) {
        int error = errno;
        unlinkat(directory, temp_name, 0);
        errno = error;
        return name_cannot_be_opened(error) ? WRITE_OPEN_FAILED : WRITE_FAILED;
    }
    return WRITE_DONE;
}

// Writes the record as the file final_name of directory, so that a failed or
// interrupted write leaves any old target whole and no copy of the record
// behind. Files with a secret key are for the owner only; others follow the
// umask. The bytes go straight to the file, through no stdio buffer that
// would keep a copy of the key after it is freed.
write_result write_target_file(const char *directory_path, const char *final_name,
                               const target_record *record, bool secret) {
    int directory = open(directory_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0)
        return WRITE_OPEN_FAILED;
    remove_leftovers(directory);
    const mode_t mode = secret ? 0600 : 0666;
    char temp_name[64] = "";
    bool unnamed = true;
    // An unnamed file is linked through /proc; without either, a leftover
    // name is used from the start.
    int fd = -1;
    errno = EOPNOTSUPP;
    if (access("/proc/self/fd", F_OK) == 0)
        fd = openat(directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        unnamed = false;
        unsigned attempt = 0;
        do {
            leftover_name(temp_name, sizeof temp_name, attempt++);
            fd = openat(directory, temp_name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        } while (fd < 0 && errno == EEXIST && attempt < 1000);
    }
    if (fd < 0) {
        close(directory);
        return WRITE_OPEN_FAILED;
    }
    write_result result = WRITE_FAILED;
    if (write_all(fd, record, sizeof *record) && fsync(fd) == 0)
        result = place_file(directory, fd, unnamed, temp_name, sizeof temp_name, final_name);
    else if (!unnamed)
        unlinkat(directory, temp_name, 0);
    if (close(fd) != 0 && result == WRITE_DONE)
        result = WRITE_FAILED;
    // The new name itself must survive a power loss before the key is
    // reported as made.
    if (result == WRITE_DONE && fsync(directory) != 0)
        result = WRITE_FAILED;
    close(directory);
    return result;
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

// Reads at most size bytes, up to the end of the file.
static size_t read_up_to(int fd, void *data, size_t size) {
    auto *bytes = static_cast<uint8_t *>(data);
    size_t got = 0;
    while (got < size) {
        ssize_t n = read(fd, bytes + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    return got;
}

int get_target(const char *name, target_record *record) {
    if (!name_is_safe(name))
        return TARGET_UNKNOWN;
    char *path = nullptr;
    if (get_targ_path(name, &path) != 0)
        return TARGET_UNKNOWN;
    scoped_free free_path{path};
    // Never blocks: a FIFO in a target's place is opened at once, then refused.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return TARGET_UNKNOWN;
    target_record loaded;
    scoped_wipe wipe_loaded{&loaded, sizeof loaded};
    struct stat status;
    size_t got = 0;
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode))
        got = read_up_to(fd, &loaded, sizeof loaded);
    close(fd);
    // Only a regular file holds a target, and a short, unreadable or
    // out-of-range record never reaches the token scheme.
    if (got != sizeof loaded || !target_bits_in_range(qmtoken_target_id_bits(&loaded)) ||
        !target_bits_in_range(qmtoken_target_hash_bits(&loaded))) {
        fprintf(stderr, "Target file %s is damaged or unreadable.\n", path);
        return TARGET_UNKNOWN;
    }
    *record = loaded;
    return record->has_secret_key + 1;
}

// A name that could leave the targets directory is a file that cannot be
// opened.
int store_target(const char *name, const target_record *record, bool secret,
                 const char *open_failed) {
    size_t directory_size = strlen(token_path) + strlen("/targets") + 1;
    size_t name_size = strlen(name) + strlen(TARGET_SUFFIX) + 1;
    char *directory = static_cast<char *>(malloc(directory_size));
    char *file_name = static_cast<char *>(malloc(name_size));
    scoped_free free_directory{directory}, free_file_name{file_name};
    if (directory == nullptr || file_name == nullptr)
        return 1;
    snprintf(directory, directory_size, "%s/targets", token_path);
    snprintf(file_name, name_size, "%s%s", name, TARGET_SUFFIX);
    write_result result = name_is_safe(name)
                              ? write_target_file(directory, file_name, record, secret)
                              : WRITE_OPEN_FAILED;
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
