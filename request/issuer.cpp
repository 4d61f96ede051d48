#include "issuer.h"

#include "engine.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Seconds that a command told to stop (SIGTERM) gets before SIGKILL.
constexpr int STOP_GRACE_SECONDS = 2;

struct request_writer {
    const target_record *record;
    request_ring *ring;
    uint64_t count;
    int fd;      // the command's standard input, non-blocking
    int stop_fd; // readable once the writer is to stop
    uint64_t sent = 0;
    bool randomness_failed = false;
    bool hung_up = false; // the command stopped reading
    bool stopped = false;
};

// Whether nobody reads the command's input any more (its read end closed);
// asked when the writer is told to stop with requests unsent, so that a
// command that stopped reading is told of whether or not the writer was
// waiting on the pipe at that moment.
bool reader_gone(int fd) {
    pollfd watched{fd, POLLOUT, 0};
    return poll(&watched, 1, 0) > 0 && (watched.revents & (POLLERR | POLLHUP)) != 0;
}

// Writes all of size bytes unless told to stop or the reader goes away.
bool write_lines(request_writer *w, const char *bytes, size_t size) {
    while (size > 0) {
        ssize_t n = write(w->fd, bytes, size);
        if (n > 0) {
            bytes += n;
            size -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN) {
            w->hung_up = true; // EPIPE: nobody reads any more
            return false;
        }
        pollfd waits[2] = {{w->fd, POLLOUT, 0}, {w->stop_fd, POLLIN, 0}};
        if (poll(waits, 2, -1) < 0 && errno != EINTR)
            return false;
        if ((waits[0].revents & (POLLERR | POLLHUP)) != 0) {
            w->hung_up = true;
            return false;
        }
        if (waits[1].revents != 0) {
            w->stopped = true;
            w->hung_up = reader_gone(w->fd);
            return false;
        }
    }
    return true;
}

void writer_main(request_writer *w) {
    request_ring &ring = *w->ring;
    char text[REQUEST_CHUNK * (POINT_TEXT_LENGTH + 1)];
    for (uint64_t made = 0; made < w->count;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(REQUEST_CHUNK, w->count - made));
        uint64_t tail;
        {
            std::unique_lock<std::mutex> guard(ring.lock);
            ring.changed.wait(guard, [&] {
                return RING_CAPACITY - (ring.tail - ring.head) >= REQUEST_CHUNK || ring.closed;
            });
            if (ring.closed) {
                w->hung_up = reader_gone(w->fd);
                break; // the finisher gave up
            }
            tail = ring.tail;
        }
        const size_t place = static_cast<size_t>(tail % RING_CAPACITY);
        auto *requests =
            reinterpret_cast<uint8_t(*)[QMTOKEN_G1_BYTES]>(ring.requests[place].data());
        if (!request_make(w->record, n, &ring.states[place], requests)) {
            w->randomness_failed = true;
            break;
        }
        for (size_t i = 0; i < n; ++i) {
            ring.slots[place + i] = made + i;
            request_point_line(requests[i], text + i * (POINT_TEXT_LENGTH + 1));
        }
        {
            // Published before it is sent: every answer finds its request;
            // closed with the last, so a line after its answer is one too many.
            std::lock_guard<std::mutex> guard(ring.lock);
            ring.tail += n;
            ring.closed = made + n == w->count;
        }
        made += n;
        if (!write_lines(w, text, n * (POINT_TEXT_LENGTH + 1)))
            break;
        w->sent = made;
    }
    close(w->fd); // the command sees the end of its input
    std::lock_guard<std::mutex> guard(ring.lock);
    ring.closed = true;
    ring.changed.notify_all();
}

// Starts argv with its standard input and output on pipes; errno of a failed
// exec through a pipe closed on exec. -1 with error set when it cannot start.
pid_t start_command(char **argv, int *to_command, int *from_command, int *error) {
    int in[2], out[2], report[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        *error = errno;
        return -1;
    }
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0) {
        *error = errno;
        close(in[0]);
        close(in[1]);
        return -1;
    }
    const pid_t child = fork();
    if (child == 0) {
        signal(SIGPIPE, SIG_DFL);
        if (dup2(in[0], STDIN_FILENO) >= 0 && dup2(out[1], STDOUT_FILENO) >= 0)
            execvp(argv[0], argv);
        const int failure = errno;
        (void)!write(report[1], &failure, sizeof failure);
        _exit(127);
    }
    *error = errno;
    close(in[0]);
    close(out[1]);
    close(report[1]);
    if (child < 0) {
        close(in[1]);
        close(out[0]);
        close(report[0]);
        return -1;
    }
    int failure = 0;
    ssize_t got;
    do
        got = read(report[0], &failure, sizeof failure);
    while (got < 0 && errno == EINTR);
    close(report[0]);
    if (got == static_cast<ssize_t>(sizeof failure)) {
        waitpid(child, nullptr, 0);
        close(in[1]);
        close(out[0]);
        *error = failure;
        return -1;
    }
    *to_command = in[1];
    *from_command = out[0];
    return child;
}

