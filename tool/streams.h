// The two streams, bsign and bverify, served by one reader, a pool of
// workers and one writer that answers in input order, over the CPUs the
// process may run on. With one worker everything runs in the calling thread
// and no thread is started.
#pragma once

#include "qmtoken.h"

enum stream_kind { STREAM_SIGN, STREAM_VERIFY };

struct stream_setup {
    stream_kind kind;
    const target_record *record;     // STREAM_VERIFY: the target
    const qmtoken_signing_key *keys; // STREAM_SIGN: the decoded secret key, one per worker
    int input_fd;
    unsigned workers;
};

// Serves the stream to the end of its input: 0 when every line was answered;
// 1 when input could not be read or output could not be written (said on
// standard error). Each signing worker uses its own key of keys, which the
// caller owns and wipes; each checking worker makes its own verifier and
// frees it when the stream ends.
int run_stream(const stream_setup *setup);

// The CPUs this process may run on (sched_getaffinity), at least 1.
unsigned stream_cpu_count();
