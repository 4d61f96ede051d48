// The pipeline that every stream kind runs on: one reader, a pool of workers
// and one writer that answers in input order, over the CPUs the process may
// run on. With one worker everything runs in the calling thread and no
// thread is started, unless the kind has a writer of its own.
//
// The lines go in chunks: the reader takes the lines already waiting (only
// the first line of a chunk may be waited for, so a peer that writes one
// line and waits is answered at once) and hands each to the kind, which
// refuses it or decodes it into the chunk; a worker does the kind's work on
// the chunk; the writer, in input order, lets the kind settle the chunk and
// write its messages and answers, and flushes standard output whenever every
// line read so far is answered. Messages and answers come out exactly as if
// the lines were served one after another.
//
// A kind K is a small struct that names its chunk and worker types and its
// sizes, with these functions beside it (found by argument-dependent lookup,
// so a new kind is added in a file of its own):
//   int  stream_line_length(const K *)            characters of an accepted line
//   void stream_chunk_begin(const K *, K::chunk *)  an empty chunk
//   void stream_add_line(const K *, K::chunk *, stream_line_result, const char *text)
//   int  stream_worker_begin(const K *, K::worker *, size_t index)
//            0, or 1 after saying on standard error why the worker cannot be had
//   void stream_worker_end(const K *, K::worker *)
//   void stream_work(const K *, K::worker *, K::chunk *)     in any worker, in parallel
//   int  stream_settle(K *, K::chunk *, stream_output *)
//            optional: one step over the worked chunk, in the writer's thread,
//            one chunk at a time in input order, just before the chunk is
//            written (a redeem kind spends its valid tokens here). 0, or 1
//            after saying why on standard error (having flushed the output
//            first), which ends the stream after the chunks already answered
//   int  stream_settle_together(K *, K::chunk *const chunks[], size_t count,
//                               stream_output *)
//            optional, in place of stream_settle: the chunks worked by the time
//            the writer comes to them, in input order, settled in one step
//            before any of them is written; 0, or 1 as stream_settle
//   bool stream_write(const K *, const K::chunk *, stream_output *)
//            false when standard output cannot be written
//   bool stream_idle(K *, bool ending)
//            optional: a short step of the kind's own, in the writer's thread
//            while the chunk it waits for is still being worked (threads
//            only); ending: the input is read and no more chunks are left
//            than the workers have in hand. True when another step is owed,
//            so it is called again until none is, or the chunk is done
//   K::first_round_lines
//            optional: the most lines of each worker's first chunk, so that
//            the writer has work early (for a kind that plans its shares,
//            with STREAM_PLANNED_WORKERS_MIN workers or more)
//   K::writer_of_its_own
//            optional, true: threads even for one worker, so that the
//            writer's waits (a synced commit, say) overlap the work
//   K::plans_shares
//            optional, false: chunks below the widest keep the rule's share
//            (chunk_size) instead of a planned one (planned_lines), for a
//            kind whose writer sets the pace: workers that finish together
//            gain it nothing, and its last answers wait for the wider last
//            chunks
// Chunks and worker states come zeroed from the heap: both are plain
// structs.
#pragma once

#include "input.h"
#include "support.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <concepts>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <type_traits>
#include <unistd.h>

// Workers for which a planning kind plans its shares (planned_lines) and has
// a first round; fewer or more take the rule's share. With 2 workers on 2
// CPUs the reader, which shares a CPU with a worker, wakes too late to fill
// each planned chunk as it is needed, and a first round of 256 lines cost as
// much: each 2% slower than the rule alone.
inline constexpr unsigned STREAM_PLANNED_WORKERS_MIN = 4;
inline constexpr unsigned STREAM_PLANNED_WORKERS_MAX = 1024;
inline constexpr const char *STREAM_PIPE_FAILED = "Could not create a pipe for the stream.\n";
inline constexpr const char *STREAM_THREAD_FAILED =
    "Could not start every thread of the stream; it goes on with those that started.\n";

// Standard output of a stream. Answers are buffered; standard output is
// flushed before every message, so that the two streams interleave line by
// line however the lines were grouped into chunks (a message comes just
// before the answer of its line), and a failed write is known before
// anything after it is said. pending: answers not yet flushed.
struct stream_output {
    bool pending = false;
};

