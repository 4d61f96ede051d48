// The redeem kind over the shared stream pipeline: lines, decoding and
// writing are the checking kind's. With several keys a chunk is checked
// first under the key that verified most of the chunk before it, in two
// parts: its first PROBE_ITEMS tokens, whose result orders the keys for the
// rest, so that a stream of tokens of any one key costs about what it costs
// under that key alone; what fails under one key is tried under the next.
// The chunks checked by the time the writer comes to them are settled
// together, in input order, just before they are written: the keys of their
// valid tokens are recorded in one transaction, and a token recorded before
// (earlier in this stream too) gets REDEEM_ANSWER_SPENT instead of 0.
//
// The writer records for every worker, one transaction at a time, so with
// several workers it does as little as it can: each worker works out the
// keys of its chunk's valid tokens and, where the store has readers, looks
// them up in the store's larger parts on a connection of its own (a hint
// that the record call uses when those parts are unchanged since), and the
// store's merges run while the writer would wait for the next chunk.
#include "redeem_stream.h"

#include "qmtoken_batch.h"
#include "qmtoken_spent.h"
#include "streams.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Keys recorded in one transaction at most: those of this many chunks.
constexpr size_t GROUP_CHUNKS = 16;
constexpr size_t GROUP_KEYS = GROUP_CHUNKS * verify_chunk::LINES;
// The tokens of a chunk checked before the order of the keys is chosen for
// the rest of it.
constexpr size_t PROBE_ITEMS = 32;

struct redeem_chunk {
    verify_chunk check;
    // The spent keys of the valid items, laid one after another, with the
    // item of each and what the worker's look-ahead found of it.
    size_t keyed;
    uint8_t keys[verify_chunk::LINES * QMTOKEN_SPENT_KEY_MAX_BYTES];
    uint16_t item_of_key[verify_chunk::LINES];
    spent_hint hints[verify_chunk::LINES];
    // Per item, the index of the key it verified with.
    uint8_t key_of_item[verify_chunk::LINES];
    // Per item, the tokens not yet verified, gathered for the next key.
    const uint8_t *pending[verify_chunk::LINES];
    uint16_t pending_item[verify_chunk::LINES];
    qmtoken_result pending_results[verify_chunk::LINES];
};

// The verifiers of one worker, made when their key is first needed, in the
// worker's thread, and its reader of the store, opened at its first chunk.
struct redeem_worker {
    qmtoken_verifier *verifiers[REDEEM_KEYS_MAX];
    bool made[REDEEM_KEYS_MAX];
    spent_store reader;
    bool reader_tried; // reader.ops is set when it opened
};

} // namespace

struct redeem_kind {
    using chunk = redeem_chunk;
    using worker = redeem_worker;
    static constexpr size_t chunk_lines_max = verify_kind::chunk_lines_max;
    static constexpr size_t chunk_lines_min = verify_kind::chunk_lines_min;
    static constexpr int line_length_max = verify_kind::line_length_max;
    // The writer records for every worker: the first round of chunks short,
    // so that it starts early.
    static constexpr size_t first_round_lines = 256;
    static constexpr bool writer_of_its_own = true;
    // The writer sets the pace: the rule's shares to the end (measured
    // slower with planned ones, 0.385 s against 0.37 s at 10 million).
    static constexpr bool plans_shares = false;
    verify_kind check; // the current key's: decoding and writing
    const target_record *records;
    size_t key_count;
    // The key that verified most of the last chunk checked; a hint shared
    // by the workers, so any order of their updates gives the same answers.
    mutable std::atomic<uint8_t> preferred;
    spent_store *store;
    size_t token_length;
    size_t key_length;
    bool look_ahead; // workers look their keys up on readers of the store
    bool tidied;     // the writer tidies the store when it would wait
    bool tidy_failed;
    // Used by stream_settle_together alone, which runs on one thread: the
    // keys gathered for one transaction, and where each one's answer is.
    size_t gathered;
    uint8_t keys[GROUP_KEYS * QMTOKEN_SPENT_KEY_MAX_BYTES];
    bverify_answer *answer_of_key[GROUP_KEYS];
    spent_hint hints[GROUP_KEYS];
    uint8_t fresh[GROUP_KEYS];
};

int stream_line_length(const redeem_kind *kind) {
    return stream_line_length(&kind->check);
}

void stream_chunk_begin(const redeem_kind *kind, redeem_chunk *chunk) {
    stream_chunk_begin(&kind->check, &chunk->check);
}

void stream_add_line(const redeem_kind *kind, redeem_chunk *chunk, stream_line_result taken,
                     const char *text) {
    stream_add_line(&kind->check, &chunk->check, taken, text);
}

