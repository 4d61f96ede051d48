// The stream kinds of qtu, bsign and bverify, each a small part over the
// shared pipeline of stream_pipeline.h. The checking kind is declared here
// so that a kind that checks tokens before it does more can build on it.
#pragma once

#include "input.h"
#include "qmtoken.h"
#include "qmtoken_batch.h"
#include "stream_pipeline.h"
#include "token_text.h"
#include "verdict.h"

#include <cstddef>
#include <cstdint>

// Serves bsign's stream to the end of its input, worker w signing with
// signers[w] (the caller owns and frees them): 0 when every line was
// answered, 1 after saying on standard error what failed.
int run_sign_stream(qmtoken_signer *const *signers, int input_fd, unsigned workers);
// The same for bverify's stream over the target; each worker makes its own
// verifier and frees it when the stream ends.
int run_verify_stream(const target_record *record, int input_fd, unsigned workers);

// The CPUs this process may run on (sched_getaffinity), at least 1.
unsigned stream_cpu_count();

// The message that comes with BVERIFY_WRONG_LINE_LENGTH, with the length.
inline constexpr const char *BVERIFY_LINE_LENGTH_REFUSED =
    "Provided token base64 incorrect length for target (should be %i characters).\n";

// The checking kind: a chunk of token lines and the verdict of each.
struct verify_chunk {
    // The tokens of the batch check's largest combination (it takes any
    // number).
    static constexpr size_t LINES = 1024;
    static constexpr int TEXT_MAX = 108; // the text of the longest token
    size_t lines;
    size_t items; // accepted and decoded lines, counted by the worker
    // The accepted lines' texts as the reader took them: the worker decodes
    // them, so that the reader, one thread for all workers, hands the first
    // chunks out sooner.
    char texts[LINES][TEXT_MAX + 1];
    bverify_answer answers[LINES];
    token_text_result refusals[LINES]; // per line, what the decoder said
    int32_t announced[LINES];          // per line, the length its text announced
    uint16_t line_of_item[LINES];
    uint8_t tokens[LINES][TOKEN_BUFFER_BYTES]; // per item
    const uint8_t *token_pointers[LINES];
    qmtoken_result results[LINES]; // per item, the scheme's verdict
};

struct verify_worker {
    qmtoken_verifier *verifier;
    bool verifier_made; // made at the worker's first chunk, in its own thread
};

struct verify_kind {
    using chunk = verify_chunk;
    using worker = verify_worker;
    static constexpr size_t chunk_lines_max = verify_chunk::LINES;
    static constexpr size_t chunk_lines_min = 32;
    static constexpr size_t first_round_lines = 256;
    static constexpr int line_length_max = verify_chunk::TEXT_MAX;
    const target_record *record;
};

int stream_line_length(const verify_kind *kind);
void stream_chunk_begin(const verify_kind *kind, verify_chunk *chunk);
void stream_add_line(const verify_kind *kind, verify_chunk *chunk, stream_line_result taken,
                     const char *text);
// 1 after saying that no memory could be had for the verifier.
int stream_worker_begin(const verify_kind *kind, verify_worker *worker, size_t index);
void stream_worker_end(const verify_kind *kind, verify_worker *worker);
// Decodes the chunk's accepted lines: its items, and for each line that is
// refused the refusal and its answer. Part of stream_work, for kinds built
// on this one.
void verify_chunk_decode(const verify_kind *kind, verify_chunk *chunk);
// The worker's verifier, made at its first call.
qmtoken_verifier *verify_worker_verifier(const verify_kind *kind, verify_worker *worker);
// Decodes the chunk, then checks every decoded token: answers[line_of_item[i]]
// is BVERIFY_VALID or BVERIFY_NOT_VALID for item i.
void stream_work(const verify_kind *kind, verify_worker *worker, verify_chunk *chunk);
bool stream_write(const verify_kind *kind, const verify_chunk *chunk, stream_output *output);
