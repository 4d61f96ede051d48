// The redeem kind over the shared stream pipeline: lines, decoding, checking
// and writing are the checking kind's. The chunks checked by the time the
// writer comes to them are settled together, in input order, just before
// they are written: the keys of their valid tokens are recorded in one
// transaction, and a token recorded before (earlier in this stream too)
// gets REDEEM_ANSWER_SPENT instead of 0.
#include "redeem_stream.h"

#include "qmtoken_spent.h"
#include "streams.h"

#include <cstdio>
#include <cstdlib>

// Keys recorded in one transaction at most: those of this many chunks.
constexpr size_t GROUP_CHUNKS = 16;
constexpr size_t GROUP_KEYS = GROUP_CHUNKS * verify_chunk::LINES;

struct redeem_kind {
    using chunk = verify_chunk;
    using worker = verify_worker;
    static constexpr size_t chunk_lines_max = verify_kind::chunk_lines_max;
    static constexpr size_t chunk_lines_min = verify_kind::chunk_lines_min;
    static constexpr size_t chunk_lines_shared_max = verify_kind::chunk_lines_shared_max;
    static constexpr int line_length_max = verify_kind::line_length_max;
    verify_kind check;
    spent_store *store;
    size_t token_length;
    size_t key_length;
    // Used by stream_settle_together alone, which runs on one thread: the
    // keys gathered for one transaction, and where each one's answer is.
    size_t gathered;
    uint8_t keys[GROUP_KEYS * QMTOKEN_SPENT_KEY_MAX_BYTES];
    bverify_answer *answer_of_key[GROUP_KEYS];
    uint8_t fresh[GROUP_KEYS];
};

int stream_line_length(const redeem_kind *kind) {
    return stream_line_length(&kind->check);
}

void stream_chunk_begin(const redeem_kind *kind, verify_chunk *chunk) {
    stream_chunk_begin(&kind->check, chunk);
}

void stream_add_line(const redeem_kind *kind, verify_chunk *chunk, stream_line_result taken,
                     const char *text) {
    stream_add_line(&kind->check, chunk, taken, text);
}

int stream_worker_begin(const redeem_kind *kind, verify_worker *worker, size_t index) {
    return stream_worker_begin(&kind->check, worker, index);
}

void stream_worker_end(const redeem_kind *kind, verify_worker *worker) {
    stream_worker_end(&kind->check, worker);
}

void stream_work(const redeem_kind *kind, verify_worker *worker, verify_chunk *chunk) {
    stream_work(&kind->check, worker, chunk);
}

// Records the keys gathered in one transaction; a key recorded before gets
// REDEEM_ANSWER_SPENT. 0, or 1 after saying why not.
static int record_gathered(redeem_kind *kind, stream_output *output) {
    const size_t count = kind->gathered;
    kind->gathered = 0;
    if (count == 0)
        return 0;
    if (spent_store_record(kind->store, kind->keys, count, kind->key_length, kind->fresh) !=
        SPENT_OK) {
        // The answers before it come before the message.
        if (stream_output_flush(output))
            fprintf(stderr, REDEEM_RECORD_FAILED, kind->store->message);
        else
            fprintf(stderr, "%s", QTU_WRITE_FAILED);
        return 1;
    }
    for (size_t j = 0; j < count; ++j)
        if (!kind->fresh[j])
            *kind->answer_of_key[j] = static_cast<bverify_answer>(REDEEM_ANSWER_SPENT);
    return 0;
}

// The checked chunks waiting to be written, settled together: the keys of
// their valid tokens in as few transactions as the buffer allows, each
// chunk's keys in one.
int stream_settle_together(redeem_kind *kind, verify_chunk *const chunks[], size_t count,
                           stream_output *output) {
    for (size_t c = 0; c < count; ++c) {
        verify_chunk *chunk = chunks[c];
        if (kind->gathered + chunk->items > GROUP_KEYS && record_gathered(kind, output) != 0)
            return 1;
        for (size_t i = 0; i < chunk->items; ++i) {
            bverify_answer *answer = &chunk->answers[chunk->line_of_item[i]];
            if (*answer != BVERIFY_VALID)
                continue;
            uint8_t *key = kind->keys + kind->gathered * kind->key_length;
            if (qmtoken_spent_key(chunk->tokens[i], kind->token_length, kind->check.record, key) !=
                QMTOKEN_SUCCESS) {
                *answer = BVERIFY_NOT_VALID; // not reached for a token that verified
                continue;
            }
            kind->answer_of_key[kind->gathered++] = answer;
        }
    }
    return record_gathered(kind, output);
}

// The digits of a settled chunk are owed: flushed at once, so that a crash
// after this loses as few given answers as it can.
bool stream_write(const redeem_kind *kind, const verify_chunk *chunk, stream_output *output) {
    return stream_write(&kind->check, chunk, output) && stream_output_flush(output);
}

int redeem_run_stream(const target_record *record, spent_store *store, int input_fd,
                      unsigned workers) {
    auto *kind = static_cast<redeem_kind *>(calloc(1, sizeof(redeem_kind)));
    if (kind == nullptr) {
        fprintf(stderr, "%s", QTU_OUT_OF_MEMORY);
        return 1;
    }
    kind->check.record = record;
    kind->store = store;
    kind->token_length = static_cast<size_t>(qmtoken_target_token_length(record));
    kind->key_length = qmtoken_spent_key_length(record);
    const int status = stream_run(kind, input_fd, workers);
    free(kind);
    return status;
}
