// The qtu commands: each function returns the exit status. The run_*
// functions apply a command's argument rules; program is argv[0], args the
// words after the command word.
#pragma once

#include "qmtoken.h"
#include "token_text.h"

#include <cstdint>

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

// Target commands (targets.cpp).
int keygen(const char *name, const uint8_t ikm[32], int id_bits, int hash_bits);
int targinfo(const char *name);
int striptarg(const char *name_in, const char *name_out);
int list_targets(bool verbose);

// Issuance (issuance.cpp).
int interactive_request(const char *name, const uint8_t token_id[32],
                        const uint8_t blinding_factor[32]);
int sign_single(const char *name, const char *request_text);
int sign_bulk(const char *name);
// The stream over the given number of workers; sign_bulk takes the CPUs the
// process may run on.
int sign_stream(const char *name, unsigned workers);

// Checking (checking.cpp). The token decoder needs TOKEN_BUFFER_BYTES of
// token and says why it refuses a text.
// What verify_single, inspect_token and the stream give besides the
// scheme's verdicts: the text was refused, or there is no such target.
enum { CHECK_TEXT_REFUSED = 2, CHECK_NO_TARGET = -1 };
int decode_base64_token(const target_record *record, uint8_t *token, const char *text);
int verify_single(const char *name, const char *token_text);
int inspect_token(const char *name, const char *token_text);
int verify_bulk(const char *name);
int verify_stream(const char *name, unsigned workers);
