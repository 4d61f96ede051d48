// The one-go form: the issuer runs as a command whose standard input gets
// the requests, written by a thread of their own, while the calling thread
// reads the answers from its standard output, so neither pipe can fill up
// and stop the other.
#pragma once

#include "qmtoken.h"

#include <cstdint>

struct issuer_run_result {
    int status; // 0 every token, 1 some, 2 none
    uint64_t obtained;
};

// Requests count tokens of the record from the command argv (argv[0] looked
// up in PATH), waiting at most timeout_seconds for each answer line.
// Writes one line per request on standard output and the messages and the
// summary on standard error.
issuer_run_result issuer_run(const target_record *record, uint64_t count, char **argv,
                             int timeout_seconds);
