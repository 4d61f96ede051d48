// Standard input of the interactive and stream commands.
#include "input.h"

#include <cstdio>
#include <cstring>
#include <poll.h>

int get_fixed_length(char *buffer, int size) {
    buffer[size - 2] = '\0';
    // The sentinel alone tells whether exactly size - 2 characters came
    // before a newline: a short, failed or empty read leaves it in place.
    char *read = fgets(buffer, size, stdin);
    (void)read;
    if (buffer[size - 2] != '\n')
        return 1;
    buffer[size - 2] = '\0';
    return 0;
}

input_status peek_input() {
    int c = getc(stdin);
    if (c == EOF)
        return ferror(stdin) ? INPUT_ERROR : INPUT_END;
    ungetc(c, stdin);
    return INPUT_MORE;
}

int get_stream_line(char *buffer, int size) {
    const int wanted = size - 2;
    int length = 0;
    int c;
    while ((c = getc_unlocked(stdin)) != EOF && c != '\n') {
        if (length < wanted)
            buffer[length] = static_cast<char>(c);
        if (length <= wanted) // counting stops once the line is too long
            ++length;
    }
    if (c != '\n' || length != wanted)
        return 1;
    buffer[length] = '\0';
    return 0;
}

// Whether a whole line is in stdio's buffer (glibc keeps its bounds in the
// FILE), or the descriptor has data and one read into the buffer shows a
// whole line or the end of input.
static bool line_buffered() {
    const char *next = stdin->_IO_read_ptr;
    const size_t buffered = next == nullptr ? 0 : static_cast<size_t>(stdin->_IO_read_end - next);
    return buffered > 0 && memchr(next, '\n', buffered) != nullptr;
}

bool line_waiting() {
    if (line_buffered())
        return true;
    if (stdin->_IO_read_ptr != nullptr && stdin->_IO_read_ptr < stdin->_IO_read_end)
        return false; // part of a line: its rest may be a while coming
    pollfd input{fileno(stdin), POLLIN, 0};
    if (input.fd < 0 || poll(&input, 1, 0) != 1)
        return false;
    // One read cannot block now; the end of input counts as waiting too.
    return peek_input() != INPUT_MORE || line_buffered();
}
