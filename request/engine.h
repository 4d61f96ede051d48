// The engine that both forms of qtu-request share: requests made in chunks
// into a ring of waiting requests, and a finisher that matches the issuer's
// answers to the waiting requests by verifying them, in request order, and
// writes one line per request (the token, or an empty line).
#pragma once

#include "qmtoken.h"
#include "qmtoken_batch.h"
#include "qmtoken_request.h"
#include "secret_pages.h"
#include "state_file.h"

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <vector>

// Requests made and answers taken per step.
inline constexpr size_t REQUEST_CHUNK = 256;
// Waiting requests at most: 64 Ki of 120 bytes each, 7.5 MiB whatever COUNT.
inline constexpr size_t RING_CAPACITY = 65536;
static_assert(RING_CAPACITY % REQUEST_CHUNK == 0);
// An answer that fails the oldest waiting request is looked for among the
// next this many (the issuer left no line for the requests in between).
inline constexpr size_t ANSWER_LOOKAHEAD = 32;
// Characters of a Token Request Code and of a blinded signature.
inline constexpr int POINT_TEXT_LENGTH = 64;

// The waiting requests, oldest first: entry k (absolute, head <= k < tail)
// is at k % RING_CAPACITY. states lie in locked pages left out of core dumps.
// In the one-go form a writer thread adds at tail while the finisher takes
// from head; lock guards head, tail and closed.
struct request_ring {
    secret_pages state_pages;
    uint8_t (*states)[QMTOKEN_REQUEST_STATE_BYTES] = nullptr;
    std::vector<std::array<uint8_t, QMTOKEN_G1_BYTES>> requests;
    std::vector<uint64_t> slots; // the entry's index in the state file, or its request number
    uint64_t head = 0, tail = 0;
    bool closed = false; // no entry will be added
    std::mutex lock;
    std::condition_variable changed;
};

// false without memory.
bool request_ring_init(request_ring *ring);

// Draws count (at most REQUEST_CHUNK) Token IDs and Blinding Factors from
// the kernel and makes their requests: false when the kernel gives no
// randomness (nothing made).
bool request_make(const target_record *record, size_t count,
                  uint8_t (*states)[QMTOKEN_REQUEST_STATE_BYTES],
                  uint8_t (*requests)[QMTOKEN_G1_BYTES]);

// The text of a point, POINT_TEXT_LENGTH characters and a newline.
void request_point_line(const uint8_t point[QMTOKEN_G1_BYTES], char line[POINT_TEXT_LENGTH + 1]);

struct finisher {
    const target_record *record = nullptr;
    qmtoken_verifier *verifier = nullptr;
    request_ring *ring = nullptr;
    state_file *file = nullptr; // the two-step form: entries come from it and are wiped in it
    uint64_t file_next = 0;     // the next entry of the file to load
    uint64_t total = 0;         // the lines to write in all (the one-go form: COUNT)
    uint64_t written = 0, obtained = 0, missing = 0;
    uint64_t garbage = 0;   // lines that are no blinded signature
    uint64_t unmatched = 0; // blinded signatures that answer no waiting request
    uint64_t extra = 0;     // answers after the last request was answered
    size_t run = REQUEST_CHUNK;
    bool output_failed = false;
    bool file_failed = false;
    std::vector<uint64_t> to_wipe; // file entries whose token is written but not yet flushed
    // e(request, public key) of the waiting requests that an answer was
    // looked for among, by request (slot k % VALUE_CACHE holds request k
    // when known[slot] is k + 1), so that an answer costs one pairing of its
    // own however many requests it is compared with.
    static constexpr size_t VALUE_CACHE = 2 * ANSWER_LOOKAHEAD;
    std::array<std::array<uint8_t, QMTOKEN_PAIRING_VALUE_BYTES>, VALUE_CACHE> values{};
    std::array<uint64_t, VALUE_CACHE> known{};
    int token_text_length = 0;
    // progress on a terminal
    bool progress = false;
    double started = 0, shown = 0;
    bool progress_shown = false;
};

// false without memory for the verifier, or with a target no token of which
// can verify (said on standard error).
bool finisher_init(finisher *f, const target_record *record, request_ring *ring);
void finisher_free(finisher *f);
// Answers in the order they came; valid[i] false for a line that is no
// blinded signature's text.
void finisher_take(finisher *f, const uint8_t (*answers)[QMTOKEN_G1_BYTES], const bool valid[],
                   size_t count);
// Writes what is still buffered and wipes the file entries of the tokens
// written: false when standard output could not be written.
bool finisher_flush(finisher *f);
// No more answers: every request still waiting (and, in the two-step form,
// every one still in the file) gets its empty line; in the one-go form so do
// the requests never made, up to total.
void finisher_end(finisher *f);
// Reads the next blinded signatures of a line reader on fd until its end,
// handing them to f in chunks; the wait for a line ends after
// timeout_seconds without one (0: no limit). Returns how it ended.
enum answers_end { ANSWERS_ENDED, ANSWERS_READ_FAILED, ANSWERS_TIMED_OUT, ANSWERS_NO_MEMORY };
answers_end finisher_read(finisher *f, int fd, int timeout_seconds);
// The summary line on standard error, after the progress line if one shows.
void finisher_summary(const finisher *f);
