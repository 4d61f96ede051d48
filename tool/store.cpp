// The target store: one 134-byte file per target under <token path>/targets.
#include "store.h"

#include "scoped_wipe.h"
#include "support.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <initializer_list>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

const char *token_path = nullptr;

namespace {

constexpr std::string_view TARGETS_DIRECTORY = "/targets";

constexpr const char *WRITE_FAILED_MESSAGE = "Could not write target file. Exiting.\n";
constexpr const char *NOT_SYNCED_MESSAGE =
    "New target file in place but not synced: it has replaced any old one, and a crash may "
    "still undo that. Exiting.\n";

enum write_result { WRITE_DONE, WRITE_OPEN_FAILED, WRITE_FAILED, WRITE_NOT_SYNCED };

// The parts one after another in newly allocated memory of exactly the
// needed size; nullptr without memory.
char *joined(std::initializer_list<std::string_view> parts) {
    size_t size = 1;
    for (std::string_view part : parts)
        size += part.size();
    char *text = static_cast<char *>(malloc(size));
    if (text == nullptr)
        return nullptr;
    char *at = text;
    for (std::string_view part : parts) {
        memcpy(at, part.data(), part.size());
        at += part.size();
    }
    *at = '\0';
    return text;
}

// A name with a "/" could reach outside the targets directory.
bool name_is_safe(const char *name) {
    return strchr(name, '/') == nullptr;
}

// Where a write can leave a file under a name of its own: the short hidden
// name ".qtu-<pid>-<n>" (whatever the target's name), under which a new file
// is linked before it is renamed over an existing target. A write killed in
// between leaves it behind; a later write removes it.
constexpr std::string_view LEFTOVER_PREFIX = ".qtu-";
constexpr unsigned LEFTOVER_ATTEMPTS = 1000;

// Whether text is a decimal number as "%u" writes it (no sign, no leading
// zero) below limit.
bool is_plain_number(std::string_view text, unsigned long limit) {
    if (text.empty() || text.size() > 10 || (text[0] == '0' && text.size() > 1))
        return false;
    unsigned long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    return value < limit;
}

// Only a name of the exact form that leftover_name writes; no target name
// ("<name>.target") ever has it.
bool is_leftover_name(std::string_view name) {
    if (!name.starts_with(LEFTOVER_PREFIX))
        return false;
    name.remove_prefix(LEFTOVER_PREFIX.size());
    size_t dash = name.find('-');
    if (dash == std::string_view::npos)
        return false;
    std::string_view pid = name.substr(0, dash);
    return is_plain_number(pid, static_cast<unsigned long>(INT_MAX) + 1) && pid != "0" &&
           is_plain_number(name.substr(dash + 1), LEFTOVER_ATTEMPTS);
}

// A fresh leftover name for this process.
void leftover_name(char *buffer, size_t size, unsigned attempt) {
    snprintf(buffer, size, "%.*s%ld-%u", static_cast<int>(LEFTOVER_PREFIX.size()),
             LEFTOVER_PREFIX.data(), static_cast<long>(getpid()), attempt);
}

bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A writer holds an exclusive lock on its file from before the file has a
// name until it has been renamed into place (see write_target_file). Process
// numbers cannot tell a live writer in another pid namespace or on another
// host from a dead one; the lock can, as far as the file system passes locks
// on. So a leftover goes only when its lock is free at once, and only while
// that lock is held, so that no other cleanup can remove the name meanwhile
// and let a new writer take it. The name must still be the locked file: the
// writer renames it away before it lets go of the lock.
void remove_if_abandoned(int directory, const char *name) {
    struct stat named;
    if (fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode))
        return;
    int fd = openat(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat opened;
    if (fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(opened, named))
        unlinkat(directory, name, 0);
    close(fd);
}

// Removes the leftovers of writers that no longer run.
void remove_leftovers(int directory) {
    int scan = dup(directory);
    if (scan < 0)
        return;
    DIR *entries = fdopendir(scan);
    if (entries == nullptr) {
        close(scan);
        return;
    }
    while (const dirent *entry = readdir(entries))
        if (is_leftover_name(entry->d_name))
            remove_if_abandoned(directory, entry->d_name);
    closedir(entries);
}

// Creates a file under a fresh leftover name, locked and still under that
// name (a cleanup may remove a file between its creation and its lock: then
// the next name is tried). -1 with errno on failure.
int create_locked_leftover(int directory, char *name, size_t size, mode_t mode) {
    for (unsigned attempt = 0; attempt < LEFTOVER_ATTEMPTS; ++attempt) {
        leftover_name(name, size, attempt);
        int fd = openat(directory, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return -1;
        }
        struct stat opened, named;
        // Without locks on this file system the file stays unlocked: a
        // cleanup can then remove it, and the rename reports the failure.
        if (flock(fd, LOCK_EX) != 0 && errno != ENOLCK && errno != EOPNOTSUPP && errno != EINVAL) {
            int error = errno;
            close(fd);
            unlinkat(directory, name, 0);
            errno = error;
            return -1;
        }
        if (fstat(fd, &opened) == 0 && fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            same_file(opened, named))
            return fd;
        close(fd);
    }
    errno = EEXIST;
    return -1;
}

// The errors of putting a file under the target's name that an open of that
// name for writing would also meet: reported as a file that cannot be opened.
bool name_cannot_be_opened(int error) {
    return error == ENAMETOOLONG || error == EISDIR || error == ENOTDIR || error == EACCES ||
           error == EPERM || error == EROFS || error == ENOENT || error == ELOOP;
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
// written through). With unnamed false the file already has the name
// temp_name. Only WRITE_DONE means that the final name changed.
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
        for (unsigned attempt = 0; attempt < LEFTOVER_ATTEMPTS && linked != 0; ++attempt) {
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
        return name_cannot_be_opened(error) ? WRITE_OPEN_FAILED : WRITE_FAILED;
    }
    return WRITE_DONE;
}

// Creates the new file: unnamed where the file system and /proc allow it,
// else under a leftover name (then *unnamed is false). Locked from the start
// either way, for remove_if_abandoned. -1 on failure.
int create_file(int directory, mode_t mode, bool *unnamed, char *temp_name, size_t temp_size) {
    int fd = -1;
    errno = EOPNOTSUPP;
    if (access("/proc/self/fd", F_OK) == 0)
        fd = openat(directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd >= 0) {
        *unnamed = true;
        // Uncontended: nothing else can reach a file without a name. Without
        // locks on this file system the file stays unlocked (as above).
        flock(fd, LOCK_EX | LOCK_NB);
        return fd;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return -1;
    *unnamed = false;
    return create_locked_leftover(directory, temp_name, temp_size, mode);
}

// Writes the record as the file final_name of directory, so that a failure
// before the final name changes leaves any old target whole and no copy of
// the record behind. The mode is set exactly, whatever the umask: 0600 with
// a secret key; without one 0644 less what the umask takes from group and
// others. The bytes go straight to the file, through no stdio buffer that
// would keep a copy of the key after it is freed.
write_result write_target_file(const char *directory_path, const char *final_name,
                               const target_record *record, bool secret) {
    int directory = open(directory_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0)
        return WRITE_OPEN_FAILED;
    remove_leftovers(directory);
    const mode_t created = secret ? 0600 : 0644;
    char temp_name[64] = "";
    bool unnamed = true;
    int fd = create_file(directory, created, &unnamed, temp_name, sizeof temp_name);
    if (fd < 0) {
        close(directory);
        return WRITE_OPEN_FAILED;
    }
    write_result result = WRITE_FAILED;
    struct stat status;
    bool written = fstat(fd, &status) == 0 &&
                   fchmod(fd, secret ? 0600 : ((status.st_mode & 0644) | 0600)) == 0 &&
                   write_all(fd, record, sizeof *record) && fsync(fd) == 0;
    if (written)
        result = place_file(directory, fd, unnamed, temp_name, sizeof temp_name, final_name);
    else if (!unnamed)
        unlinkat(directory, temp_name, 0);
    // From here the new target is in place: what still fails cannot give
    // the old one back.
    if (close(fd) != 0 && result == WRITE_DONE)
        result = WRITE_NOT_SYNCED;
    if (result == WRITE_DONE && fsync(directory) != 0)
        result = WRITE_NOT_SYNCED;
    close(directory);
    return result;
}

} // namespace

bool target_bits_in_range(long bits) {
    return bits >= QMTOKEN_MIN_ID_BITS && bits <= QMTOKEN_MAX_ID_BITS;
}

int get_targets_dir_path(char **path) {
    char *built = joined({token_path, TARGETS_DIRECTORY});
    if (built == nullptr)
        return 1;
    *path = built;
    return 0;
}

int get_targ_path(const char *name, char **path) {
    char *built = joined({token_path, TARGETS_DIRECTORY, "/", name, TARGET_SUFFIX});
    if (built == nullptr)
        return 1;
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

// The errors that mean no file of that name: a missing file or directory, or
// a name too long to name any file. Every other failure to open is a file
// that is there but cannot be read.
static bool means_absent(int error) {
    return error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG;
}

// A record that says it holds a secret key must hold one in 1..r-1: the
// scheme refuses any other, so such a file can sign nothing. Decoding the
// key is the scheme's own test of it.
static bool secret_key_in_range(const target_record *record) {
    if (record->has_secret_key != 1)
        return true;
    qmtoken_signing_key key;
    scoped_wipe wipe_key{&key, sizeof key};
    return qmtoken_signing_key_init(&key, record) == QMTOKEN_SUCCESS;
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
    if (fd < 0) {
        if (!means_absent(errno))
            fprintf(stderr, "Target file %s is damaged or unreadable.\n", path);
        return TARGET_UNKNOWN;
    }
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
        !target_bits_in_range(qmtoken_target_hash_bits(&loaded)) || !secret_key_in_range(&loaded)) {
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
    char *directory = nullptr;
    if (get_targets_dir_path(&directory) != 0)
        return 1;
    scoped_free free_directory{directory};
    char *file_name = joined({name, TARGET_SUFFIX});
    scoped_free free_file_name{file_name};
    if (file_name == nullptr)
        return 1;
    write_result result = name_is_safe(name)
                              ? write_target_file(directory, file_name, record, secret)
                              : WRITE_OPEN_FAILED;
    switch (result) {
    case WRITE_DONE:
        return 0;
    case WRITE_OPEN_FAILED:
        printf("%s", open_failed);
        return 1;
    case WRITE_FAILED:
        printf("%s", WRITE_FAILED_MESSAGE);
        return 1;
    case WRITE_NOT_SYNCED:
        printf("%s", NOT_SYNCED_MESSAGE);
        return TARGET_REPLACED_THEN_FAILED;
    }
    return 1;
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
