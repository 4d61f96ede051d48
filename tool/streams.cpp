// The streams in chunks: the reader takes the lines already waiting (only the
// first line of a chunk may be waited for, so a peer that writes one line and
// waits is answered at once), refuses lines by their length and decodes the
// rest; a worker signs or checks the chunk; the writer writes every chunk's
// messages and answers in input order and flushes standard output whenever
// every line read so far is answered. Messages and answers come out exactly
// as if the lines were served one after another.
#include "streams.h"

#include "base64.h"
#include "input.h"
#include "qmtoken_batch.h"
#include "support.h"
#include "token_text.h"
#include "verdict.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sched.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Characters of a Token Request Code, and of the longest token text.
constexpr int REQUEST_TEXT_LENGTH = 64;
constexpr int LONGEST_TOKEN_TEXT = 108;
// Lines per chunk at most: the tokens of the batch check's largest
// combination (it takes any number), and the most requests that one
// fixed-key multiplication signs together.
constexpr size_t VERIFY_CHUNK_LINES = 1024;
constexpr size_t SIGN_CHUNK_LINES = 256;
// Lines per chunk at least when lines are waiting for many workers: smaller
// chunks would cost more in shared work than they save in waiting.
constexpr size_t VERIFY_CHUNK_MIN = 32;
constexpr size_t SIGN_CHUNK_MIN = 8;
constexpr int REFUSED_BY_LENGTH = 2;
constexpr int ACCEPTED = -1;

struct stream_chunk {
    size_t lines;
    size_t items;                       // accepted and decoded lines
    int8_t refusal[VERIFY_CHUNK_LINES]; // per line: ACCEPTED, or what refused it
    int32_t announced[VERIFY_CHUNK_LINES];
    uint8_t tokens[VERIFY_CHUNK_LINES][TOKEN_BUFFER_BYTES];
    uint8_t requests[VERIFY_CHUNK_LINES][QMTOKEN_G1_BYTES];
    uint8_t signatures[VERIFY_CHUNK_LINES][QMTOKEN_G1_BYTES];
    const uint8_t *token_pointers[VERIFY_CHUNK_LINES];
    qmtoken_result results[VERIFY_CHUNK_LINES];
};

// What one worker holds for the whole stream.
struct worker_state {
    qmtoken_signing_key key;
    qmtoken_verifier *verifier;
};

int text_length(const stream_setup *setup) {
    return setup->kind == STREAM_SIGN
               ? REQUEST_TEXT_LENGTH
               : base64_base64length(qmtoken_target_token_length(setup->record));
}

size_t chunk_lines_max(const stream_setup *setup) {
    return setup->kind == STREAM_SIGN ? SIGN_CHUNK_LINES : VERIFY_CHUNK_LINES;
}

// Lines for the next chunk: the waiting lines shared out over the workers,
// within the bounds above.
size_t chunk_size(const stream_setup *setup, stream_reader *reader) {
    const size_t most = chunk_lines_max(setup);
    if (setup->workers <= 1)
        return most;
    const size_t least = setup->kind == STREAM_SIGN ? SIGN_CHUNK_MIN : VERIFY_CHUNK_MIN;
    const size_t waiting = 1 + stream_lines_waiting(reader, most * setup->workers);
    return std::clamp<size_t>((waiting + setup->workers - 1) / setup->workers, least, most);
}

// One line into the chunk; refused and decoded as it comes, said nothing yet.
void add_line(const stream_setup *setup, stream_chunk *chunk, stream_line_result taken,
              const char *text) {
    const size_t k = chunk->lines++;
    chunk->refusal[k] = ACCEPTED;
    if (taken != LINE_ACCEPTED) {
        chunk->refusal[k] = REFUSED_BY_LENGTH;
        return;
    }
    if (setup->kind == STREAM_SIGN) {
        uint8_t *request = chunk->requests[chunk->items++];
        memset(request, 0, QMTOKEN_G1_BYTES); // skipped characters leave bytes undecoded
        base64_decode_oneshot(text, REQUEST_TEXT_LENGTH, request);
        return;
    }
    int refusal =
        token_text_decode(setup->record, chunk->tokens[chunk->items], text, &chunk->announced[k]);
    if (refusal != TOKEN_TEXT_DECODED) {
        chunk->refusal[k] = static_cast<int8_t>(refusal);
        return;
    }
    ++chunk->items;
}

