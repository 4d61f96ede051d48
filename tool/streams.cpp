// The two stream kinds of qtu over the shared pipeline: bsign signs Token
// Request Codes, bverify checks tokens.
#include "streams.h"

#include "base64.h"
#include "support.h"

#include <cstring>
#include <sched.h>

// ---- bsign: one blinded signature per request line ----

namespace {

// Characters of a Token Request Code and of a blinded signature.
constexpr int POINT_TEXT_LENGTH = 64;

// Two indexes run through a chunk: refused goes by line, while requests, signatures and results go
// by item. With three lines of which the second is refused, lines is 3, items is 2, and the third
// line's request and signature stand at index 1.
struct sign_chunk {
    // The most requests that one fixed-key multiplication signs together.
    static constexpr size_t LINES = 256;
    size_t lines;
    size_t items;        // accepted and decoded lines
    bool refused[LINES]; // per line: not exactly a code's length
    uint8_t requests[LINES][QMTOKEN_G1_BYTES];
    uint8_t signatures[LINES][QMTOKEN_G1_BYTES];
    qmtoken_result results[LINES];
};

struct sign_worker {
    qmtoken_signer *signer;
};

struct sign_kind {
    using chunk = sign_chunk;
    using worker = sign_worker;
    static constexpr size_t chunk_lines_max = sign_chunk::LINES;
    static constexpr size_t chunk_lines_min = 8;
    static constexpr int line_length_max = POINT_TEXT_LENGTH;
    // Indexed by worker, so there must be as many as workers are asked for, and one even when 0
    // are, since the pipeline then still begins a single worker.
    qmtoken_signer *const *signers; // one per worker
};

int stream_line_length(const sign_kind *) {
    return POINT_TEXT_LENGTH;
}

// Only the counts are reset. The arrays keep what an earlier chunk left in them, so nothing at or
// beyond lines or items may be read.
void stream_chunk_begin(const sign_kind *, sign_chunk *chunk) {
    chunk->lines = chunk->items = 0;
}

void stream_add_line(const sign_kind *, sign_chunk *chunk, stream_line_result taken,
                     const char *text) {
    const bool refused = taken != LINE_ACCEPTED;
    chunk->refused[chunk->lines++] = refused;
    if (refused)
        return;
    uint8_t *request = chunk->requests[chunk->items++];
    memset(request, 0, QMTOKEN_G1_BYTES); // skipped characters leave bytes undecoded
    // A text of the right length becomes an item whatever its characters are; its entry in results
    // then decides whether the line gets a signature.
    base64_decode_oneshot(text, POINT_TEXT_LENGTH, request);
}

int stream_worker_begin(const sign_kind *kind, sign_worker *worker, size_t index) {
    worker->signer = kind->signers[index];
    return 0;
}

// Drops the pointer without freeing, because the signer belongs to the caller of run_sign_stream.
void stream_worker_end(const sign_kind *, sign_worker *worker) {
    worker->signer = nullptr;
}

void stream_work(const sign_kind *, sign_worker *worker, sign_chunk *chunk) {
    // A chunk of refused lines alone has nothing to sign, and stream_write then reads no result.
    if (chunk->items > 0)
        qmtoken_sign_requests_with_signer(worker->signer, chunk->requests, chunk->items,
                                          chunk->signatures, chunk->results);
}

bool stream_write(const sign_kind *, const sign_chunk *chunk, stream_output *output) {
    size_t item = 0;
    for (size_t k = 0; k < chunk->lines; ++k) {
        const bool accepted = !chunk->refused[k];
        // Counts the accepted lines again in the order stream_add_line stored them, which is how a
        // line finds its item. The 0 for a refused line is never used as an index.
        const size_t i = accepted ? item++ : 0;
        if (accepted && chunk->results[i] == QMTOKEN_SUCCESS) {
            char line[POINT_TEXT_LENGTH + 2];
            base64_encode_oneshot(chunk->signatures[i], QMTOKEN_G1_BYTES, line);
            // Set after encoding, so that the newline replaces anything the encoder put behind the
            // text.
            line[POINT_TEXT_LENGTH] = '\n';
            if (!stream_output_answer(output, line, POINT_TEXT_LENGTH + 1))
                return false;
            continue;
        }
        if (!stream_output_flush(output))
            return false;
        // A failed line gets its message and no line on standard output. It neither ends the
        // stream nor changes the exit status.
        fprintf(stderr, "%s", accepted ? QTU_SIGNING_FAILED : "Invalid request length\n");
    }
    return true;
}

} // namespace

int run_sign_stream(qmtoken_signer *const *signers, int input_fd, unsigned workers) {
    // May live on this stack frame, because stream_run joins its threads before it returns.
    sign_kind kind{signers};
    return stream_run(&kind, input_fd, workers);
}

// ---- bverify: one answer digit per token line ----

int stream_line_length(const verify_kind *kind) {
    return base64_base64length(static_cast<int32_t>(qmtoken_target_token_length(kind->record)));
}

void stream_chunk_begin(const verify_kind *, verify_chunk *chunk) {
    chunk->lines = chunk->items = 0;
}

