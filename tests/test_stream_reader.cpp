// The streams' reader on input longer than its buffer.
#include "input.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/mman.h>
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

} // namespace