enum chunk_status { CHUNK_FILLED, CHUNK_END, CHUNK_ERROR, CHUNK_WOKEN };

// The lines of the next chunk: the first may be waited for, the others only
// when they are there already.
chunk_status fill_chunk(const stream_setup *setup, stream_reader *reader, stream_chunk *chunk) {
    chunk->lines = chunk->items = 0;
    char text[LONGEST_TOKEN_TEXT + 2];
    const int size = text_length(setup) + 2;
    stream_line_result taken = stream_take_line(reader, text, size, true);
    if (taken == LINE_END)
        return CHUNK_END;
    if (taken == LINE_ERROR)
        return CHUNK_ERROR;
    if (taken == LINE_WOKEN)
        return CHUNK_WOKEN;
    add_line(setup, chunk, taken, text);
    const size_t most = chunk_size(setup, reader);
    while (chunk->lines < most) {
        taken = stream_take_line(reader, text, size, false);
        if (taken != LINE_ACCEPTED && taken != LINE_REFUSED)
            break; // the rest of the input is for the next chunk
        add_line(setup, chunk, taken, text);
    }
    return CHUNK_FILLED;
}

void work_on_chunk(const stream_setup *setup, worker_state *worker, stream_chunk *chunk) {
    if (chunk->items == 0)
        return;
    if (setup->kind == STREAM_SIGN) {
        qmtoken_sign_requests_with_key(chunk->requests, chunk->items, chunk->signatures,
                                       chunk->results, &worker->key);
        return;
    }
    for (size_t i = 0; i < chunk->items; ++i)
        chunk->token_pointers[i] = chunk->tokens[i];
    // The library draws its coefficients itself, never waiting for the
    // kernel; without them it checks each token on its own.
    qmtoken_verify_batch(worker->verifier, chunk->token_pointers, chunk->items, chunk->results);
}

// Standard output is flushed before every message, so that the two streams
// interleave line by line however the lines were grouped into chunks (a
// message comes just before the answer of its line), and a failed write is
// known before anything after it is said. pending: standard output holds
// answers not yet flushed.
bool flush_before_message(bool *pending) {
    if (!*pending)
        return true;
    *pending = false;
    return fflush(stdout) == 0;
}

// Writes the chunk's messages and answers in input order; caught_up: every
// line read so far is in this chunk or before it. 0, or 1 after saying that
// standard output cannot be written.
int write_chunk(const stream_setup *setup, const stream_chunk *chunk, bool caught_up,
                bool *pending) {
    bool written = true;
    size_t item = 0;
    for (size_t k = 0; k < chunk->lines && written; ++k) {
        const int refusal = chunk->refusal[k];
        const bool accepted = refusal == ACCEPTED;
        const size_t i = accepted ? item++ : 0;
        if (setup->kind == STREAM_SIGN) {
            if (accepted && chunk->results[i] == QMTOKEN_SUCCESS) {
                char line[REQUEST_TEXT_LENGTH + 2];
                base64_encode_oneshot(chunk->signatures[i], QMTOKEN_G1_BYTES, line);
                line[REQUEST_TEXT_LENGTH] = '\n';
                written =
                    fwrite(line, 1, REQUEST_TEXT_LENGTH + 1, stdout) == REQUEST_TEXT_LENGTH + 1;
                *pending = true;
                continue;
            }
            written = flush_before_message(pending);
            if (written)
                fprintf(stderr, "%s", accepted ? QTU_SIGNING_FAILED : "Invalid request length\n");
            continue;
        }
        if (!accepted) {
            written = flush_before_message(pending);
            if (!written)
                break;
            if (refusal == REFUSED_BY_LENGTH)
                fprintf(stderr,
                        "Provided token base64 incorrect length for target (should be %i "
                        "characters).\n",
                        text_length(setup));
            else
                print_token_text_refusal(refusal, chunk->announced[k], setup->record);
        }
        const char answer =
            accepted ? verdict_digit(chunk->results[i]) : static_cast<char>('0' + refusal);
        written = putc_unlocked(answer, stdout) != EOF;
        *pending = true;
    }
    if (written && caught_up && *pending) {
        *pending = false;
        written = fflush(stdout) == 0;
    }
    if (!written) {
        fprintf(stderr, "%s", QTU_WRITE_FAILED);
        return 1;
    }
    return 0;
}

