// Base64 text form of byte strings: RFC 4648 alphabet, "=" padding, never a
// line break. The streaming coders keep their state in caller-owned records;
// the decoder skips every character outside the alphabet and never fails.
#pragma once

#include <cstdint>

struct base64_encodestate {
    int32_t phase;        // bytes of the current 3-byte group consumed: 0..2
    uint8_t pending_bits; // high bits of the next character
};

struct base64_decodestate {
    int32_t phase;        // alphabet characters of the current 4-char group: 0..3
    uint8_t partial_byte; // output byte under assembly
};

void base64_init_encodestate(base64_encodestate *state);
char base64_encode_value(int8_t value);
int32_t base64_encode_block(const uint8_t *in, int32_t count, char *out, base64_encodestate *state);
int32_t base64_encode_blockend(char *out, base64_encodestate *state);
// Writes base64_base64length(count) characters and a NUL.
void base64_encode_oneshot(const uint8_t *in, int32_t count, char *out);

void base64_init_decodestate(base64_decodestate *state);
int32_t base64_decode_value(char c);
int32_t base64_decode_block(const char *in, int32_t count, uint8_t *out, base64_decodestate *state);
// The output area needs one byte more than the decoded length when the text
// ends in "=" (the byte under assembly is stored too).
void base64_decode_oneshot(const char *in, int32_t count, uint8_t *out);

// Decoded length announced by a NUL-terminated text, or -1 when its length is
// not a multiple of four.
int32_t base64_binlength(const char *text);
int32_t base64_base64length(int32_t n);
