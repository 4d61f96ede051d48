// The two streams, bsign and bverify, served by one reader, a pool of
// workers and one writer that answers in input order, over the CPUs the
// process may run on. With one worker everything runs in the calling thread
// and no thread is started.
#pragma once

#include "qmtoken.h"

#include <cstddef>

enum stream_kind { STREAM_SIGN, STREAM_VERIFY };

// The answer of a token line without exactly the wanted number of
// characters, and its message (with that number).
inline constexpr int STREAM_REFUSED_BY_LENGTH = 2;
inline constexpr const char *STREAM_LENGTH_REFUSED =
    "Provided token base64 incorrect length for target (should be %i characters).\n";

// A step of the caller's between checking tokens and writing their answers
// (STREAM_VERIFY only). It is called on one thread, for every chunk, in
// input order, with the chunk's decoded tokens; answers[i] is the digit that will be
// written for tokens[i] (QMTOKEN_VALID for a valid token), and the step may
// change it. The answers of a chunk are written only after a call with last
// set, for that chunk or a later one, so a step may gather several chunks and
// settle them together. It returns 0 to go on, or 1, having said why on
// standard error, to end the stream with status 1 before the answers of the
// chunks since its last successful call with last set.
struct stream_step {
    int (*after_check)(void *context, const uint8_t *const tokens[], size_t count, int answers[],
                       bool last);
    void *context;
};

struct stream_setup {
    stream_kind kind;
    const target_record *record;    // STREAM_VERIFY: the target
    const qmtoken_signing_key *key; // STREAM_SIGN: the decoded secret key
    int input_fd;
    unsigned workers;
    const stream_step *step; // or nullptr
};

// Serves the stream to the end of its input: 0 when every line was answered;
// 1 when input could not be read or output could not be written (said on
// standard error). Each worker keeps its own copy of the key or its own
// verifier, and wipes or frees it when the stream ends.
int run_stream(const stream_setup *setup);

// The CPUs this process may run on (sched_getaffinity), at least 1.
unsigned stream_cpu_count();
