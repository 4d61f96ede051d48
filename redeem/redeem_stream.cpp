// The redeem kind over the shared stream pipeline: lines, decoding, checking
// and writing are the checking kind's; settling a chunk, in input order just
// before it is written, records its valid tokens, and a token recorded
// before (earlier in this stream too) gets REDEEM_ANSWER_SPENT instead of 0.
#include "redeem_stream.h"

#include "qmtoken_spent.h"
#include "streams.h"

#include <cstdio>
#include <cstdlib>

struct redeem_kind {
    using chunk = verify_chunk;
    using worker = verify_worker;
    static constexpr size_t chunk_lines_max = verify_kind::chunk_lines_max;
    static constexpr size_t chunk_lines_min = verify_kind::chunk_lines_min;
    static constexpr int line_length_max = verify_kind::line_length_max;
    verify_kind check;
    spent_store *store;
    size_t token_length;
    size_t key_length;
    // Used by stream_settle alone, which runs on one thread.
    uint8_t keys[verify_chunk::LINES * QMTOKEN_SPENT_KEY_MAX_BYTES];
    uint16_t line_of_key[verify_chunk::LINES];
    uint8_t fresh[verify_chunk::LINES];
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

int stream_settle(redeem_kind *kind, verify_chunk *chunk) {
    size_t count = 0;
    for (size_t i = 0; i < chunk->items; ++i) {
        const uint16_t line = chunk->line_of_item[i];
        if (chunk->answers[line] != BVERIFY_VALID)
            continue;
        uint8_t *key = kind->keys + count * kind->key_length;
        if (qmtoken_spent_key(chunk->tokens[i], kind->token_length, kind->check.record, key) !=
            QMTOKEN_SUCCESS) {
            chunk->answers[line] = BVERIFY_NOT_VALID; // not reached for a token that verified
            continue;
        }
        kind->line_of_key[count++] = line;
    }
    if (count == 0)
        return 0;
    if (spent_store_record(kind->store, kind->keys, count, kind->key_length, kind->fresh) !=
        SPENT_OK) {
        fprintf(stderr, REDEEM_RECORD_FAILED, kind->store->message);
        return 1;
    }
    for (size_t j = 0; j < count; ++j)
        if (!kind->fresh[j])
            chunk->answers[kind->line_of_key[j]] = static_cast<bverify_answer>(REDEEM_ANSWER_SPENT);
    return 0;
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
