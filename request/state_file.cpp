/*
 * Keeps request states and codes in a file of one fixed header and equally sized entries.
 * state_file_create writes a header marked incomplete, state_file_write fills entries, and
 * state_file_seal marks the file complete; an unsealed file is refused by state_file_open. An
 * entry that starts with 1 is waiting, and state_file_wipe zeroes it. Callers close the file after
 * a failure too, since create and open can fail with the descriptor open.
 */
#include "state_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Header layout in bytes: mark 0 to 7, complete flag 8, count 16 to 23, the two bit numbers 24 to
// 27, key from 32. Moving one makes files already written unreadable.
constexpr char MAGIC[8] = {'Q', 'T', 'U', 'R', 'E', 'Q', '0', '1'};
constexpr size_t COMPLETE_AT = 8;
constexpr size_t COUNT_AT = 16;
constexpr size_t ID_BITS_AT = 24;
constexpr size_t HASH_BITS_AT = 26;
constexpr size_t KEY_AT = 32;

// Lowest byte first, whatever the machine: 300 in two bytes becomes 44, 1. load_le works back from
// the last byte, 1 * 256 + 44.
void store_le(uint8_t *out, uint64_t value, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t load_le(const uint8_t *in, size_t bytes) {
    uint64_t value = 0;
    for (size_t i = bytes; i-- > 0;)
        value = value << 8 | in[i];
    return value;
}

// All of size bytes at offset, retrying short writes and interruptions.
bool write_all(int fd, const uint8_t *bytes, size_t size, uint64_t offset) {
    while (size > 0) {
        ssize_t n = pwrite(fd, bytes, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes counts as a failure, as retrying it could loop forever. After 40 of
        // 100 bytes at offset 200, the next round writes 60 at 240.
        if (n <= 0)
            return false;
        bytes += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

// A result below size with failed unset means that the file ended early; callers tell a damaged
// file from a read error by this.
size_t read_all(int fd, uint8_t *bytes, size_t size, uint64_t offset, bool *failed) {
    size_t got = 0;
    *failed = false;
    while (got < size) {
        ssize_t n = pread(fd, bytes + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            *failed = true;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    return got;
}

void header_of(uint8_t header[STATE_FILE_HEADER_BYTES], const target_record *record, bool complete,
               uint64_t count) {
    memset(header, 0, STATE_FILE_HEADER_BYTES);
    memcpy(header, MAGIC, sizeof MAGIC);
    header[COMPLETE_AT] = complete ? 1 : 0;
    store_le(header + COUNT_AT, count, 8);
    store_le(header + ID_BITS_AT, static_cast<uint64_t>(qmtoken_target_id_bits(record)), 2);
    store_le(header + HASH_BITS_AT, static_cast<uint64_t>(qmtoken_target_hash_bits(record)), 2);
    memcpy(header + KEY_AT, record->public_key, QMTOKEN_G2_BYTES);
}

uint64_t entry_offset(uint64_t index) {
    return STATE_FILE_HEADER_BYTES + index * STATE_FILE_ENTRY_BYTES;
}

} // namespace

state_file_result state_file_create(state_file *file, const char *path,
                                    const target_record *record) {
    file->path = path;
    file->count = 0;
    file->record = *record;
    explicit_bzero(file->record.secret_key, sizeof file->record.secret_key);
    file->record.has_secret_key = 0;
    // O_EXCL refuses a path that exists, so the states in an older file are not overwritten.
    // file->fd is then negative, which tells the caller that there is nothing to unlink.
    file->fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file->fd < 0)
        return STATE_FILE_FAILED;
    // The umask may have taken bits away; owner-only is what stays.
    uint8_t header[STATE_FILE_HEADER_BYTES];
    header_of(header, &file->record, false, 0);
    if (fchmod(file->fd, 0600) != 0 || !write_all(file->fd, header, sizeof header, 0))
        return STATE_FILE_FAILED;
    return STATE_FILE_OK;
}

state_file_result state_file_write(state_file *file, uint64_t first, const uint8_t (*states)[64],
                                   const uint8_t (*requests)[48], size_t count) {
    // Entries are built in batches on the stack: 150 of them go out as 64, 64 and 22, at first,
    // first + 64 and first + 128.
    constexpr size_t BLOCK = 64;
    uint8_t block[BLOCK * STATE_FILE_ENTRY_BYTES];
    state_file_result result = STATE_FILE_OK;
    for (size_t done = 0; done < count && result == STATE_FILE_OK; done += BLOCK) {
        const size_t n = std::min(BLOCK, count - done);
        memset(block, 0, sizeof block);
        for (size_t i = 0; i < n; ++i) {
            uint8_t *entry = block + i * STATE_FILE_ENTRY_BYTES;
            entry[0] = 1;
            memcpy(entry + STATE_ENTRY_STATE_AT, states[done + i], QMTOKEN_REQUEST_STATE_BYTES);
            memcpy(entry + STATE_ENTRY_REQUEST_AT, requests[done + i], QMTOKEN_G1_BYTES);
        }
        if (!write_all(file->fd, block, n * STATE_FILE_ENTRY_BYTES, entry_offset(first + done)))
            result = STATE_FILE_FAILED;
    }
    // The block holds secret states, so it is cleared after a failed write as well.
    explicit_bzero(block, sizeof block);
    return result;
}

state_file_result state_file_seal(state_file *file, uint64_t count) {
    // The entries reach the disk before the header that calls them complete.
    if (fdatasync(file->fd) != 0)
        return STATE_FILE_FAILED;
    uint8_t header[STATE_FILE_HEADER_BYTES];
    header_of(header, &file->record, true, count);
    if (!write_all(file->fd, header, sizeof header, 0) || fsync(file->fd) != 0)
        return STATE_FILE_FAILED;
    // state_file_read hands out nothing while count is 0, so entries can be read back only from
    // here on.
    file->count = count;
    return STATE_FILE_OK;
}

state_file_result state_file_open(state_file *file, const char *path) {
    file->path = path;
    // The checks below ask the open descriptor, not the path, so they hold for the very file that
    // is read. O_NONBLOCK keeps the open from waiting on a special file, which S_ISREG then turns
    // away.
    file->fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (file->fd < 0)
        return STATE_FILE_FAILED;
    struct stat status;
    if (fstat(file->fd, &status) != 0)
        return STATE_FILE_FAILED;
    if (!S_ISREG(status.st_mode))
        return STATE_FILE_NOT_REGULAR;
    if (status.st_uid != geteuid())
        return STATE_FILE_FOREIGN;
    if ((status.st_mode & 077) != 0)
        return STATE_FILE_SHARED;
    uint8_t header[STATE_FILE_HEADER_BYTES];
    bool failed = false;
    if (read_all(file->fd, header, sizeof header, 0, &failed) != sizeof header)
        return failed ? STATE_FILE_FAILED : STATE_FILE_NOT_STATE;
    if (memcmp(header, MAGIC, sizeof MAGIC) != 0 || header[COMPLETE_AT] > 1)
        return STATE_FILE_NOT_STATE;
    if (header[COMPLETE_AT] == 0)
        return STATE_FILE_INCOMPLETE;
    file->count = load_le(header + COUNT_AT, 8);
    const auto size = static_cast<uint64_t>(status.st_size);
    // The count comes from the file and may be anything, so it is compared by division, where a
    // product could overflow. Room for 3.5 entries gives 3, so a count of 4 is refused. Testing
    // for the header first keeps the subtraction from wrapping.
    if (size < STATE_FILE_HEADER_BYTES ||
        (size - STATE_FILE_HEADER_BYTES) / STATE_FILE_ENTRY_BYTES < file->count)
        return STATE_FILE_NOT_STATE;
    file->record = target_record{};
    qmtoken_target_set_bits(&file->record, static_cast<int>(load_le(header + ID_BITS_AT, 2)),
                            static_cast<int>(load_le(header + HASH_BITS_AT, 2)));
    memcpy(file->record.public_key, header + KEY_AT, QMTOKEN_G2_BYTES);
    return STATE_FILE_OK;
}

size_t state_file_read(const state_file *file, uint64_t first, uint8_t *entries, size_t count,
                       state_file_result *result) {
    *result = STATE_FILE_OK;
    if (first >= file->count)
        return 0;
    count = static_cast<size_t>(std::min<uint64_t>(count, file->count - first));
    bool failed = false;
    const size_t bytes =
        read_all(file->fd, entries, count * STATE_FILE_ENTRY_BYTES, entry_offset(first), &failed);
    if (bytes != count * STATE_FILE_ENTRY_BYTES)
        *result = failed ? STATE_FILE_FAILED : STATE_FILE_NOT_STATE;
    return bytes / STATE_FILE_ENTRY_BYTES;
}

// Clears the leading 1 too, so the entry no longer waits. The zeros are sure to be on disk only
// after state_file_sync.
state_file_result state_file_wipe(const state_file *file, uint64_t index) {
    const uint8_t zeros[STATE_FILE_ENTRY_BYTES] = {};
    return write_all(file->fd, zeros, sizeof zeros, entry_offset(index)) ? STATE_FILE_OK
                                                                         : STATE_FILE_FAILED;
}

state_file_result state_file_sync(const state_file *file) {
    return fsync(file->fd) == 0 ? STATE_FILE_OK : STATE_FILE_FAILED;
}

state_file_result state_file_remove(state_file *file) {
    struct stat status;
    if (fstat(file->fd, &status) != 0)
        return STATE_FILE_FAILED;
    static const uint8_t zeros[65536] = {};
    const auto size = static_cast<uint64_t>(status.st_size);
    for (uint64_t at = 0; at < size; at += sizeof zeros)
        if (!write_all(file->fd, zeros,
                       static_cast<size_t>(std::min<uint64_t>(sizeof zeros, size - at)), at))
            return STATE_FILE_FAILED;
    // The zeros are synced before the unlink, as the kernel may drop unwritten pages of a deleted
    // file. The descriptor stays open for state_file_close.
    if (fsync(file->fd) != 0 || unlink(file->path) != 0)
        return STATE_FILE_FAILED;
    return STATE_FILE_OK;
}

void state_file_close(state_file *file) {
    if (file->fd >= 0)
        close(file->fd);
    // A second call then finds no descriptor and does nothing.
    file->fd = -1;
}
