// The redeem stream: bverify's checking kind under one or more keys, and
// before each chunk's digits are written, the keys of its valid tokens
// recorded in one transaction.
#pragma once

#include "qmtoken.h"
#include "spent_store.h"

#include <cstddef>
#include <cstdint>

// The stream's digit for a valid token that was redeemed before; the others
// are bverify's.
inline constexpr char REDEEM_ANSWER_SPENT = '5';

// The message of a store that failed to record, with its reason.
inline constexpr const char *REDEEM_RECORD_FAILED = "Could not record spent tokens: %s\n";

// The most keys one redeemer holds (the current one and its --also keys).
inline constexpr size_t REDEEM_KEYS_MAX = 8;

// Serves the stream to the end of its input: 0 when every line was answered;
// 1 after saying on standard error what failed (input, output, or the
// store, which ends the stream after the chunks already answered). A token
// is valid when it verifies under any of the key_count records (all of one
// token length), and it is recorded under the key it verified with.
int redeem_run_stream(const target_record *records, size_t key_count, spent_store *store,
                      int input_fd, unsigned workers);
