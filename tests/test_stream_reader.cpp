// The streams' reader on input longer than its buffer, and its ways of
// waiting.
#include "input.h"

#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

namespace {

// A descriptor holding lines "000000\n", "000001\n", ... (7 bytes each).
int numbered_lines(size_t count) {
    int fd = memfd_create("lines", 0);
    std::string text;
    char line[24]; // room for any size_t; the lines stay below a million
    for (size_t i = 0; i < count; ++i) {
        snprintf(line, sizeof line, "%06zu\n", i);
        text += line;
    }
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    lseek(fd, 0, SEEK_SET);
    return fd;
}

// Near the end of the buffer the count goes on into what the descriptor
// holds, as far as a buffer goes, and every line still comes once, in order,
// to the end.
TEST(StreamReader, WaitingLinesCountBeyondTheBuffer) {
    const size_t lines_per_buffer = STREAM_BUFFER_BYTES / 7, total = 3 * lines_per_buffer;
    int fd = numbered_lines(total);
    auto reader = std::make_unique<stream_reader>();
    stream_reader_init(reader.get(), fd, -1);
    char text[8];
    size_t taken = 0;
    for (; taken < lines_per_buffer - 10; ++taken) // all but 10 of the first buffer's lines
        ASSERT_EQ(stream_take_line(reader.get(), text, sizeof text, false), LINE_ACCEPTED);
    EXPECT_EQ(stream_lines_waiting(reader.get(), 1000), 1000u);
    EXPECT_EQ(stream_lines_waiting(reader.get(), total), lines_per_buffer);
    for (; taken < total; ++taken) {
        ASSERT_EQ(stream_take_line(reader.get(), text, sizeof text, false), LINE_ACCEPTED);
        char want[24];
        snprintf(want, sizeof want, "%06zu", taken);
        ASSERT_STREQ(text, want);
    }
    EXPECT_EQ(stream_lines_waiting(reader.get(), 10), 0u);
    EXPECT_EQ(stream_take_line(reader.get(), text, sizeof text, false), LINE_END);
    close(fd);
}

// What comes on the pipes after the reader has begun to wait (or not).
enum later { NOTHING, A_LINE, A_WAKE, THE_END };

struct waiting_case {
    const char *name;
    bool may_wait;
    bool with_wake;
    bool non_blocking; // the input descriptor, as a caller may leave it
    later comes;
    stream_line_result want;
};

constexpr waiting_case WAITING_CASES[] = {
    {"without waiting, nothing there", false, false, false, NOTHING, LINE_NONE},
    {"without waiting, non-blocking", false, true, true, NOTHING, LINE_NONE},
    {"waiting for a line", true, false, false, A_LINE, LINE_ACCEPTED},
    {"waiting on a non-blocking descriptor", true, false, true, A_LINE, LINE_ACCEPTED},
    {"waiting unless woken, a line", true, true, false, A_LINE, LINE_ACCEPTED},
    {"waiting unless woken, non-blocking", true, true, true, A_LINE, LINE_ACCEPTED},
    {"waiting unless woken, woken", true, true, false, A_WAKE, LINE_WOKEN},
    {"waiting unless woken, woken, non-blocking", true, true, true, A_WAKE, LINE_WOKEN},
    {"waiting unless woken, the end", true, true, false, THE_END, LINE_END},
    {"waiting, the end", true, false, true, THE_END, LINE_END},
};

TEST(StreamReader, EachWayOfWaitingEndsAsItShould) {
    for (const auto &c : WAITING_CASES) {
        int input[2], wake[2];
        ASSERT_EQ(pipe(input), 0);
        ASSERT_EQ(pipe(wake), 0);
        if (c.non_blocking)
            fcntl(input[0], F_SETFL, fcntl(input[0], F_GETFL) | O_NONBLOCK);
        auto reader = std::make_unique<stream_reader>();
        stream_reader_init(reader.get(), input[0], c.with_wake ? wake[0] : -1);
        // Late enough that the reader is most likely waiting already; the
        // result is the same either way.
        std::thread peer([&c, &input, &wake] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (c.comes == A_LINE) {
                EXPECT_EQ(write(input[1], "abcd\n", 5), 5);
            }
            if (c.comes == A_WAKE) {
                EXPECT_EQ(write(wake[1], "w", 1), 1);
            }
            if (c.comes == THE_END) {
                close(input[1]);
                input[1] = -1;
            }
        });
        char text[6];
        EXPECT_EQ(stream_take_line(reader.get(), text, sizeof text, c.may_wait), c.want) << c.name;
        if (c.want == LINE_ACCEPTED) {
            EXPECT_STREQ(text, "abcd") << c.name;
        }
        peer.join();
        for (int fd : {input[0], input[1], wake[0], wake[1]})
            if (fd >= 0)
                close(fd);
    }
}

} // namespace
