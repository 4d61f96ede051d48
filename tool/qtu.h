// The qtu front end: entry and dispatch, the target store, and the issuance
// and checking commands. Every command function returns the exit status.
#pragma once

#include "qmtoken.h"

#include <cstddef>
#include <cstdint>

// QUILLMERE_TOKEN_PATH exactly as the environment holds it; set once by
// qtu_main before any command runs.
extern const char *token_path;

// Entry (qtu.cpp).
int qtu_main(int argc, char **argv);
void print_help(const char *program_name);
void print_path();
// Byte k from characters 2k and 2k + 1, each pair read by strtol base 16.
void lendian_from_hex_string(uint8_t *out, const char *hex, int n);
// Fills all count bytes from getrandom with the given flags, retrying on EINTR
// and short reads; 0 on success, 1 when the kernel cannot deliver.
int qtu_random_bytes(uint8_t *buffer, size_t count, unsigned int flags);
inline constexpr const char *QTU_RANDOMNESS_FAILED =
    "Could not obtain randomness from the kernel.\n";

// Argument rules of each command: program is argv[0], args the words after
// the command word.
int run_list(const char *program, int nargs, char **args);
int run_keygen(const char *program, int nargs, char **args);
int run_info(const char *program, int nargs, char **args);
int run_strip(const char *program, int nargs, char **args);
int run_ireq(const char *program, int nargs, char **args);
int run_sign(const char *program, int nargs, char **args);
int run_bsign(const char *program, int nargs, char **args);
int run_verify(const char *program, int nargs, char **args);
int run_bverify(const char *program, int nargs, char **args);
int run_inspect(const char *program, int nargs, char **args);

// Target store (targets.cpp).
int get_targ_path(const char *name, char **path);
// 0: no usable target file; otherwise has_secret_key + 1.
int get_target(const char *name, target_record *record);
int keygen(const char *name, const uint8_t ikm[32], int id_bits, int hash_bits);
int targinfo(const char *name);
int striptarg(const char *name_in, const char *name_out);
int list_targets(bool verbose);
bool string_endswith(const char *text, const char *suffix);

// Issuance (issuance.cpp).
// 0 when exactly size - 2 characters precede the newline, else 1.
int get_fixed_length(char *buffer, int size);
// What the stream loops of bsign and bverify look at before each read,
// without consuming anything: more input, end of input, or a read error.
enum input_status { INPUT_MORE, INPUT_END, INPUT_ERROR };
input_status peek_input();
inline constexpr const char *QTU_READ_FAILED = "Could not read standard input.\n";
inline constexpr const char *QTU_WRITE_FAILED = "Could not write to standard output.\n";
int interactive_request(const char *name, const uint8_t token_id[32],
                        const uint8_t blinding_factor[32]);
int sign_single(const char *name, const char *request_text);
int sign_bulk(const char *name);

// Checking (checking.cpp).
// 0 decoded; 3 not base64 by its length; 4 decoded length differs from the
// target's token length. Token needs 81 bytes.
int decode_base64_token(const target_record *record, uint8_t *token, const char *text);
int verify_single(const char *name, const char *token_text);
int inspect_token(const char *name, const char *token_text);
int verify_bulk(const char *name);
