// The target store: one 134-byte file per target under
// <token path>/targets/<name>.target.
#pragma once

#include "qmtoken.h"

// QUILLMERE_TOKEN_PATH exactly as the environment holds it; set once by
// qtu_main before any command runs.
extern const char *token_path;

// What get_target gives: 0 for no usable target file, otherwise
// has_secret_key + 1 (a damaged file with byte 1 above 1 gives more).
enum {
    TARGET_UNKNOWN = 0,
    TARGET_PUBLIC_KEY_ONLY = 1,
    TARGET_WITH_SECRET_KEY = 2,
};

int get_targ_path(const char *name, char **path);
int get_target(const char *name, target_record *record);
// ID bits and hash bits share one range, 1..256.
bool target_bits_in_range(long bits);
bool string_endswith(const char *text, const char *suffix);

// Writes the target under its name, replacing any old one whole; a file with
// a secret key is readable by its owner only. 0 stored; 1 not, after
// open_failed (or the write message) on standard output.
int store_target(const char *name, const target_record *record, bool secret,
                 const char *open_failed);
