// qtu-request: many tokens of a target for the requester.
//   qtu-request [--timeout SECONDS] TARGET COUNT -- COMMAND [ARG...]
//   qtu-request TARGET COUNT --state FILE
//   qtu-request --finish FILE
//   qtu-request --requests FILE
#pragma once

#include <cstdint>

// Exit statuses.
enum request_status {
    REQUEST_ALL = 0,    // every token obtained (or, --state and --requests: done)
    REQUEST_SOME = 1,   // some tokens obtained, not all
    REQUEST_NONE = 2,   // no token obtained
    REQUEST_FAILED = 3, // nothing done: no target, a refused or unusable state file
    REQUEST_USAGE = 4,  // wrong arguments
};

// The most tokens one run asks for.
inline constexpr uint64_t REQUEST_COUNT_MAX = 100000000;
// Seconds of waiting for an answer line before the issuer is stopped.
inline constexpr int REQUEST_TIMEOUT_DEFAULT = 60;

int request_main(int argc, char **argv);
