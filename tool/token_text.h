// The text form of a token: its length checks and decoding, and the words
// for a text that is refused.
#pragma once

#include "qmtoken.h"

#include <cstdint>

// What the decoder says of a text; the values are those decode_base64_token
// returns.
enum token_text_result {
    TOKEN_TEXT_DECODED = 0,
    TOKEN_TEXT_NOT_BASE64 = 3,  // its length is no multiple of four
    TOKEN_TEXT_WRONG_LENGTH = 4 // it decodes to another length than the target's tokens
};

// The longest token and the byte the decoder stores past a text ending in "=".
inline constexpr int TOKEN_BUFFER_BYTES = QMTOKEN_MAX_TOKEN_BYTES + 1;

// Decodes text into token (TOKEN_BUFFER_BYTES) when its length and trailing
// "=" announce the target's token length; announced gets that length. Says
// nothing.
token_text_result token_text_decode(const target_record *record, uint8_t *token, const char *text,
                                    int32_t *announced);
// The message for a refusal of token_text_decode, on standard error.
void print_token_text_refusal(token_text_result refusal, int32_t announced,
                              const target_record *record);
