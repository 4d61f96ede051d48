// A stream kind built on the checking kind, as a redeem stream would be: it
// checks each chunk like bverify, then settles the chunk's valid tokens in
// input order (a token seen before is answered '5'), and may fail the
// stream at a chosen chunk, which ends it after the chunks already answered.
#include "known_target.h"

#include "base64.h"
#include "streams.h"

#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr char SPENT = '5';

struct spending_chunk {
    verify_chunk checked;
};

struct spending_kind {
    using chunk = spending_chunk;
    using worker = verify_worker;
    static constexpr size_t chunk_lines_max = verify_kind::chunk_lines_max;
    static constexpr size_t chunk_lines_min = verify_kind::chunk_lines_min;
    static constexpr int line_length_max = verify_kind::line_length_max;
    verify_kind checking;
    std::set<std::string> spent;
    size_t fail_at_chunk; // SIZE_MAX: never
    // Counts calls of stream_settle, the failing one included.
    size_t chunks_settled;
    size_t lines_settled; // in the chunks before a failure
};

int stream_line_length(const spending_kind *kind) {
    return stream_line_length(&kind->checking);
}
void stream_chunk_begin(const spending_kind *kind, spending_chunk *chunk) {
    stream_chunk_begin(&kind->checking, &chunk->checked);
}
void stream_add_line(const spending_kind *kind, spending_chunk *chunk, stream_line_result taken,
                     const char *text) {
    stream_add_line(&kind->checking, &chunk->checked, taken, text);
}
int stream_worker_begin(const spending_kind *kind, verify_worker *worker, size_t index) {
    return stream_worker_begin(&kind->checking, worker, index);
}
void stream_worker_end(const spending_kind *kind, verify_worker *worker) {
    stream_worker_end(&kind->checking, worker);
}
void stream_work(const spending_kind *kind, verify_worker *worker, spending_chunk *chunk) {
    stream_work(&kind->checking, worker, &chunk->checked);
}

int stream_settle(spending_kind *kind, spending_chunk *chunk, stream_output *output) {
    // The old count is compared, so chunks are numbered from 0: with fail_at_chunk 2 the first two
    // calls settle, the third fails, and chunks_settled is left at 3.
    if (kind->chunks_settled++ == kind->fail_at_chunk) {
        // Answers already gathered go out before the failure is reported; if the flush itself
        // fails, the store's message is not printed.
        if (!stream_output_flush(output))
            return 1;
        fprintf(stderr, "The store failed.\n");
        return 1;
    }
    verify_chunk *c = &chunk->checked;
    const auto length = static_cast<size_t>(qmtoken_target_token_length(kind->checking.record));
    for (size_t i = 0; i < c->items; ++i) {
        // Items are numbered apart from lines, so line_of_item leads from a token back to the
        // answer of the line it came on.
        bverify_answer *answer = &c->answers[c->line_of_item[i]];
        // A token that failed its check never enters the set, so it cannot use up a valid one.
        if (*answer != BVERIFY_VALID)
            continue;
        // The length is given because a token is raw bytes and may contain zeros.
        const std::string token(reinterpret_cast<const char *>(c->tokens[i]), length);
        if (!kind->spent.insert(token).second)
            *answer = static_cast<bverify_answer>(SPENT);
    }
    // Reached only when the chunk did not fail, so the sum is the number of answers the test
    // expects on standard output.
    kind->lines_settled += c->lines;
    return 0;
}

bool stream_write(const spending_kind *kind, const spending_chunk *chunk, stream_output *output) {
    return stream_write(&kind->checking, &chunk->checked, output);
}

static_assert(stream_kind<spending_kind>);

