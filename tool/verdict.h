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

// bverify's answer for a token the scheme checked.
inline char verdict_digit(qmtoken_result verdict) {
    return verdict == QMTOKEN_SUCCESS ? '0' : '1';
}