static bverify_answer answer_for_refusal(token_text_result refusal) {
    switch (refusal) {
    case TOKEN_TEXT_NOT_BASE64:
        return BVERIFY_NOT_BASE64;
    case TOKEN_TEXT_WRONG_LENGTH:
        return BVERIFY_WRONG_TOKEN_LENGTH;
    case TOKEN_TEXT_DECODED:
        break;
    }
    return BVERIFY_NOT_VALID; // not reached: a decoded text is checked
}

void stream_add_line(const verify_kind *kind, verify_chunk *chunk, stream_line_result taken,
                     const char *text) {
    const size_t k = chunk->lines++;
    chunk->refusals[k] = TOKEN_TEXT_DECODED;
    if (taken != LINE_ACCEPTED) {
        chunk->answers[k] = BVERIFY_WRONG_LINE_LENGTH;
        return;
    }
    chunk->answers[k] = BVERIFY_NOT_VALID; // until checked
    // The accepted line's characters and its NUL, as the reader left them.
    memcpy(chunk->texts[k], text, static_cast<size_t>(stream_line_length(kind)) + 1);
}

void verify_chunk_decode(const verify_kind *kind, verify_chunk *chunk) {
    chunk->items = 0;
    for (size_t k = 0; k < chunk->lines; ++k) {
        if (chunk->answers[k] == BVERIFY_WRONG_LINE_LENGTH)
            continue;
        chunk->refusals[k] = token_text_decode(kind->record, chunk->tokens[chunk->items],
                                               chunk->texts[k], &chunk->announced[k]);
        if (chunk->refusals[k] != TOKEN_TEXT_DECODED) {
            chunk->answers[k] = answer_for_refusal(chunk->refusals[k]);
            continue;
        }
        chunk->line_of_item[chunk->items++] = static_cast<uint16_t>(k);
    }
}

// Only the memory here, so that a stream without it ends before it starts;
// the key's work waits for the worker's own thread.
int stream_worker_begin(const verify_kind *, verify_worker *worker, size_t) {
    worker->verifier_made = false;
    worker->verifier = static_cast<qmtoken_verifier *>(malloc(qmtoken_verifier_sizeof()));
    if (worker->verifier == nullptr) {
        fprintf(stderr, "%s", QTU_OUT_OF_MEMORY);
        return 1;
    }
    return 0;
}

qmtoken_verifier *verify_worker_verifier(const verify_kind *kind, verify_worker *worker) {
    if (!worker->verifier_made) {
        // A key that is not usable leaves a verifier that finds every token
        // not valid, as qmtoken_verify_token does: the stream answers either
        // way.
        const qmtoken_result usable = qmtoken_verifier_init(worker->verifier, kind->record);
        static_cast<void>(usable);
        worker->verifier_made = true;
    }
    return worker->verifier;
}

void stream_worker_end(const verify_kind *, verify_worker *worker) {
    free(worker->verifier);
    worker->verifier = nullptr;
}

static void verify_items(const verify_kind *kind, verify_worker *worker, verify_chunk *chunk) {
    for (size_t i = 0; i < chunk->items; ++i)
        chunk->token_pointers[i] = chunk->tokens[i];
    // The library draws its coefficients itself, never waiting for the
    // kernel; without them it checks each token on its own.
    qmtoken_verify_batch(verify_worker_verifier(kind, worker), chunk->token_pointers, chunk->items,
                         chunk->results);
}

void stream_work(const verify_kind *kind, verify_worker *worker, verify_chunk *chunk) {
    verify_chunk_decode(kind, chunk);
    if (chunk->items == 0)
        return;
    verify_items(kind, worker, chunk);
    for (size_t i = 0; i < chunk->items; ++i)
        chunk->answers[chunk->line_of_item[i]] = verdict_digit(chunk->results[i]);
}

bool stream_write(const verify_kind *kind, const verify_chunk *chunk, stream_output *output) {
    for (size_t k = 0; k < chunk->lines; ++k) {
        const bverify_answer answer = chunk->answers[k];
        // Both tests are needed, since a line of the wrong length carries TOKEN_TEXT_DECODED as
        // its refusal.
        const bool refused =
            answer == BVERIFY_WRONG_LINE_LENGTH || chunk->refusals[k] != TOKEN_TEXT_DECODED;
        if (refused) {
            if (!stream_output_flush(output))
                return false;
            if (answer == BVERIFY_WRONG_LINE_LENGTH)
                fprintf(stderr, BVERIFY_LINE_LENGTH_REFUSED, stream_line_length(kind));
            else
                print_token_text_refusal(chunk->refusals[k], chunk->announced[k], kind->record);
        }
        // Unlike bsign, a refused line is answered here too, after its message, so the digits on
        // standard output match the input lines one to one.
        if (!stream_output_digit(output, answer))
            return false;
    }
    return true;
}

int run_verify_stream(const target_record *record, int input_fd, unsigned workers) {
    verify_kind kind{record};
    return stream_run(&kind, input_fd, workers);
}

unsigned stream_cpu_count() {
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof cpus, &cpus) != 0)
        return 1;
    const int count = CPU_COUNT(&cpus);
    return count > 1 ? static_cast<unsigned>(count) : 1;
}