// The stream's standard output, read back from a memory file.
struct captured_stdout {
    // Both descriptors are opened before the constructor's body runs, so saved still refers to the
    // real standard output when dup2 replaces it.
    int saved = dup(STDOUT_FILENO);
    int file = memfd_create("stdout", 0);
    captured_stdout() {
        // Text buffered earlier belongs to the real standard output and must leave before the
        // switch.
        fflush(stdout);
        dup2(file, STDOUT_FILENO);
    }
    // Call this exactly once: it puts standard output back and closes both descriptors, and
    // nothing else does so.
    std::string end() {
        fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        close(saved);
        std::string text(static_cast<size_t>(lseek(file, 0, SEEK_END)), '\0');
        // pread takes its own offset, so the position lseek left at the end of the file does not
        // matter.
        EXPECT_EQ(pread(file, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
        close(file);
        return text;
    }
};

struct spending_case {
    unsigned workers;
    size_t fail_at_chunk;
};

TEST(StreamKinds, ASettlingKindSpendsInInputOrderAndMayEndTheStream) {
    const target_record record = known_target();
    const auto length = static_cast<int32_t>(qmtoken_target_token_length(&record));
    // Four tokens, each given several times among bad lines, over many chunks.
    std::vector<std::string> tokens;
    for (uint8_t k = 0; k < 4; ++k) {
        // The first ID byte differs for each k, and the ID is part of the token, so the four
        // tokens are distinct.
        uint8_t id[QMTOKEN_ID_MAX_BYTES] = {k};
        uint8_t factor[QMTOKEN_SCALAR_BYTES] = {7, k};
        uint8_t token[QMTOKEN_MAX_TOKEN_BYTES];
        ASSERT_EQ(make_token(record, id, factor, token), QMTOKEN_SUCCESS);
        // One byte beyond the encoded length is reserved for the encoder and taken off again by
        // pop_back.
        std::string text(static_cast<size_t>(base64_base64length(length)) + 1, '\0');
        base64_encode_oneshot(token, length, text.data());
        text.pop_back();
        tokens.push_back(text);
    }
    std::string input, want;
    std::set<size_t> seen;
    for (size_t line = 0; line < 5000; ++line) {
        const size_t which = line * 7 % 13;
        if (which < tokens.size()) {
            input += tokens[which] + "\n";
            want += seen.insert(which).second ? static_cast<char>(BVERIFY_VALID) : SPENT;
        } else if (which == 5) {
            input += "short\n";
            want += BVERIFY_WRONG_LINE_LENGTH;
        } else {
            std::string wrong = tokens[which % tokens.size()];
            // The fourth character lies in the signature part. Swapping it for another base64
            // letter keeps the line's length, so the line gets as far as the signature check.
            wrong[3] = wrong[3] == 'A' ? 'B' : 'A';
            input += wrong + "\n";
            want += BVERIFY_NOT_VALID;
        }
    }
    // Failing at chunk 2 needs input that fills at least three chunks; failing at chunk 0 must
    // leave the output empty.
    const spending_case cases[] = {{1, SIZE_MAX}, {4, SIZE_MAX}, {1, 2}, {4, 2}, {4, 0}};
    for (const auto &c : cases) {
        const int fd = memfd_create("input", 0);
        ASSERT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
        lseek(fd, 0, SEEK_SET);
        // A new kind for each case starts with no spent tokens, so the same expected answers hold
        // each time.
        spending_kind kind{{&record}, {}, c.fail_at_chunk, 0, 0};
        captured_stdout out;
        testing::internal::CaptureStderr();
        const int status = stream_run(&kind, fd, c.workers);
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string got = out.end();
        close(fd);
        const std::string where = std::to_string(c.workers) + " workers, failing at chunk " +
                                  std::to_string(c.fail_at_chunk);
        if (c.fail_at_chunk == SIZE_MAX) {
            EXPECT_EQ(status, 0) << where;
            EXPECT_EQ(got, want) << where;
            continue;
        }
        EXPECT_EQ(status, 1) << where;
        // Exactly the chunks settled before the failing one are answered.
        EXPECT_EQ(got, want.substr(0, kind.lines_settled)) << where;
        EXPECT_EQ(kind.chunks_settled, c.fail_at_chunk + 1) << where;
        EXPECT_NE(err.find("The store failed.\n"), std::string::npos) << where;
        // The message is 18 characters long, newline included, and nothing may follow it.
        EXPECT_EQ(err.substr(err.size() - 18), "The store failed.\n") << where;
    }
}

struct chunk_size_case {
    unsigned workers;
    size_t lines;      // in the input, the chunk's first included
    size_t characters; // of each line
    size_t want;
};

// The checking kind's chunk sizes, with the chunk's first line taken as
// fill_chunk takes it: one worker takes 1,024 lines whatever waits; several
// take 1,024 while the lines waiting fill one for every worker, or fill the
// reader's buffer (16 workers on token lines), otherwise each takes its
// share of the waiting lines (rounded up), no fewer than 32.
// The chunk size the reader chooses for kind K, with the case's lines
// waiting after the first, taken.
template <class K> size_t chunk_size_of(const chunk_size_case &c, bool first_round) {
    const std::string line = std::string(c.characters, 'A') + "\n";
    std::string input;
    for (size_t k = 0; k < c.lines; ++k)
        input += line;
    const int fd = memfd_create("input", 0);
    EXPECT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    lseek(fd, 0, SEEK_SET);
    auto reader = std::make_unique<stream_reader>();
    stream_reader_init(reader.get(), fd, -1);
    char text[128];
    const int size = static_cast<int>(c.characters) + 2;
    EXPECT_EQ(stream_take_line(reader.get(), text, size, true), LINE_ACCEPTED);
    const size_t chosen =
        stream_detail::chunk_size<K>(reader.get(), c.workers, c.characters + 1, first_round);
    close(fd);
    return chosen;
}

TEST(StreamKinds, ChunksStayWideWhileEveryWorkerCanTakeOneThenShareWhatWaits) {
    const size_t wide = verify_kind::chunk_lines_max;
    const size_t token = 88; // a token line of the known target
    const size_t fit = STREAM_BUFFER_BYTES / (token + 1);
    const chunk_size_case cases[] = {
        {1, 1, 4, wide},
        {1, 5000, token, wide},
        {2, 2 * wide, token, wide},
        {2, 2 * wide - 1, token, wide}, // 2,047 / 2 rounded up
        {2, 2 * wide - 2, token, wide - 1},
        {2, wide, token, wide / 2},
        {3, 3 * wide, 4, wide},
        {3, 2 * wide, 4, 683},
        {4, 4 * wide, token, wide},
        {4, 4 * wide - 5, token, wide - 1},
        {4, 2 * wide, token, wide / 2},
        {8, 8 * wide, token, wide},
        {8, 20000, token, wide},
        {8, 8 * wide - 8, token, wide - 1},
        {8, 1500, token, 188}, // 1,500 / 8 rounded up
        {8, 100, token, 32},   // no fewer than 32 each
        {16, 16 * wide, 4, wide},
        {16, 3000, 4, 188},
        {16, fit + 100, token, wide},     // the buffer is full: as wide as for 16,384
        {16, fit - 1000, token, 674},     // fewer: shared, 10,781 / 16 rounded up
        {11, 11 * wide - 11, token, 1023} // within the buffer's reach: shared
    };
    for (const chunk_size_case &c : cases)
        EXPECT_EQ(chunk_size_of<verify_kind>(c, false), c.want)
            << c.workers << " workers, " << c.lines << " lines of " << c.characters;
}

// A kind whose workers' first chunks are short.
struct short_first_kind : verify_kind {
    static constexpr size_t first_round_lines = 256;
};

TEST(StreamKinds, TheFirstRoundOfAKindThatAsksIsShortAndTheRestAsAnyKinds) {
    const size_t wide = verify_kind::chunk_lines_max;
    const size_t token = 88;
    const chunk_size_case cases[] = {
        {1, 5000, token, wide},  // one worker: nothing to share
        {2, 20000, token, wide}, // a planning kind's first round needs 4 workers
        {4, 20000, token, 256},  {8, 20000, token, 256}, {8, 8 * wide, token, 256},
        {8, 1500, token, 188}, // shared as it would be, below the first round's
        {8, 100, token, 32},
    };
    for (const chunk_size_case &c : cases) {
        EXPECT_EQ(chunk_size_of<short_first_kind>(c, true), c.want)
            << "first round: " << c.workers << " workers, " << c.lines << " lines";
        EXPECT_EQ(chunk_size_of<short_first_kind>(c, false), chunk_size_of<verify_kind>(c, false))
            << "later: " << c.workers << " workers, " << c.lines << " lines";
    }
}

// Below the widest chunks each chunk is the share that lets the workers
// finish together, for the worker free first, by when each is free and how
// long a line takes it.
struct even_share_case {
    std::vector<double> free_in, ns_per_line;
    size_t lines, want;
};

TEST(StreamKinds, APlannedShareLetsTheWorkersFinishTogether) {
    const even_share_case cases[] = {
        {{0, 0, 0, 0}, {100, 100, 100, 100}, 400, 100}, // alike, all free: a quarter
        {{0, 10000}, {100, 100}, 300, 200},             // the other busy for 100 lines more
        {{0, 0}, {100, 300}, 400, 300},                 // the other three times as slow
        {{5000, 1000}, {100, 100}, 10, 10},             // the first free takes all
        {{0, 0, 0}, {100, 100, 100}, 1, 1},             // never less than a line
        {{0, 1e9}, {100, 100}, 50, 50},                 // the other busy past the end
        {{2000, 0, 0}, {100, 100, 100}, 100, 40},       // (100 + 20) / 3 rounded up
    };
    for (const even_share_case &c : cases)
        EXPECT_EQ(stream_detail::even_share(c.free_in.data(), c.ns_per_line.data(),
                                            static_cast<unsigned>(c.free_in.size()), c.lines),
                  c.want)
            << c.lines << " lines, first free in " << c.free_in[0];
}

// The pool's record of what the workers have under way gives the share; a
// worker without a time per line yet counts as fast as the others, and with
// none known the rule's share stands.
TEST(StreamKinds, ThePlannedShareComesFromWhatTheWorkersHaveUnderWay) {
    stream_detail::pool<verify_kind> p;
    p.workers = 2;
    size_t working_lines[2] = {0, 100}, worked_lines[2] = {0, 0};
    int64_t began_ns[2] = {0, stream_detail::monotonic_ns()};
    double worked_ns[2] = {0, 0};
    p.working_lines = working_lines;
    p.began_ns = began_ns;
    p.worked_lines = worked_lines;
    p.worked_ns = worked_ns;
    EXPECT_EQ(stream_detail::planned_lines(&p, 300, 77), 77u);
    // A millisecond a line over worker 0's chunks so far: worker 1 is free in
    // 100 ms, worker 0 now.
    worked_lines[0] = 3000;
    worked_ns[0] = 3e9;
    EXPECT_EQ(stream_detail::planned_lines(&p, 300, 77), 200u);
    // A chunk of 100 lines filled and not yet taken goes to worker 0 first:
    // both are then free in 100 ms, and share the 300 lines.
    size_t slot_lines[4] = {100, 0, 0, 0};
    p.slot_lines = slot_lines;
    p.slot_count = 4;
    p.produced = 1;
    // (Worker 1 began some microseconds ago: a line more at most.)
    EXPECT_NEAR(static_cast<double>(stream_detail::planned_lines(&p, 300, 77)), 150, 1);
    p.produced = 0;
    // Within the chunks' bounds.
    EXPECT_EQ(stream_detail::planned_lines(&p, 8000, 77), verify_kind::chunk_lines_max);
    working_lines[1] = 0;
    EXPECT_EQ(stream_detail::planned_lines(&p, 20, 77), verify_kind::chunk_lines_min);
}

} // namespace
