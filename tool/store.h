// The target store: one 134-byte file per target under
// <token path>/targets/<name>.target.
#pragma once

#include "qmtoken.h"

#include <string_view>

// QUILLMERE_TOKEN_PATH exactly as the environment holds it; set once per
// process, before any target is read, by the program's entry: qtu_main in
// qtu, redeem_main in qtu-redeem.
extern const char *token_path;

// What ends the file name of every target (a literal: data() ends in a zero).
inline constexpr std::string_view TARGET_SUFFIX = ".target";

// What get_target gives: 0 for no usable target file, otherwise
// has_secret_key + 1 (a damaged file with byte 1 above 1 gives more).
enum {
    TARGET_UNKNOWN = 0,
    TARGET_PUBLIC_KEY_ONLY = 1,
    TARGET_WITH_SECRET_KEY = 2,
};

// The exit status of keygen and strip when the new target has replaced the
// old one but what followed failed: the targets directory could not be
// synced, or strip's success message could not be written.
inline constexpr int TARGET_REPLACED_THEN_FAILED = 3;

// <token path>/targets, in newly allocated memory of exactly the needed size
// that the caller frees; 0, or 1 without memory.
int get_targets_dir_path(char **path);
// <token path>/targets/<name>.target, likewise.
int get_targ_path(const char *name, char **path);
int get_target(const char *name, target_record *record);
// ID bits and hash bits share one range, 1..256.
bool target_bits_in_range(long bits);
bool string_endswith(const char *text, const char *suffix);

// Writes the target under its name, replacing any old one whole. A file with
// a secret key has mode 0600; one without is never writable by group or
// others and readable by them as the umask allows. Results: 0 stored; 1 not
// (the old target untouched), after open_failed (or the write message) on
// standard output; TARGET_REPLACED_THEN_FAILED in place but not synced,
// after its message on standard output.
int store_target(const char *name, const target_record *record, bool secret,
                 const char *open_failed);
