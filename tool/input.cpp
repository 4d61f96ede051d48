// Standard input of the interactive and stream commands.
#include "input.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <unistd.h>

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

void stream_reader_init(stream_reader *reader, int fd, int wake_fd) {
    reader->fd = fd;
    reader->wake_fd = wake_fd;
    reader->start = reader->end = reader->scanned = 0;
    reader->dropping = reader->at_end = reader->failed = false;
}

namespace {

enum fill_result { FILL_READ, FILL_NOTHING, FILL_WOKEN };

// Only the line under way is kept: it moves to the start of the buffer.
void make_room(stream_reader *r) {
    if (r->start == 0)
        return;
    memmove(r->buffer, r->buffer + r->start, r->end - r->start);
    r->end -= r->start;
    r->start = 0;
}

// One read into the free end of the buffer, again after a signal: true when
// it read bytes, reached the end or failed (the reader records which); false
// when a non-blocking descriptor has nothing yet.
bool read_some(stream_reader *r) {
    for (;;) {
        const ssize_t n = read(r->fd, r->buffer + r->end, STREAM_BUFFER_BYTES - r->end);
        if (n > 0) {
            r->end += static_cast<size_t>(n);
            return true;
        }
        if (n == 0) {
            r->at_end = true;
            return true;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return false;
        r->failed = true;
        return true;
    }
}

// Reads what is there at once, if anything.
fill_result fill_without_waiting(stream_reader *r) {
    for (;;) {
        pollfd input{r->fd, POLLIN, 0};
        const int ready = poll(&input, 1, 0);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0)
            return FILL_NOTHING;
        // An error from poll itself shows again in the read.
        return read_some(r) ? FILL_READ : FILL_NOTHING;
    }
}

// Waits for input as long as it takes.
fill_result fill_waiting(stream_reader *r) {
    while (!read_some(r)) {
        // A descriptor someone made non-blocking: wait until it has data.
        pollfd input{r->fd, POLLIN, 0};
        poll(&input, 1, -1);
    }
    return FILL_READ;
}

// Waits for input, or until the wake descriptor becomes readable.
fill_result fill_waiting_unless_woken(stream_reader *r) {
    for (;;) {
        pollfd watched[2] = {{r->fd, POLLIN, 0}, {r->wake_fd, POLLIN, 0}};
        if (poll(watched, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            r->failed = true;
            return FILL_READ;
        }
        if (watched[1].revents != 0)
            return FILL_WOKEN;
        // A non-blocking descriptor may still have nothing: wait again.
        if (read_some(r))
            return FILL_READ;
    }
}

// Reads what the descriptor has into the free end of the buffer: waiting for
// it with may_wait, otherwise only when a read cannot block.
fill_result fill(stream_reader *r, bool may_wait) {
    make_room(r);
    if (!may_wait)
        return fill_without_waiting(r);
    return r->wake_fd >= 0 ? fill_waiting_unless_woken(r) : fill_waiting(r);
}

} // namespace

stream_line_result stream_take_line(stream_reader *r, char *text, int size, bool may_wait) {
    const size_t wanted = static_cast<size_t>(size) - 2;
    for (;;) {
        char *line = r->buffer + r->start;
        const size_t waiting = r->end - r->start;
        auto *newline = static_cast<char *>(memchr(line + r->scanned, '\n', waiting - r->scanned));
        if (newline != nullptr) {
            const auto length = static_cast<size_t>(newline - line);
            const bool accepted = !r->dropping && length == wanted;
            if (accepted) {
                memcpy(text, line, wanted);
                text[wanted] = '\0';
            }
            r->start += length + 1;
            r->scanned = 0;
            r->dropping = false;
            return accepted ? LINE_ACCEPTED : LINE_REFUSED;
        }
        r->scanned = waiting;
        if (r->at_end || r->failed) {
            if (waiting > 0 || r->dropping) { // a last line without a newline
                r->start = r->end = r->scanned = 0;
                r->dropping = false;
                return LINE_REFUSED;
            }
            return r->failed ? LINE_ERROR : LINE_END;
        }
        if (waiting == STREAM_BUFFER_BYTES) { // a line longer than the buffer: its answer is known
            r->start = r->end = r->scanned = 0;
            r->dropping = true;
        }
        switch (fill(r, may_wait)) {
        case FILL_NOTHING:
            return LINE_NONE;
        case FILL_WOKEN:
            return LINE_WOKEN;
        case FILL_READ:
            break;
        }
    }
}

namespace {

size_t count_lines(const stream_reader *r, size_t limit) {
    size_t count = 0;
    const char *at = r->buffer + r->start;
    const char *end = r->buffer + r->end;
    while (count < limit && at < end) {
        const auto *newline = static_cast<const char *>(memchr(at, '\n', end - at));
        if (newline == nullptr)
            break;
        ++count;
        at = newline + 1;
    }
    return count;
}

} // namespace

size_t stream_lines_waiting(stream_reader *r, size_t limit) {
    size_t count = count_lines(r, limit);
    // Near the end of the buffer the count says little about the input: top
    // it up with what the descriptor already holds, without waiting. A full
    // buffer has no room (and a read of nothing would look like the end).
    if (count < limit && !r->at_end && !r->failed && r->end - r->start < STREAM_BUFFER_BYTES) {
        fill(r, false);
        count = count_lines(r, limit);
    }
    return count;
}
