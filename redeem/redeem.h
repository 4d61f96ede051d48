// qtu-redeem: spends tokens once against the spent-token store.
//   qtu-redeem [--store STORE] TARGET [--also TARGET]...          a stream, like qtu bverify
//   qtu-redeem [--store STORE] TARGET [--also TARGET]... TOKEN    one token
//   qtu-redeem [--store STORE] --retire TARGET|PUBLICKEY [--force]
//   qtu-redeem [--store STORE] --keys
#pragma once

#include <cstddef>

// Exit statuses of the one-token form; 2 to 5 are also the stream's digits.
enum redeem_status {
    REDEEM_REDEEMED = 0,     // valid, and recorded as spent by this answer
    REDEEM_NOT_VALID = 1,    // also the stream's status for any failure, and a refused retirement
    REDEEM_SPENT_BEFORE = 5, // valid, and redeemed before
    REDEEM_STORE_FAILED = 6, // no answer: the store failed, or the answer could not be written
    REDEEM_USAGE = 7,        // wrong arguments
    REDEEM_NO_TARGET = 255,  // a target cannot be opened
};

int redeem_main(int argc, char **argv);

// Where the store is when no --store is given: QUILLMERE_SPENT_STORE when
// set and not empty, else spent.sqlite in the token path. Written into
// buffer (size bytes); false when it does not fit.
bool redeem_default_store(char *buffer, size_t size);
