/*
 * Draws the randomness for blinded requests, and later turns answer lines into tokens, one output
 * line per request in ring order. finisher_read gathers lines into chunks, finisher_take tries
 * them against the oldest waiting states, and place_answer searches further ahead when the oldest
 * does not fit. Lines for waiting requests go out through emit_token or emit_missing, which both
 * end by popping the head, so output and ring stay in step. finisher_flush pushes the text out and
 * only then wipes the file entries behind it. The order of calls is finisher_init, the answers,
 * finisher_end for the requests left over, then finisher_free.
 */
#include "engine.h"

#include "base64.h"
#include "input.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <sys/random.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

namespace {

// What request_make draws, before the requests hold it.
struct drawn_secrets {
    // The rows lie back to back, so one draw of count * QMTOKEN_ID_MAX_BYTES bytes fills the first
    // count of them.
    uint8_t ids[REQUEST_CHUNK][QMTOKEN_ID_MAX_BYTES];
    uint8_t factors[REQUEST_CHUNK][QMTOKEN_SCALAR_BYTES];
};

constexpr int POINT_LINE_SIZE = POINT_TEXT_LENGTH + 2;

// The monotonic clock does not jump when the system time is set; its values mean something only as
// differences.
double now_seconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Entry numbers keep growing and only their place wraps: with 65536 places, entry 65541 lies at
// place 5.
size_t ring_place(uint64_t k) {
    return static_cast<size_t>(k % RING_CAPACITY);
}

// Entries still to come into the ring: from the file, or from the writer.
bool more_to_come(finisher *f, bool closed) {
    // With a file, closed plays no part: the file is used up once file_next reaches its count.
    return f->file != nullptr ? f->file_next < f->file->count : !closed;
}

// Loads waiting entries of the state file while the ring has room.
void refill(finisher *f) {
    // Does nothing in the one-go form, where the writer fills the ring, nor after a file error, so
    // a failed read is neither repeated nor reported twice.
    if (f->file == nullptr || f->file_failed)
        return;
    request_ring &ring = *f->ring;
    secret_pages pages;
    uint8_t *block = nullptr;
    // A read can yield up to REQUEST_CHUNK entries, so it starts only with room for them all;
    // otherwise waiting states would be overwritten.
    while (f->file_next < f->file->count &&
           RING_CAPACITY - (ring.tail - ring.head) >= REQUEST_CHUNK) {
        // The block is taken at the first read, so a call that finds the ring full takes no secret
        // pages.
        if (block == nullptr) {
            block = secret_pages_take<uint8_t>(&pages, REQUEST_CHUNK * STATE_FILE_ENTRY_BYTES);
            if (block == nullptr) {
                f->file_failed = true;
                fprintf(stderr, "Could not allocate memory.\n");
                return;
            }
        }
        state_file_result result;
        const size_t got = state_file_read(f->file, f->file_next, block, REQUEST_CHUNK, &result);
        for (size_t i = 0; i < got; ++i) {
            const uint8_t *entry = block + i * STATE_FILE_ENTRY_BYTES;
            // Entries whose first byte is not 1 get no place in the ring, and so no output line.
            if (entry[0] != 1)
                continue;
            const size_t place = ring_place(ring.tail);
            memcpy(ring.states[place], entry + STATE_ENTRY_STATE_AT, QMTOKEN_REQUEST_STATE_BYTES);
            memcpy(ring.requests[place].data(), entry + STATE_ENTRY_REQUEST_AT, QMTOKEN_G1_BYTES);
            // The index counts skipped entries too: with file_next at 512, the entry at i = 3 is
            // recorded as 515, which is the one finisher_flush must wipe.
            ring.slots[place] = f->file_next + i;
            ++ring.tail; // only this thread touches the ring in the two-step form
        }
        f->file_next += got;
        // Checked after the loop, so entries read before the error are still in the ring and can
        // be answered.
        if (result != STATE_FILE_OK) {
            f->file_failed = true;
            fprintf(stderr, "Could not read the state file %s.\n", f->file->path);
            return;
        }
    }
}

// Wipes the states before head moves past them, all under the lock: once head has moved, the
// writer may fill those places again. The notification is for a thread waiting for room. count
// must not exceed the entries waiting.
void pop(finisher *f, size_t count) {
    request_ring &ring = *f->ring;
    std::lock_guard<std::mutex> guard(ring.lock);
    for (size_t k = 0; k < count; ++k)
        explicit_bzero(ring.states[ring_place(ring.head + k)], QMTOKEN_REQUEST_STATE_BYTES);
    ring.head += count;
    ring.changed.notify_all();
}

// Writes the token as the line of the oldest waiting request. The file index is read from the
// head's slot, so this must come before pop moves head. It is only queued here, because the text
// may still sit in the buffer of stdout.
void emit_token(finisher *f, const uint8_t token[QMTOKEN_MAX_TOKEN_BYTES]) {
    char text[2 * QMTOKEN_MAX_TOKEN_BYTES];
    const int length = qmtoken_target_token_length(f->record);
    base64_encode_oneshot(token, length, text);
    // The length comes from finisher_init, computed from the same record, so the newline lands
    // right behind the text.
    text[f->token_text_length] = '\n';
    fwrite(text, 1, static_cast<size_t>(f->token_text_length) + 1, stdout);
    if (f->file != nullptr)
        f->to_wipe.push_back(f->ring->slots[ring_place(f->ring->head)]);
    ++f->obtained;
    ++f->written;
    pop(f, 1);
}

// Nothing is added to to_wipe, so in the two-step form the state file keeps the entry of a request
// that got no token.
void emit_missing(finisher *f) {
    fputc('\n', stdout);
    ++f->missing;
    ++f->written;
    pop(f, 1);
}

// The oldest waiting request with this answer, as one token.
bool finish_head(finisher *f, const uint8_t answer[QMTOKEN_G1_BYTES],
                 uint8_t token[QMTOKEN_MAX_TOKEN_BYTES]) {
    // Only tries the answer: the head stays where it is, and the caller decides which line to
    // emit.
    qmtoken_result result;
    const uint8_t(*answers)[QMTOKEN_G1_BYTES] =
        reinterpret_cast<const uint8_t(*)[QMTOKEN_G1_BYTES]>(answer);
    qmtoken_finish_tokens(f->verifier, &f->ring->states[ring_place(f->ring->head)], answers, 1,
                          reinterpret_cast<uint8_t(*)[QMTOKEN_MAX_TOKEN_BYTES]>(token), &result);
    return result == QMTOKEN_SUCCESS;
}

// An answer that does not answer the oldest waiting request: the issuer may
// have left out the lines of some requests, so it is looked for among the
// next ones; those it skips get no token.
// The value of waiting request k (head <= k < tail), from the cache when
// known; nullptr for a request that is no point of G1.
const uint8_t *request_value(finisher *f, uint64_t k) {
    const size_t slot = static_cast<size_t>(k % finisher::VALUE_CACHE);
    // Storing k + 1 leaves 0 to mean an empty slot, even for request 0. A search spans at most 32
    // consecutive requests and there are 64 slots, so no two requests of one search share a slot.
    if (f->known[slot] != k + 1) {
        // Cleared before the computation, so a failure cannot leave the slot claiming a value that
        // was partly overwritten.
        f->known[slot] = 0;
        if (qmtoken_request_value(f->verifier, f->ring->requests[ring_place(k)].data(),
                                  f->values[slot].data()) != QMTOKEN_SUCCESS)
            return nullptr;
        f->known[slot] = k + 1;
    }
    return f->values[slot].data();
}

// Called when the answer has failed the oldest request, hence the search from d = 1. With head at
// 10 and a match at request 13, d is 3: requests 10, 11 and 12 get empty lines, which makes 13 the
// head for finish_head and emit_token.
void place_answer(finisher *f, const uint8_t answer[QMTOKEN_G1_BYTES], uint64_t available) {
    request_ring &ring = *f->ring;
    // available must be at least 1, or the subtraction would wrap round; finisher_take ensures it,
    // since its failed answer still has a waiting request.
    const uint64_t reach = std::min<uint64_t>(ANSWER_LOOKAHEAD, available - 1);
    uint8_t value[QMTOKEN_PAIRING_VALUE_BYTES];
    if (reach == 0 ||
        qmtoken_blinded_signature_value(f->verifier, answer, value) != QMTOKEN_SUCCESS) {
        ++f->unmatched;
        return;
    }
    for (uint64_t d = 1; d <= reach; ++d) {
        const uint8_t *asked = request_value(f, ring.head + d);
        if (asked == nullptr || memcmp(asked, value, sizeof value) != 0)
            continue;
        for (uint64_t k = 0; k < d; ++k)
            emit_missing(f);
        uint8_t token[QMTOKEN_MAX_TOKEN_BYTES];
        if (finish_head(f, answer, token)) {
            emit_token(f, token);
        } else { // an answer to its request that gives no token: the factor was 0
            // Counted twice on purpose of the totals: the answer as refused, and its request as
            // one without a token.
            ++f->unmatched;
            emit_missing(f);
        }
        return;
    }
    // No match within reach: the answer is dropped and the head keeps waiting for the next one.
    ++f->unmatched;
}

// 64 base64 characters carry exactly 48 bytes without padding, so '=' is refused. A zero byte is
// refused too, which ends the check early on a shorter terminated text.
bool is_point_text(const char *text) {
    for (int i = 0; i < POINT_TEXT_LENGTH; ++i) {
        const char c = text[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/'))
            return false;
    }
    return true;
}

void show_progress(finisher *f) {
    if (!f->progress)
        return;
    const double t = now_seconds();
    // Quiet for the first second, then at most four updates a second, so short runs show no
    // progress line.
    if (t - f->started < 1.0 || t - f->shown < 0.25)
        return;
    f->shown = t;
    f->progress_shown = true;
    if (f->total > 0)
        fprintf(stderr, "\r%llu of %llu requests answered, %llu tokens",
                static_cast<unsigned long long>(f->written),
                static_cast<unsigned long long>(f->total),
                static_cast<unsigned long long>(f->obtained));
    else
        fprintf(stderr, "\r%llu requests answered, %llu tokens",
                static_cast<unsigned long long>(f->written),
                static_cast<unsigned long long>(f->obtained));
}

// The interval stays zero, so the timer fires once; arming it again replaces the old deadline with
// one counted from now.
void arm(int timer, int seconds) {
    itimerspec deadline{};
    deadline.it_value.tv_sec = seconds;
    (void)timerfd_settime(timer, 0, &deadline, nullptr);
}

} // namespace

bool request_ring_init(request_ring *ring) {
    ring->states =
        reinterpret_cast<uint8_t(*)[QMTOKEN_REQUEST_STATE_BYTES]>(secret_pages_take<uint8_t>(
            &ring->state_pages, RING_CAPACITY * QMTOKEN_REQUEST_STATE_BYTES));
    if (ring->states == nullptr)
        return false;
    // Both vectors get their full size here, so filling the ring later only overwrites elements.
    ring->requests.assign(RING_CAPACITY, {});
    ring->slots.assign(RING_CAPACITY, 0);
    return true;
}

bool request_make(const target_record *record, size_t count,
                  uint8_t (*states)[QMTOKEN_REQUEST_STATE_BYTES],
                  uint8_t (*requests)[QMTOKEN_G1_BYTES]) {
    secret_pages pages;
    auto *drawn = secret_pages_take<drawn_secrets>(&pages);
    if (drawn == nullptr)
        return false;
    // GRND_NONBLOCK asks for a failure instead of a wait while the kernel's random source is not
    // yet ready.
    if (qmtoken_draw_random(drawn->ids[0], count * QMTOKEN_ID_MAX_BYTES, GRND_NONBLOCK) !=
        QMTOKEN_SUCCESS)
        return false;
    // All factors are drawn before any request is made, so a failure here leaves states and
    // requests untouched.
    for (size_t i = 0; i < count; ++i)
        if (qmtoken_draw_blinding_factor(drawn->factors[i]) != QMTOKEN_SUCCESS)
            return false;
    qmtoken_gen_requests(requests, states, record, drawn->ids, drawn->factors, count);
    return true;
}

void request_point_line(const uint8_t point[QMTOKEN_G1_BYTES], char line[POINT_TEXT_LENGTH + 1]) {
    char text[POINT_TEXT_LENGTH + 1];
    base64_encode_oneshot(point, QMTOKEN_G1_BYTES, text);
    memcpy(line, text, POINT_TEXT_LENGTH);
    // The newline takes the place of a terminator: line is not a C string and must be written by
    // its length.
    line[POINT_TEXT_LENGTH] = '\n';
}

bool finisher_init(finisher *f, const target_record *record, request_ring *ring) {
    f->record = record;
    f->ring = ring;
    f->token_text_length = base64_base64length(qmtoken_target_token_length(record));
    f->verifier = static_cast<qmtoken_verifier *>(malloc(qmtoken_verifier_sizeof()));
    if (f->verifier == nullptr) {
        fprintf(stderr, "Could not allocate memory.\n");
        return false;
    }
    if (qmtoken_verifier_init(f->verifier, record) != QMTOKEN_SUCCESS) {
        fprintf(stderr, "The target's public key or ID bits can make no token that verifies.\n");
        return false;
    }
    f->progress = isatty(STDERR_FILENO) == 1;
    f->started = now_seconds();
    return true;
}

// Also serves after a failed finisher_init, and a second call does no harm because the pointer is
// cleared. The ring and the state file are left alone.
void finisher_free(finisher *f) {
    free(f->verifier);
    f->verifier = nullptr;
}

void finisher_take(finisher *f, const uint8_t (*answers)[QMTOKEN_G1_BYTES], const bool valid[],
                   size_t count) {
    request_ring &ring = *f->ring;
    std::array<std::array<uint8_t, QMTOKEN_MAX_TOKEN_BYTES>, REQUEST_CHUNK> tokens;
    std::array<qmtoken_result, REQUEST_CHUNK> results;
    for (size_t i = 0; i < count;) {
        if (!valid[i]) {
            ++f->garbage;
            ++i;
            continue;
        }
        refill(f);
        uint64_t available;
        bool closed;
        {
            // The writer may add entries after this, but only the finisher moves head, so
            // available stays a valid lower bound. Reading closed under the same lock means an
            // empty, closed ring really is finished.
            std::lock_guard<std::mutex> guard(ring.lock);
            available = ring.tail - ring.head;
            closed = ring.closed;
        }
        if (available == 0) {
            if (more_to_come(f, closed))
                ++f->unmatched; // it answers no request made so far
            else
                ++f->extra;
            ++i;
            continue;
        }
        // A run of answers taken as answering the oldest requests in order,
        // within one turn of the ring.
        const size_t head = ring_place(ring.head);
        size_t n = 0;
        // The states of one batch must be contiguous, so a run stops at the end of the array: with
        // head at place 65530, at most 6 are taken. Each bound is at least 1 and valid[i] holds,
        // so n is never 0.
        const size_t most = std::min<uint64_t>({f->run, available, RING_CAPACITY - head});
        while (n < most && i + n < count && valid[i + n])
            ++n;
        qmtoken_finish_tokens(f->verifier, &ring.states[head], &answers[i], n,
                              reinterpret_cast<uint8_t(*)[QMTOKEN_MAX_TOKEN_BYTES]>(tokens.data()),
                              results.data());
        size_t k = 0;
        // Stops at the first failure and drops later results: an answer further on may belong to
        // another request, so it is tried again once the head has settled.
        for (; k < n && results[k] == QMTOKEN_SUCCESS; ++k)
            emit_token(f, tokens[k].data());
        i += k;
        if (k == n) {
            // After a mismatch the limit grows 1, 2, 4 and so on, back to 256 after eight runs
            // without a failure.
            f->run = std::min(2 * f->run, REQUEST_CHUNK);
            continue;
        }
        // After a mismatch, runs start small again: the answers after it may
        // be shifted against the requests.
        f->run = 1;
        place_answer(f, answers[i], available - k);
        ++i;
    }
}

bool finisher_flush(finisher *f) {
    if (f->output_failed)
        return false;
    // On failure this returns before the wipe, so the file still holds the states of tokens that
    // may not have got out.
    if (fflush(stdout) != 0 || ferror(stdout)) {
        f->output_failed = true;
        return false;
    }
    // The tokens are out: their states may go.
    for (uint64_t index : f->to_wipe)
        if (!f->file_failed && state_file_wipe(f->file, index) != STATE_FILE_OK) {
            // The first failure ends the wiping and is reported once. The result stays true, as it
            // speaks only for standard output; file_failed carries the rest.
            f->file_failed = true;
            fprintf(stderr, "Could not write the state file %s.\n", f->file->path);
        }
    f->to_wipe.clear();
    show_progress(f);
    return true;
}

void finisher_end(finisher *f) {
    request_ring &ring = *f->ring;
    // Each round empties the ring to make room for the next load, so a file larger than the ring
    // is worked through in several rounds.
    for (;;) {
        refill(f);
        uint64_t available;
        {
            std::lock_guard<std::mutex> guard(ring.lock);
            available = ring.tail - ring.head;
        }
        if (available == 0)
            break;
        for (uint64_t k = 0; k < available; ++k)
            emit_missing(f);
        if (f->file_failed)
            break;
    }
    // Without a file, the requests never made have no ring entry to pop, so their lines are
    // written directly.
    for (; f->file == nullptr && f->written < f->total;) {
        fputc('\n', stdout);
        ++f->missing;
        ++f->written;
    }
    (void)finisher_flush(f);
}

answers_end finisher_read(finisher *f, int fd, int timeout_seconds) {
    const int timer = timeout_seconds > 0 ? timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC) : -1;
    auto *reader = static_cast<stream_reader *>(malloc(sizeof(stream_reader)));
    if (reader == nullptr || (timeout_seconds > 0 && timer < 0)) {
        free(reader);
        if (timer >= 0)
            close(timer);
        fprintf(stderr, "Could not allocate memory.\n");
        return ANSWERS_NO_MEMORY;
    }
    stream_reader_init(reader, fd, timer);
    if (timer >= 0)
        arm(timer, timeout_seconds);
    std::array<std::array<uint8_t, QMTOKEN_G1_BYTES>, REQUEST_CHUNK> answers;
    std::array<bool, REQUEST_CHUNK> valid;
    answers_end end = ANSWERS_ENDED;
    // A failed output or state file also ends the loop, with end still ANSWERS_ENDED; the caller
    // learns of it from the flags in f.
    for (bool going = true; going && !f->output_failed && !f->file_failed;) {
        size_t count = 0;
        // Only the first line of a chunk may be waited for. If three lines are at hand, they are
        // processed as a chunk of three instead of being held until 256 have come.
        for (bool may_wait = true; count < REQUEST_CHUNK; may_wait = false) {
            char text[POINT_LINE_SIZE];
            const stream_line_result taken =
                stream_take_line(reader, text, POINT_LINE_SIZE, may_wait);
            if (taken == LINE_ACCEPTED || taken == LINE_REFUSED) {
                valid[count] = taken == LINE_ACCEPTED && is_point_text(text);
                // The array is reused for every chunk, so a refused line must not keep the bytes
                // of an earlier answer.
                answers[count].fill(0);
                if (valid[count])
                    base64_decode_oneshot(text, POINT_TEXT_LENGTH, answers[count].data());
                ++count;
                continue;
            }
            // The lines taken before the end are still handed to finisher_take below; going only
            // prevents another round.
            if (taken != LINE_NONE) {
                going = false;
                end = taken == LINE_WOKEN   ? ANSWERS_TIMED_OUT
                      : taken == LINE_ERROR ? ANSWERS_READ_FAILED
                                            : ANSWERS_ENDED;
            }
            break;
        }
        // Refused lines count as well, so any complete line puts the deadline off.
        if (count > 0 && timer >= 0)
            arm(timer, timeout_seconds);
        finisher_take(f, reinterpret_cast<const uint8_t(*)[QMTOKEN_G1_BYTES]>(answers.data()),
                      valid.data(), count);
        (void)finisher_flush(f);
    }
    free(reader);
    if (timer >= 0)
        close(timer);
    return end;
}

void finisher_summary(const finisher *f) {
    // The progress line ends without a newline, so the summary would otherwise run on from it.
    if (f->progress_shown)
        fputc('\n', stderr);
    fprintf(stderr, "%llu tokens obtained, %llu answers refused, %llu requests without a token.\n",
            static_cast<unsigned long long>(f->obtained),
            static_cast<unsigned long long>(f->garbage + f->unmatched + f->extra),
            static_cast<unsigned long long>(f->missing));
}