inline bool stream_output_answer(stream_output *output, const char *bytes, size_t count) {
    output->pending = true;
    return fwrite_unlocked(bytes, 1, count, stdout) == count;
}

inline bool stream_output_digit(stream_output *output, char digit) {
    output->pending = true;
    return putc_unlocked(digit, stdout) != EOF;
}

// Flushes what is pending: before a message, and when every line read so
// far is answered.
inline bool stream_output_flush(stream_output *output) {
    if (!output->pending)
        return true;
    output->pending = false;
    return fflush(stdout) == 0;
}

template <class K>
concept stream_kind = requires(K *kind, typename K::chunk *chunk, typename K::worker *worker,
                               stream_output *output, const char *text) {
    requires std::is_trivially_copyable_v<typename K::chunk>;
    requires std::is_trivially_copyable_v<typename K::worker>;
    { K::chunk_lines_max } -> std::convertible_to<size_t>;
    { K::chunk_lines_min } -> std::convertible_to<size_t>;
    { K::line_length_max } -> std::convertible_to<int>;
    { stream_line_length(kind) } -> std::same_as<int>;
    stream_chunk_begin(kind, chunk);
    stream_add_line(kind, chunk, LINE_ACCEPTED, text);
    { stream_worker_begin(kind, worker, size_t{0}) } -> std::same_as<int>;
    stream_worker_end(kind, worker);
    stream_work(kind, worker, chunk);
    { stream_write(kind, chunk, output) } -> std::same_as<bool>;
};

