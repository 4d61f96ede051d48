// The text form of a token.
#include "token_text.h"

#include "base64.h"

#include <cstdio>
#include <cstring>

token_text_result token_text_decode(const target_record *record, uint8_t *token, const char *text,
                                    int32_t *announced) {
    *announced = base64_binlength(text);
    if (*announced == -1)
        return TOKEN_TEXT_NOT_BASE64;
    if (static_cast<size_t>(*announced) != qmtoken_target_token_length(record))
        return TOKEN_TEXT_WRONG_LENGTH;
    // Characters outside the alphabet are skipped and leave bytes unwritten;
    // those must not keep an earlier token's bytes.
    memset(token, 0, TOKEN_BUFFER_BYTES);
    base64_decode_oneshot(text, static_cast<int32_t>(strlen(text)), token);
    return TOKEN_TEXT_DECODED;
}

void print_token_text_refusal(token_text_result refusal, int32_t announced,
                              const target_record *record) {
    if (refusal == TOKEN_TEXT_NOT_BASE64)
        fprintf(stderr, "Invalid base64 provided\n");
    else if (refusal == TOKEN_TEXT_WRONG_LENGTH)
        fprintf(stderr,
                "Provided token (%i bytes) of incorrect length for specified target (%zu "
                "bytes).\n",
                announced, qmtoken_target_token_length(record));
}