// A worker's own key copy or verifier; 1 when the verifier cannot be had.
int worker_begin(const stream_setup *setup, worker_state *worker) {
    worker->verifier = nullptr;
    if (setup->kind == STREAM_SIGN) {
        worker->key = *setup->key;
        return 0;
    }
    worker->verifier = static_cast<qmtoken_verifier *>(malloc(qmtoken_verifier_sizeof()));
    if (worker->verifier == nullptr)
        return 1;
    qmtoken_verifier_init(worker->verifier, setup->record);
    return 0;
}

void worker_end(worker_state *worker) {
    qmtoken_signing_key_wipe(&worker->key);
    free(worker->verifier);
    worker->verifier = nullptr;
}

int read_failed() {
    fprintf(stderr, "%s", QTU_READ_FAILED);
    return 1;
}

// Everything in the calling thread, one chunk after another.
int run_alone(const stream_setup *setup) {
    worker_state worker;
    if (worker_begin(setup, &worker) != 0)
        return 1;
    auto *reader = static_cast<stream_reader *>(malloc(sizeof(stream_reader)));
    auto *chunk = static_cast<stream_chunk *>(malloc(sizeof(stream_chunk)));
    scoped_free free_reader{reader}, free_chunk{chunk};
    int status = 1;
    if (reader != nullptr && chunk != nullptr) {
        stream_reader_init(reader, setup->input_fd, -1);
        bool pending = false;
        for (;;) {
            chunk_status filled = fill_chunk(setup, reader, chunk);
            if (filled == CHUNK_END) {
                status = 0;
                break;
            }
            if (filled != CHUNK_FILLED) {
                status = read_failed();
                break;
            }
            work_on_chunk(setup, &worker, chunk);
            if (write_chunk(setup, chunk, true, &pending) != 0)
                break;
        }
    }
    worker_end(&worker);
    return status;
}

// The shared state of the threaded stream. Chunks go round a ring of slots
// by sequence number: the reader fills slot produced, workers take slot
// taken, the writer writes slot written; a slot is free again once written.
struct stream_pool {
    const stream_setup *setup;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<stream_chunk *> slots;
    std::vector<char> done;
    size_t produced = 0, taken = 0, written = 0;
    bool input_done = false;
    bool failed = false;    // output could not be written: the rest is dropped
    int wake_write_fd = -1; // written to by the writer on failure, to end the reader's wait
};

void worker_loop(stream_pool *pool, worker_state *worker) {
    for (;;) {
        std::unique_lock<std::mutex> held(pool->lock);
        pool->changed.wait(held,
                           [pool] { return pool->taken < pool->produced || pool->input_done; });
        if (pool->taken == pool->produced)
            break;
        const size_t sequence = pool->taken++;
        const bool skip = pool->failed;
        held.unlock();
        stream_chunk *chunk = pool->slots[sequence % pool->slots.size()];
        if (!skip)
            work_on_chunk(pool->setup, worker, chunk);
        held.lock();
        pool->done[sequence % pool->slots.size()] = 1;
        pool->changed.notify_all();
    }
}