// The current key's verifier's memory is had at once, as bverify's; the
// others' when first needed. 1 after saying that no memory could be had.
int stream_worker_begin(const redeem_kind *, redeem_worker *worker, size_t) {
    worker->reader_tried = false;
    for (size_t k = 0; k < REDEEM_KEYS_MAX; ++k) {
        worker->verifiers[k] = nullptr;
        worker->made[k] = false;
    }
    worker->verifiers[0] = static_cast<qmtoken_verifier *>(malloc(qmtoken_verifier_sizeof()));
    if (worker->verifiers[0] == nullptr) {
        fprintf(stderr, "%s", QTU_OUT_OF_MEMORY);
        return 1;
    }
    return 0;
}

void stream_worker_end(const redeem_kind *, redeem_worker *worker) {
    for (qmtoken_verifier *&verifier : worker->verifiers) {
        free(verifier);
        verifier = nullptr;
    }
    spent_store_close(&worker->reader);
}

namespace {

// The worker's verifier of key k; nullptr without memory.
qmtoken_verifier *verifier_of(const redeem_kind *kind, redeem_worker *worker, size_t k) {
    if (worker->verifiers[k] == nullptr)
        worker->verifiers[k] = static_cast<qmtoken_verifier *>(malloc(qmtoken_verifier_sizeof()));
    // A key that is not usable leaves a verifier that finds every token not
    // valid, as qmtoken_verify_token does: the stream answers either way.
    if (worker->verifiers[k] != nullptr && !worker->made[k]) {
        const qmtoken_result usable =
            qmtoken_verifier_init(worker->verifiers[k], &kind->records[k]);
        static_cast<void>(usable);
        worker->made[k] = true;
    }
    return worker->verifiers[k];
}

// Checks items [begin, end) of the chunk under the keys in the order that
// starts with first: each item's answer, and for a valid one its key. The
// count verified under each key is added to verified.
void check_items(const redeem_kind *kind, redeem_worker *worker, redeem_chunk *chunk, size_t begin,
                 size_t end, size_t first, size_t verified[]) {
    verify_chunk *check = &chunk->check;
    size_t pending = 0;
    for (size_t i = begin; i < end; ++i) {
        chunk->pending[pending] = check->tokens[i];
        chunk->pending_item[pending++] = static_cast<uint16_t>(i);
        check->answers[check->line_of_item[i]] = BVERIFY_NOT_VALID;
    }
    for (size_t step = 0; step < kind->key_count && pending > 0; ++step) {
        const size_t k = (first + step) % kind->key_count;
        qmtoken_verifier *verifier = verifier_of(kind, worker, k);
        if (verifier != nullptr) {
            qmtoken_verify_batch(verifier, chunk->pending, pending, chunk->pending_results);
        } else { // without memory for a verifier, one token at a time
            for (size_t j = 0; j < pending; ++j)
                chunk->pending_results[j] =
                    qmtoken_verify_token(chunk->pending[j], kind->token_length, &kind->records[k]);
        }
        size_t left = 0;
        for (size_t j = 0; j < pending; ++j) {
            const uint16_t item = chunk->pending_item[j];
            if (chunk->pending_results[j] == QMTOKEN_SUCCESS) {
                check->answers[check->line_of_item[item]] = BVERIFY_VALID;
                chunk->key_of_item[item] = static_cast<uint8_t>(k);
                ++verified[k];
            } else {
                chunk->pending[left] = chunk->pending[j];
                chunk->pending_item[left++] = item;
            }
        }
        pending = left;
    }
}

size_t most_verified(const size_t verified[], size_t key_count, size_t otherwise) {
    size_t best = otherwise;
    for (size_t k = 0; k < key_count; ++k)
        if (verified[k] > verified[best])
            best = k;
    return best;
}

} // namespace

namespace {

// The spent keys of the chunk's valid items, and where the worker has a
// reader, what the store's larger parts hold of them. A look-ahead that
// fails leaves the chunk without hints: its record call looks everywhere.
void key_items(const redeem_kind *kind, redeem_worker *worker, redeem_chunk *chunk) {
    verify_chunk *check = &chunk->check;
    chunk->keyed = 0;
    for (size_t i = 0; i < check->items; ++i) {
        bverify_answer *answer = &check->answers[check->line_of_item[i]];
        if (*answer != BVERIFY_VALID)
            continue;
        uint8_t *key = chunk->keys + chunk->keyed * kind->key_length;
        if (qmtoken_spent_key(check->tokens[i], kind->token_length,
                              &kind->records[chunk->key_of_item[i]], key) != QMTOKEN_SUCCESS) {
            *answer = BVERIFY_NOT_VALID; // not reached for a token that verified
            continue;
        }
        chunk->item_of_key[chunk->keyed++] = static_cast<uint16_t>(i);
    }
    for (size_t k = 0; k < chunk->keyed; ++k)
        chunk->hints[k].known = 0;
    if (!kind->look_ahead || chunk->keyed == 0)
        return;
    if (!worker->reader_tried) {
        worker->reader_tried = true;
        static_cast<void>(spent_store_open_reader(kind->store, &worker->reader));
    }
    if (worker->reader.ops != nullptr &&
        spent_store_look_ahead(&worker->reader, chunk->keys, chunk->keyed, kind->key_length,
                               chunk->hints) != SPENT_OK)
        for (size_t k = 0; k < chunk->keyed; ++k)
            chunk->hints[k].known = 0;
}

} // namespace