// The command's end: waited for up to seconds (0: as long as it takes),
// then stopped; its status as waitpid gives it.
int reap(pid_t child, int seconds, bool *stopped) {
    int status = 0;
    for (int tenths = 0; seconds == 0 || tenths < 10 * seconds; ++tenths) {
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child)
            return status;
        if (done < 0 && errno != EINTR)
            return 0;
        usleep(100000);
    }
    *stopped = true;
    kill(child, SIGTERM);
    for (int tenths = 0; tenths < 10 * STOP_GRACE_SECONDS; ++tenths) {
        if (waitpid(child, &status, WNOHANG) == child)
            return status;
        usleep(100000);
    }
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return status;
}

} // namespace

issuer_run_result issuer_run(const target_record *record, uint64_t count, char **argv,
                             int timeout_seconds) {
    issuer_run_result outcome{2, 0};
    // The command starts before any secret exists, so none is copied into it.
    int to_command = -1, from_command = -1, error = 0;
    const pid_t child = start_command(argv, &to_command, &from_command, &error);
    if (child < 0) {
        fprintf(stderr, "Could not start %s: %s\n", argv[0], strerror(error));
        return outcome;
    }
    request_ring ring;
    finisher f;
    const int stop_fd = eventfd(0, EFD_CLOEXEC);
    if (stop_fd < 0 || !request_ring_init(&ring) || !finisher_init(&f, record, &ring) ||
        fcntl(to_command, F_SETFL, O_NONBLOCK) != 0) {
        if (f.verifier == nullptr)
            fprintf(stderr, "Could not allocate memory.\n");
        close(to_command);
        close(from_command);
        bool stopped = false;
        (void)reap(child, 1, &stopped);
        finisher_free(&f);
        if (stop_fd >= 0)
            close(stop_fd);
        return outcome;
    }
    f.total = count;
    request_writer w{record, &ring, count, to_command, stop_fd};
    std::thread writer(writer_main, &w);
    const answers_end end = finisher_read(&f, from_command, timeout_seconds);
    close(from_command);
    bool stopped = false;
    int status = 0;
    if (end == ANSWERS_TIMED_OUT) {
        stopped = true;
        kill(child, SIGTERM);
    }
    // The writer stops whatever it waits for: the pipe, or room in the ring.
    const uint64_t one = 1;
    (void)!write(stop_fd, &one, sizeof one);
    {
        std::lock_guard<std::mutex> guard(ring.lock);
        ring.closed = true;
        ring.changed.notify_all();
    }
    writer.join();
    close(stop_fd);
    status = reap(child, stopped ? STOP_GRACE_SECONDS : timeout_seconds, &stopped);

    if (end == ANSWERS_TIMED_OUT)
        fprintf(stderr, "The issuer sent no answer for %d s: it was stopped.\n", timeout_seconds);
    else if (end == ANSWERS_READ_FAILED)
        fprintf(stderr, "Could not read the issuer's answers.\n");
    else if (stopped)
        fprintf(stderr,
                "The issuer did not end within %d seconds of its last answer: it was "
                "stopped.\n",
                timeout_seconds);
    if (w.randomness_failed)
        fprintf(stderr, "Could not obtain randomness from the kernel.\n");
    if (w.hung_up)
        fprintf(stderr, "The issuer stopped reading after %llu of %llu requests.\n",
                static_cast<unsigned long long>(w.sent), static_cast<unsigned long long>(count));
    if (!stopped && WIFSIGNALED(status))
        fprintf(stderr, "The issuer was killed by signal %d.\n", WTERMSIG(status));
    else if (!stopped && WIFEXITED(status) && WEXITSTATUS(status) != 0)
        fprintf(stderr, "The issuer ended with status %d.\n", WEXITSTATUS(status));
    // Requests that no answer reached before the answers ended.
    if (end == ANSWERS_ENDED && f.written < count)
        fprintf(stderr, "The issuer's answers ended with %llu of %llu requests unanswered.\n",
                static_cast<unsigned long long>(count - f.written),
                static_cast<unsigned long long>(count));
    finisher_end(&f);
    if (f.output_failed)
        fprintf(stderr, "Could not write to standard output.\n");
    if (f.garbage > 0)
        fprintf(stderr, "The issuer sent %llu lines that are no blinded signature.\n",
                static_cast<unsigned long long>(f.garbage));
    if (f.unmatched > 0)
        fprintf(stderr, "%llu answers answer no waiting request under the target's key.\n",
                static_cast<unsigned long long>(f.unmatched));
    if (f.extra > 0)
        fprintf(stderr, "The issuer sent %llu lines more than there were requests.\n",
                static_cast<unsigned long long>(f.extra));
    finisher_summary(&f);
    outcome.obtained = f.obtained;
    outcome.status = f.obtained == count ? 0 : f.obtained > 0 ? 1 : 2;
    finisher_free(&f);
    return outcome;
}