void writer_loop(stream_pool *pool) {
    bool pending = false;
    for (;;) {
        std::unique_lock<std::mutex> held(pool->lock);
        const size_t slot = pool->written % pool->slots.size();
        pool->changed.wait(held, [pool, slot] {
            return pool->done[slot] || (pool->input_done && pool->written == pool->produced);
        });
        if (!pool->done[slot])
            break;
        const bool caught_up = pool->written + 1 == pool->produced;
        const bool skip = pool->failed;
        held.unlock();
        const bool failed =
            !skip && write_chunk(pool->setup, pool->slots[slot], caught_up, &pending) != 0;
        held.lock();
        if (failed) {
            pool->failed = true;
            const char wake = 1;
            if (write(pool->wake_write_fd, &wake, 1) < 0) {
                // The reader also sees the failure when it next takes a slot.
            }
        }
        pool->done[slot] = 0;
        ++pool->written;
        pool->changed.notify_all();
    }
}

int run_threaded(const stream_setup *setup) {
    int wake[2];
    if (pipe2(wake, O_CLOEXEC) != 0)
        return 1;
    stream_pool pool;
    pool.setup = setup;
    pool.wake_write_fd = wake[1];
    pool.slots.assign(2 * setup->workers + 2, nullptr);
    pool.done.assign(pool.slots.size(), 0);
    auto *reader = static_cast<stream_reader *>(malloc(sizeof(stream_reader)));
    bool usable = reader != nullptr;
    for (auto &slot : pool.slots) {
        slot = static_cast<stream_chunk *>(malloc(sizeof(stream_chunk)));
        usable = usable && slot != nullptr;
    }
    std::vector<worker_state> workers(setup->workers);
    size_t begun = 0;
    while (usable && begun < workers.size())
        usable = worker_begin(setup, &workers[begun++]) == 0;
    chunk_status last = CHUNK_END;
    if (usable) {
        stream_reader_init(reader, setup->input_fd, wake[0]);
        std::vector<std::thread> threads;
        for (auto &worker : workers)
            threads.emplace_back(worker_loop, &pool, &worker);
        threads.emplace_back(writer_loop, &pool);
        for (;;) {
            std::unique_lock<std::mutex> held(pool.lock);
            pool.changed.wait(held, [&pool] {
                return pool.failed || pool.produced - pool.written < pool.slots.size();
            });
            if (pool.failed)
                break;
            stream_chunk *chunk = pool.slots[pool.produced % pool.slots.size()];
            held.unlock();
            last = fill_chunk(setup, reader, chunk);
            if (last != CHUNK_FILLED)
                break;
            held.lock();
            ++pool.produced;
            pool.changed.notify_all();
        }
        {
            std::lock_guard<std::mutex> held(pool.lock);
            pool.input_done = true;
            pool.changed.notify_all();
        }
        for (auto &thread : threads)
            thread.join();
    }
    for (size_t w = 0; w < begun; ++w)
        worker_end(&workers[w]);
    close(wake[0]);
    close(wake[1]);
    free(reader);
    for (stream_chunk *slot : pool.slots)
        free(slot);
    if (!usable || pool.failed)
        return 1;
    return last == CHUNK_END ? 0 : read_failed();
}

} // namespace

int run_stream(const stream_setup *setup) {
    // A closed input is a read error, found before any descriptor this
    // stream opens could take its number.
    if (fcntl(setup->input_fd, F_GETFD) < 0)
        return read_failed();
    return setup->workers <= 1 ? run_alone(setup) : run_threaded(setup);
}

unsigned stream_cpu_count() {
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof cpus, &cpus) != 0)
        return 1;
    const int count = CPU_COUNT(&cpus);
    return count > 1 ? static_cast<unsigned>(count) : 1;
}
