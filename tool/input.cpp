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

// Whether the next read of the stream is answered without waiting: a whole
// piece (a newline, or as many characters as the reader takes at most) is in
// stdio's buffer (glibc keeps its bounds in the FILE), or the descriptor has
// data and one read into the buffer shows it.
static bool piece_buffered(int line_size) {
    const char *next = stdin->_IO_read_ptr;
    const size_t buffered = next == nullptr ? 0 : static_cast<size_t>(stdin->_IO_read_end - next);
    return buffered >= static_cast<size_t>(line_size - 1) ||
           (buffered > 0 && memchr(next, '\n', buffered) != nullptr);
}

bool line_waiting(int line_size) {
    if (piece_buffered(line_size))
        return true;
    if (stdin->_IO_read_ptr != nullptr && stdin->_IO_read_ptr < stdin->_IO_read_end)
        return false; // part of a line: its rest may be a while coming
    pollfd input{fileno(stdin), POLLIN, 0};
    if (input.fd < 0 || poll(&input, 1, 0) != 1)
        return false;
    // One read cannot block now; the end of input counts as waiting too.
    return peek_input() != INPUT_MORE || piece_buffered(line_size);
}
