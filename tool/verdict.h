// What qtu makes of the scheme's verdict on a token, in one place: the exit
// status of verify, inspect and ireq, and the answer digit of bverify.
#pragma once

#include "qmtoken.h"

// Exit statuses of verify, inspect and ireq for a token that was checked.
enum token_status { TOKEN_VERIFIED = 0, TOKEN_NOT_VERIFIED = 1 };

// A signature outside G1 is as not verified as any other refusal.
inline token_status verdict_status(qmtoken_result verdict) {
    return verdict == QMTOKEN_SUCCESS ? TOKEN_VERIFIED : TOKEN_NOT_VERIFIED;
}

// The answers of bverify: one digit on standard output per line read.
enum bverify_answer : char {
    BVERIFY_VALID = '0',
    BVERIFY_NOT_VALID = '1',          // wrong signature, altered ID, or no point of G1
    BVERIFY_WRONG_LINE_LENGTH = '2',  // not exactly the target's token text length
    BVERIFY_NOT_BASE64 = '3',         // its length up to a NUL is no multiple of four
    BVERIFY_WRONG_TOKEN_LENGTH = '4', // its trailing "=" announce another token length
};

// bverify's answer for a token the scheme checked.
inline bverify_answer verdict_digit(qmtoken_result verdict) {
    return verdict == QMTOKEN_SUCCESS ? BVERIFY_VALID : BVERIFY_NOT_VALID;
}