void stream_work(const redeem_kind *kind, redeem_worker *worker, redeem_chunk *chunk) {
    verify_chunk_decode(&kind->check, &chunk->check);
    const size_t items = chunk->check.items;
    chunk->keyed = 0;
    if (items == 0)
        return;
    size_t verified[REDEEM_KEYS_MAX] = {};
    if (kind->key_count == 1) {
        check_items(kind, worker, chunk, 0, items, 0, verified);
    } else {
        const size_t preferred = kind->preferred.load(std::memory_order_relaxed);
        const size_t probe = items < PROBE_ITEMS ? items : PROBE_ITEMS;
        check_items(kind, worker, chunk, 0, probe, preferred, verified);
        const size_t next = most_verified(verified, kind->key_count, preferred);
        check_items(kind, worker, chunk, probe, items, next, verified);
        kind->preferred.store(static_cast<uint8_t>(most_verified(verified, kind->key_count, next)),
                              std::memory_order_relaxed);
    }
    key_items(kind, worker, chunk);
}

namespace {

// Records the keys gathered in one transaction; a key recorded before gets
// REDEEM_ANSWER_SPENT. 0, or 1 after saying why not.
int record_gathered(redeem_kind *kind, stream_output *output) {
    const size_t count = kind->gathered;
    kind->gathered = 0;
    if (count == 0)
        return 0;
    const spent_record_options options{kind->look_ahead ? kind->hints : nullptr, kind->tidied};
    if (spent_store_record_with(kind->store, kind->keys, count, kind->key_length, &options,
                                kind->fresh) != SPENT_OK) {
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

} // namespace

// The checked chunks waiting to be written, settled together: the keys of
// their valid tokens in as few transactions as the buffer allows, each
// chunk's keys in one.
int stream_settle_together(redeem_kind *kind, redeem_chunk *const chunks[], size_t count,
                           stream_output *output) {
    for (size_t c = 0; c < count; ++c) {
        redeem_chunk *chunk = chunks[c];
        verify_chunk *check = &chunk->check;
        if (kind->gathered + chunk->keyed > GROUP_KEYS && record_gathered(kind, output) != 0)
            return 1;
        memcpy(kind->keys + kind->gathered * kind->key_length, chunk->keys,
               chunk->keyed * kind->key_length);
        for (size_t k = 0; k < chunk->keyed; ++k) {
            kind->hints[kind->gathered] = chunk->hints[k];
            kind->answer_of_key[kind->gathered++] =
                &check->answers[check->line_of_item[chunk->item_of_key[k]]];
        }
    }
    return record_gathered(kind, output);
}

// While the writer waits: a step of the store's merges. A failed step says
// nothing (no answer depends on it) and ends the steps of this stream; a
// record call merges when a part grows past twice its share.
bool stream_idle(redeem_kind *kind, bool ending) {
    // At the stream's end a step would only hold up the last answers.
    if (!kind->tidied || kind->tidy_failed || ending)
        return false;
    bool owed = false;
    if (spent_store_tidy(kind->store, &owed) != SPENT_OK) {
        kind->tidy_failed = true;
        return false;
    }
    return owed;
}

// The digits of a settled chunk are owed: flushed at once, so that a crash
// after this loses as few given answers as it can.
bool stream_write(const redeem_kind *kind, const redeem_chunk *chunk, stream_output *output) {
    return stream_write(&kind->check, &chunk->check, output) && stream_output_flush(output);
}

int redeem_run_stream(const target_record *records, size_t key_count, spent_store *store,
                      int input_fd, unsigned workers) {
    auto *kind = static_cast<redeem_kind *>(calloc(1, sizeof(redeem_kind)));
    if (kind == nullptr) {
        fprintf(stderr, "%s", QTU_OUT_OF_MEMORY);
        return 1;
    }
    kind->check.record = &records[0];
    kind->records = records;
    kind->key_count = key_count;
    kind->store = store;
    kind->token_length = static_cast<size_t>(qmtoken_target_token_length(&records[0]));
    kind->key_length = qmtoken_spent_key_length(&records[0]);
    // The writer has a thread of its own even beside one worker (its synced
    // commits then overlap the worker's checking), so it can tidy; a
    // look-ahead pays where it moves lookups off the writer onto CPUs of
    // their own.
    kind->tidied = true;
    kind->look_ahead = workers > 1 && store->ops->open_reader != nullptr;
    const int status = stream_run(kind, input_fd, workers);
    free(kind);
    return status;
}