namespace stream_detail {

inline int read_failed() {
    fprintf(stderr, "%s", QTU_READ_FAILED);
    return 1;
}

inline int out_of_memory() {
    fprintf(stderr, "%s", QTU_OUT_OF_MEMORY);
    return 1;
}

template <stream_kind K> int settle(K *kind, typename K::chunk *chunk, stream_output *output) {
    if constexpr (requires {
                      { stream_settle(kind, chunk, output) } -> std::same_as<int>;
                  })
        return stream_settle(kind, chunk, output);
    else
        return 0;
}

template <class K>
concept settles_together = requires(K *kind, typename K::chunk *const *chunks,
                                    stream_output *output) {
    { stream_settle_together(kind, chunks, size_t{1}, output) } -> std::same_as<int>;
};

template <class K> constexpr bool plans = true;
template <class K>
requires requires {
    K::plans_shares;
}
constexpr bool plans<K> = K::plans_shares;

template <class K>
concept idles = requires(K *kind) {
    { stream_idle(kind, true) } -> std::same_as<bool>;
};

// Lets the kind settle and write the chunk; caught_up: every line read so
// far is in this chunk or before it. 0, or 1 after the reason was said.
template <stream_kind K>
int answer_chunk(K *kind, typename K::chunk *chunk, bool caught_up, stream_output *output,
                 bool settled = false) {
    if (!settled && settle(kind, chunk, output) != 0)
        return 1;
    bool written = stream_write(kind, chunk, output);
    if (written && caught_up)
        written = stream_output_flush(output);
    if (!written) {
        fprintf(stderr, "%s", QTU_WRITE_FAILED);
        return 1;
    }
    return 0;
}

// The same for count chunks in input order, settled together when the kind
// settles so; caught_up: every line read so far is in them or before them.
template <stream_kind K>
int answer_chunks(K *kind, typename K::chunk *const chunks[], size_t count, bool caught_up,
                  stream_output *output) {
    bool settled = false;
    if constexpr (settles_together<K>) {
        if (stream_settle_together(kind, chunks, count, output) != 0)
            return 1;
        settled = true;
    }
    for (size_t c = 0; c < count; ++c)
        if (answer_chunk(kind, chunks[c], caught_up && c + 1 == count, output, settled) != 0)
            return 1;
    return 0;
}

// The lines of the next chunk that let the workers finish together, for a
// chunk that the worker free first takes: worker w is free in free_in[w]
// nanoseconds and takes ns_per_line[w] (above 0) for a line, and lines are
// left for all of them. At least 1, at most lines.
inline size_t even_share(const double *free_in, const double *ns_per_line, unsigned workers,
                         size_t lines) {
    unsigned first = 0;
    double last_free = 0, slowest = 0;
    for (unsigned w = 0; w < workers; ++w) {
        if (free_in[w] < free_in[first])
            first = w;
        last_free = std::max(last_free, free_in[w]);
        slowest = std::max(slowest, ns_per_line[w]);
    }
    // The moment by which the workers, each from when it is free, have taken
    // the lines, found by halving: the lines taken by a moment grow with it.
    const auto taken_by = [&](double moment) {
        double taken = 0;
        for (unsigned w = 0; w < workers; ++w)
            taken += std::max(0.0, moment - free_in[w]) / ns_per_line[w];
        return taken;
    };
    double low = free_in[first];
    double high = last_free + static_cast<double>(lines) * slowest;
    for (int step = 0; step < 64; ++step) {
        const double middle = (low + high) / 2;
        (taken_by(middle) < static_cast<double>(lines) ? low : high) = middle;
    }
    const double share = std::ceil((high - free_in[first]) / ns_per_line[first]);
    return std::clamp<size_t>(share >= 1 ? static_cast<size_t>(share) : 1, 1, lines);
}

// Lines for the next chunk, of lines that take line_bytes each in the
// reader's buffer: one worker takes the kind's largest chunk; several take
// it while enough lines wait for every worker to take one (or fill the
// reader's buffer, which cannot show more), and below that each chunk is a
// worker's share of the lines waiting (this chunk's first included), within
// chunk_lines_min (smaller chunks would cost more in shared work than they
// save in waiting). Wide chunks do less shared work; the shares shrink as
// the stream ends, so that the workers finish close together rather than
// some idling while others work through a wide chunk taken late. The count
// of waiting lines reaches no further than the reader's buffer and what the
// descriptor holds at once (a pipe's capacity), so wide chunks need input
// that is that far ahead.
// With plan (threads only), a share below the widest chunk is plan's
// (waiting, that share) instead.
template <stream_kind K, class Plan = std::nullptr_t>
size_t chunk_size(stream_reader *reader, unsigned workers, size_t line_bytes,
                  bool first_round = false, Plan plan = nullptr) {
    if (workers <= 1)
        return K::chunk_lines_max;
    if constexpr (requires { K::first_round_lines; })
        if (first_round && (!plans<K> || workers >= STREAM_PLANNED_WORKERS_MIN))
            return std::min<size_t>(K::first_round_lines,
                                    chunk_size<K>(reader, workers, line_bytes, false));
    const size_t every = std::min(K::chunk_lines_max * workers,
                                  STREAM_BUFFER_BYTES / std::max<size_t>(line_bytes, 1));
    const size_t waiting = 1 + stream_lines_waiting(reader, every - 1);
    const bool wide = waiting >= every;
    const size_t share = wide ? K::chunk_lines_max
                              : std::clamp<size_t>((waiting + workers - 1) / workers,
                                                   K::chunk_lines_min, K::chunk_lines_max);
    if constexpr (!std::is_same_v<Plan, std::nullptr_t>)
        return plan(wide ? 0 : waiting, share);
    return share;
}

enum chunk_status { CHUNK_FILLED, CHUNK_END, CHUNK_ERROR, CHUNK_WOKEN };

// The lines of the next chunk: the first may be waited for, the others only
// when they are there already.
template <stream_kind K, class Plan = std::nullptr_t>
chunk_status fill_chunk(const K *kind, stream_reader *reader, typename K::chunk *chunk,
                        unsigned workers, bool first_round = false, Plan plan = nullptr,
                        size_t *filled = nullptr) {
    stream_chunk_begin(kind, chunk);
    char text[K::line_length_max + 2];
    const int size = stream_line_length(kind) + 2;
    stream_line_result taken = stream_take_line(reader, text, size, true);
    if (taken == LINE_END)
        return CHUNK_END;
    if (taken == LINE_ERROR)
        return CHUNK_ERROR;
    if (taken == LINE_WOKEN)
        return CHUNK_WOKEN;
    stream_add_line(kind, chunk, taken, text);
    const size_t most =
        chunk_size<K>(reader, workers, static_cast<size_t>(size) - 1, first_round, plan);
    size_t lines = 1;
    for (; lines < most; ++lines) {
        taken = stream_take_line(reader, text, size, false);
        if (taken != LINE_ACCEPTED && taken != LINE_REFUSED)
            break; // the rest of the input is for the next chunk
        stream_add_line(kind, chunk, taken, text);
    }
    if (filled != nullptr)
        *filled = lines;
    return CHUNK_FILLED;
}

// Memory of n objects from the heap, freed when the scope ends.
template <class T> struct heap_array {
    T *items;
    explicit heap_array(size_t n) : items(static_cast<T *>(calloc(n, sizeof(T)))) {}
    heap_array(const heap_array &) = delete;
    heap_array &operator=(const heap_array &) = delete;
    ~heap_array() { free(items); }
};

// Everything in the calling thread, one chunk after another.
template <stream_kind K> int run_alone(K *kind, typename K::worker *worker, stream_reader *reader) {
    heap_array<typename K::chunk> chunk(1);
    if (chunk.items == nullptr)
        return out_of_memory();
    stream_output output;
    for (;;) {
        const chunk_status filled = fill_chunk(kind, reader, chunk.items, 1);
        if (filled == CHUNK_END)
            return 0;
        if (filled != CHUNK_FILLED)
            return read_failed();
        stream_work(kind, worker, chunk.items);
        if (answer_chunks(kind, &chunk.items, 1, true, &output) != 0)
            return 1;
    }
}

// The shared state of the threaded stream. Chunks go round a ring of slots
// by sequence number: the reader fills slot produced, workers take slot
// taken, the writer writes slot written; a slot is free again once written.
template <stream_kind K> struct pool {
    K *kind;
    unsigned workers = 0; // started
    std::mutex lock;
    // One condition for each kind of waiter, so that a change wakes only a
    // thread that can act on it: a woken thread that finds nothing to do
    // still takes a CPU from one that has work, the reader most of all.
    std::condition_variable work_waiting; // workers: a chunk to take, or the input done
    std::condition_variable chunk_done;   // the writer: the next chunk worked, or the end
    std::condition_variable slot_free;    // the reader: a slot written, or a failure
    typename K::chunk **slots;
    typename K::chunk **answering; // the writer's chunks under way, in input order
    char *done;
    size_t slot_count;
    size_t produced = 0, taken = 0, written = 0;
    // The lines of each slot's chunk; of each worker, the lines of the chunk
    // it works and when it began it (0 lines: none), and the lines and
    // nanoseconds of all its chunks of at least chunk_lines_min lines so far
    // (their time per line moves less than one chunk's with the bad tokens
    // in it). Below the widest chunks the reader fills a chunk only once
    // none waits to be taken, and sizes it by these (planned_lines).
    size_t *slot_lines;
    size_t *working_lines;
    int64_t *began_ns;
    size_t *worked_lines;
    double *worked_ns;
    bool planning = false;
    bool input_done = false;
    bool failed = false;    // a chunk could not be answered: the rest is dropped
    int wake_write_fd = -1; // written to by the writer on failure, to end the reader's wait
};

template <stream_kind K> struct worker_thread {
    pool<K> *shared;
    typename K::worker *worker;
    unsigned index;
};

inline int64_t monotonic_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// planned_lines: the share of waiting lines (all that are left) that lets
// the workers finish together by what their chunks so far took, or
// otherwise (no worker has a time per line yet) the share the rule gave. A
// worker without one counts at the others' mean; the chunks filled and not
// yet taken come before it. Under lock.
template <stream_kind K> size_t planned_lines(const pool<K> *p, size_t waiting, size_t share) {
    const unsigned workers = p->workers;
    double known = 0;
    unsigned known_count = 0;
    for (unsigned w = 0; w < workers; ++w)
        if (p->worked_lines[w] > 0) {
            known += p->worked_ns[w] / static_cast<double>(p->worked_lines[w]);
            ++known_count;
        }
    if (known_count == 0 || workers > STREAM_PLANNED_WORKERS_MAX)
        return share;
    double free_in[STREAM_PLANNED_WORKERS_MAX], ns_per_line[STREAM_PLANNED_WORKERS_MAX];
    const int64_t now = monotonic_ns();
    for (unsigned w = 0; w < workers; ++w) {
        ns_per_line[w] = p->worked_lines[w] > 0
                             ? p->worked_ns[w] / static_cast<double>(p->worked_lines[w])
                             : known / known_count;
        const double ends = static_cast<double>(p->began_ns[w] - now) +
                            static_cast<double>(p->working_lines[w]) * ns_per_line[w];
        free_in[w] = p->working_lines[w] > 0 ? std::max(0.0, ends) : 0.0;
    }
    // The chunks filled before this one go first, each to the worker free
    // first then.
    for (size_t queued = p->taken; queued < p->produced; ++queued) {
        unsigned next = 0;
        for (unsigned w = 1; w < workers; ++w)
            if (free_in[w] < free_in[next])
                next = w;
        free_in[next] +=
            static_cast<double>(p->slot_lines[queued % p->slot_count]) * ns_per_line[next];
    }
    return std::clamp<size_t>(even_share(free_in, ns_per_line, workers, waiting),
                              K::chunk_lines_min, K::chunk_lines_max);
}

template <stream_kind K> void *worker_loop(void *argument) {
    const auto *self = static_cast<const worker_thread<K> *>(argument);
    pool<K> *p = self->shared;
    for (;;) {
        std::unique_lock<std::mutex> held(p->lock);
        p->work_waiting.wait(held, [p] { return p->taken < p->produced || p->input_done; });
        if (p->taken == p->produced)
            break;
        const size_t slot = p->taken++ % p->slot_count;
        const bool skip = p->failed;
        const size_t lines = p->slot_lines[slot];
        p->working_lines[self->index] = lines;
        const int64_t began = p->began_ns[self->index] = monotonic_ns();
        // A planning reader waits for the chunk before this one to be taken.
        if (p->planning && p->taken == p->produced)
            p->slot_free.notify_one();
        held.unlock();
        if (!skip)
            stream_work(p->kind, self->worker, p->slots[slot]);
        const int64_t ended = monotonic_ns();
        held.lock();
        p->working_lines[self->index] = 0;
        if (lines >= K::chunk_lines_min) {
            p->worked_lines[self->index] += lines;
            p->worked_ns[self->index] += static_cast<double>(ended - began);
        }
        p->done[slot] = 1;
        // Only the chunk the writer waits for can wake it.
        if (slot == p->written % p->slot_count)
            p->chunk_done.notify_one();
    }
    return nullptr;
}

template <stream_kind K> void *writer_loop(void *argument) {
    auto *p = static_cast<pool<K> *>(argument);
    stream_output output;
    for (;;) {
        std::unique_lock<std::mutex> held(p->lock);
        const size_t slot = p->written % p->slot_count;
        const auto ready = [p, slot] {
            return p->done[slot] || (p->input_done && p->written == p->produced);
        };
        if constexpr (idles<K>)
            for (bool owed = true; owed && !ready() && !p->failed;) {
                const bool ending = p->input_done && p->produced - p->written <= p->workers;
                held.unlock();
                owed = stream_idle(p->kind, ending);
                held.lock();
            }
        p->chunk_done.wait(held, ready);
        if (!p->done[slot])
            break;
        // A kind that settles chunks together gets every chunk checked by
        // now; any other, one at a time.
        size_t count = 1;
        if constexpr (settles_together<K>)
            while (p->written + count < p->produced &&
                   p->done[(p->written + count) % p->slot_count])
                ++count;
        for (size_t c = 0; c < count; ++c)
            p->answering[c] = p->slots[(p->written + c) % p->slot_count];
        const bool caught_up = p->written + count == p->produced;
        const bool skip = p->failed;
        held.unlock();
        const bool failed =
            !skip && answer_chunks(p->kind, p->answering, count, caught_up, &output) != 0;
        held.lock();
        if (failed) {
            p->failed = true;
            const char wake = 1;
            if (write(p->wake_write_fd, &wake, 1) < 0) {
                // The reader also sees the failure when it next takes a slot.
            }
        }
        for (size_t c = 0; c < count; ++c)
            p->done[(p->written + c) % p->slot_count] = 0;
        p->written += count;
        p->slot_free.notify_one();
    }
    return nullptr;
}

// The reader's part, in the calling thread, until the input ends, cannot be
// read, or the writer failed.
template <stream_kind K> chunk_status read_into(pool<K> *p, stream_reader *reader) {
    // Below the widest chunks, the share is planned when a worker is about
    // to take it, from what the workers have under way.
    const auto plan = [p](size_t waiting, size_t share) {
        std::lock_guard<std::mutex> held(p->lock);
        p->planning = waiting > 0 && p->workers >= STREAM_PLANNED_WORKERS_MIN;
        return p->planning ? planned_lines(p, waiting, share) : share;
    };
    for (;;) {
        std::unique_lock<std::mutex> held(p->lock);
        p->slot_free.wait(held, [p] {
            return p->failed || (p->produced - p->written < p->slot_count &&
                                 !(p->planning && p->taken < p->produced));
        });
        if (p->failed)
            return CHUNK_WOKEN;
        const size_t slot = p->produced % p->slot_count;
        typename K::chunk *chunk = p->slots[slot];
        const bool first_round = p->produced < p->workers;
        held.unlock();
        size_t lines = 0;
        chunk_status last;
        if constexpr (plans<K>)
            last = fill_chunk(p->kind, reader, chunk, p->workers, first_round, plan, &lines);
        else
            last = fill_chunk(p->kind, reader, chunk, p->workers, first_round, nullptr, &lines);
        if (last != CHUNK_FILLED)
            return last;
        held.lock();
        p->slot_lines[slot] = lines;
        ++p->produced;
        p->work_waiting.notify_one();
    }
}

// Starts a worker thread, on the one CPU given unless it is -1. A CPU that
// cannot be had (EINVAL: no longer the process's) leaves the thread wherever
// the kernel puts it: only the speed differs.
template <stream_kind K> bool start_worker(pthread_t *thread, worker_thread<K> *argument, int cpu) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return pthread_create(thread, nullptr, worker_loop<K>, argument) == 0;
    if (cpu >= 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        static_cast<void>(pthread_attr_setaffinity_np(&attributes, sizeof one, &one));
    }
    int error = pthread_create(thread, &attributes, worker_loop<K>, argument);
    pthread_attr_destroy(&attributes);
    if (error == EINVAL && cpu >= 0)
        error = pthread_create(thread, nullptr, worker_loop<K>, argument);
    return error == 0;
}

