// The state file of the two-step form: the Blinding Factors and Token IDs of
// requests whose answers come later, with the target's public key.
//
// Layout, all counts little-endian:
//   header, 128 bytes: "QTUREQ01"; byte 8: 1 once every entry is written
//   and synced (0 before); bytes 16..24: the count of entries; 24..26: ID
//   bits; 26..28: hash bits; 32..128: the compressed public key.
//   entries, 128 bytes each: byte 0: 1 while the state waits for its token,
//   0 once wiped (the whole entry is then zero); 16..80: the request state
//   (factor, Token ID); 80..128: the Token Request Code.
#pragma once

#include "qmtoken.h"

#include <cstddef>
#include <cstdint>

inline constexpr size_t STATE_FILE_HEADER_BYTES = 128;
inline constexpr size_t STATE_FILE_ENTRY_BYTES = 128;
inline constexpr size_t STATE_ENTRY_STATE_AT = 16;
inline constexpr size_t STATE_ENTRY_REQUEST_AT = 80;

struct state_file {
    int fd = -1;
    const char *path = nullptr;
    uint64_t count = 0;   // entries
    target_record record; // public key and bits; no secret key
};

enum state_file_result {
    STATE_FILE_OK = 0,
    STATE_FILE_FAILED,      // a system call failed: errno says why
    STATE_FILE_SHARED,      // readable or writable by group or others
    STATE_FILE_FOREIGN,     // owned by another user
    STATE_FILE_NOT_REGULAR, // not a regular file
    STATE_FILE_NOT_STATE,   // no state file of ours, or cut short
    STATE_FILE_INCOMPLETE,  // its writing never ended: its requests were never shown
};

// Creates path exclusively (never over an existing file or through a
// symbolic link), mode 0600 whatever the umask, with an unfinished header.
state_file_result state_file_create(state_file *file, const char *path,
                                    const target_record *record);
// Writes entries first.. of states and requests (count of them), all waiting.
state_file_result state_file_write(state_file *file, uint64_t first,
                                   const uint8_t (*states)[QMTOKEN_REQUEST_STATE_BYTES],
                                   const uint8_t (*requests)[QMTOKEN_G1_BYTES], size_t count);
// Marks the file complete with count entries and syncs it to the disk.
state_file_result state_file_seal(state_file *file, uint64_t count);
// Opens an existing complete state file for reading and wiping, refusing
// one that others may read or write, or that another user owns.
state_file_result state_file_open(state_file *file, const char *path);
// Reads up to count entries from first on (the whole entries, waiting or
// wiped) into entries (count * STATE_FILE_ENTRY_BYTES bytes): how many.
size_t state_file_read(const state_file *file, uint64_t first, uint8_t *entries, size_t count,
                       state_file_result *result);
// Zeroes the entry at index.
state_file_result state_file_wipe(const state_file *file, uint64_t index);
state_file_result state_file_sync(const state_file *file);
// Overwrites the whole file with zeros, syncs it and removes it.
state_file_result state_file_remove(state_file *file);
void state_file_close(state_file *file);
