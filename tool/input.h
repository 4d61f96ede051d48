// Standard input of the interactive and stream commands: the fixed-length
// line reader of ireq, and the streams' own reader.
#pragma once

#include <cstddef>

// 0 when exactly size - 2 characters precede the newline, else 1.
int get_fixed_length(char *buffer, int size);

// The streams read with read(2) into a buffer of their own, so that the
// reader knows how many whole lines are waiting. Every line gets exactly one
// result: a line longer than wanted is read to its newline (a line longer
// than the buffer is dropped as it comes, so no line costs more memory), and
// a last line without a newline is one line too.
inline constexpr size_t STREAM_BUFFER_BYTES = 1 << 20;

struct stream_reader {
    int fd;
    int wake_fd;  // -1, or a descriptor whose readability ends a wait
    size_t start; // buffer[start, end) is read and not yet taken
    size_t end;
    size_t scanned; // bytes after start known to hold no newline
    bool dropping;  // the line under way outgrew the buffer
    bool at_end;
    bool failed;
    char buffer[STREAM_BUFFER_BYTES];
};

void stream_reader_init(stream_reader *reader, int fd, int wake_fd);

enum stream_line_result {
    LINE_ACCEPTED, // exactly size - 2 characters before its newline: text holds them and a NUL
    LINE_REFUSED,  // any other line
    LINE_NONE,     // no whole line is waiting (only when the call may not wait)
    LINE_END,      // the end of input, every line taken
    LINE_ERROR,    // input cannot be read, every line before that taken
    LINE_WOKEN,    // wake_fd became readable while waiting
};

// The next line. With may_wait the call waits for one as long as it takes;
// otherwise it reads only what is there at once.
stream_line_result stream_take_line(stream_reader *reader, char *text, int size, bool may_wait);

// Whole lines waiting, counted up to limit: those in the buffer, and when
// they are fewer, those the descriptor holds too (read without waiting).
size_t stream_lines_waiting(stream_reader *reader, size_t limit);