// Ends the threads that started: the input is done.
template <stream_kind K> void stop_threads(pool<K> *p, pthread_t *threads, size_t started) {
    {
        std::lock_guard<std::mutex> held(p->lock);
        p->input_done = true;
        p->work_waiting.notify_all();
        p->chunk_done.notify_all();
    }
    for (size_t t = 0; t < started; ++t)
        pthread_join(threads[t], nullptr);
}

// The pipeline over the worker states begun; 0, or 1 after saying why.
// A thread that cannot start leaves the stream to those that did, or to the
// calling thread alone when the writer or every worker is missing; that is
// said at once and ends the stream with status 1 once it is served.
template <stream_kind K>
int run_threaded(K *kind, typename K::worker *workers, unsigned count, stream_reader *reader,
                 int wake_read_fd, int wake_write_fd) {
    // The writer answers in input order, so chunks worked while an earlier,
    // wider one is still under way wait in their slots: with too few, the
    // reader stops for a free one while workers idle (at a stream's end
    // above all, where the chunks shrink).
    const size_t slot_count = 3 * size_t{count} + 2;
    heap_array<typename K::chunk *> slots(slot_count);
    heap_array<typename K::chunk *> answering(slot_count);
    heap_array<char> done(slot_count);
    heap_array<pthread_t> threads(size_t{count} + 1);
    heap_array<worker_thread<K>> arguments(count);
    heap_array<size_t> slot_lines(slot_count), working_lines(count);
    heap_array<int64_t> began_ns(count);
    heap_array<size_t> worked_lines(count);
    heap_array<double> worked_ns(count);
    if (slots.items == nullptr || answering.items == nullptr || done.items == nullptr ||
        threads.items == nullptr || arguments.items == nullptr || slot_lines.items == nullptr ||
        working_lines.items == nullptr || began_ns.items == nullptr ||
        worked_lines.items == nullptr || worked_ns.items == nullptr)
        return out_of_memory();
    heap_array<typename K::chunk> chunks(slot_count);
    if (chunks.items == nullptr)
        return out_of_memory();
    pool<K> p;
    p.kind = kind;
    p.slots = slots.items;
    p.answering = answering.items;
    p.done = done.items;
    p.slot_count = slot_count;
    p.slot_lines = slot_lines.items;
    p.working_lines = working_lines.items;
    p.began_ns = began_ns.items;
    p.worked_lines = worked_lines.items;
    p.worked_ns = worked_ns.items;
    p.wake_write_fd = wake_write_fd;
    for (size_t s = 0; s < slot_count; ++s)
        p.slots[s] = &chunks.items[s];
    stream_reader_init(reader, reader->fd, wake_read_fd);

    // One worker on each CPU the process may run on, where there is one for
    // each: left to themselves, the threads were moved about, and two workers
    // shared one CPU while another idled (2% of the wall time on 4 CPUs of a
    // shared machine, 14% with one of them busy with another program). The
    // reader and the writer, asleep most of the time, run on any.
    cpu_set_t allowed;
    const bool pinned = sched_getaffinity(0, sizeof allowed, &allowed) == 0 &&
                        static_cast<unsigned>(CPU_COUNT(&allowed)) >= count;
    int cpu = -1;
    size_t started = 0;
    bool all_started = pthread_create(&threads.items[0], nullptr, writer_loop<K>, &p) == 0;
    if (all_started) {
        ++started;
        for (unsigned w = 0; w < count; ++w) {
            if (pinned) // the next CPU of the set
                for (++cpu; !CPU_ISSET(cpu, &allowed); ++cpu) {
                }
            arguments.items[p.workers] = {&p, &workers[w], p.workers};
            if (!start_worker(&threads.items[started], &arguments.items[p.workers],
                              pinned ? cpu : -1)) {
                all_started = false;
                break;
            }
            ++started;
            ++p.workers;
        }
    }
    if (!all_started)
        fprintf(stderr, "%s", STREAM_THREAD_FAILED);
    const int thread_status = all_started ? 0 : 1;
    if (p.workers == 0) {
        stop_threads(&p, threads.items, started);
        // Nothing has been read yet.
        stream_reader_init(reader, reader->fd, -1);
        return run_alone(kind, &workers[0], reader) | thread_status;
    }
    const chunk_status last = read_into(&p, reader);
    stop_threads(&p, threads.items, started);
    if (p.failed)
        return 1;
    if (last != CHUNK_END)
        return read_failed();
    return thread_status;
}

// The worker states, then the stream in the calling thread or over threads.
template <stream_kind K> int run(K *kind, int input_fd, unsigned count) {
    count = count > 1 ? count : 1;
    heap_array<typename K::worker> workers(count);
    heap_array<stream_reader> reader(1);
    if (workers.items == nullptr || reader.items == nullptr)
        return out_of_memory();
    unsigned begun = 0;
    int status = 0;
    while (begun < count && status == 0) {
        status = stream_worker_begin(kind, &workers.items[begun], begun);
        begun += status == 0;
    }
    if (status == 0) {
        stream_reader_init(reader.items, input_fd, -1);
        bool alone = count == 1;
        if constexpr (requires { K::writer_of_its_own; })
            alone = alone && !K::writer_of_its_own;
        if (alone) {
            status = run_alone(kind, &workers.items[0], reader.items);
        } else {
            int wake[2];
            if (pipe2(wake, O_CLOEXEC) != 0) {
                fprintf(stderr, "%s", STREAM_PIPE_FAILED);
                status = 1;
            } else {
                status = run_threaded(kind, workers.items, count, reader.items, wake[0], wake[1]);
                close(wake[0]);
                close(wake[1]);
            }
        }
    }
    for (unsigned w = 0; w < begun; ++w)
        stream_worker_end(kind, &workers.items[w]);
    return status;
}

} // namespace stream_detail

// Serves the stream of kind to the end of its input over the given number of
// workers: 0 when every line was answered; 1 when input could not be read,
// output could not be written, memory, a pipe or a thread could not be had,
// or the kind failed the stream (each said on standard error).
template <stream_kind K> int stream_run(K *kind, int input_fd, unsigned workers) {
    // A closed input is a read error, found before any descriptor this
    // stream opens could take its number.
    if (fcntl(input_fd, F_GETFD) < 0)
        return stream_detail::read_failed();
    return stream_detail::run(kind, input_fd, workers);
}
