/* The installed library's guard for function-local statics (token/cxa_guard.c),
 * used as compiled code uses it: threads released together race to the first
 * use of one guarded value. The first thread to win gives up (as an
 * initialiser that throws would), so exactly one other thread must win after
 * it; every thread that does not win must find the value set. Exit status 0
 * when that holds, over several rounds. */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

int __cxa_guard_acquire(uint64_t *guard);
void __cxa_guard_release(uint64_t *guard);
void __cxa_guard_abort(uint64_t *guard);

#define THREADS 16
#define ROUNDS 50

static uint64_t guard;
static int value;
static int winners;
static int unset_seen;
static pthread_barrier_t start;

/* What the compiler emits around a guarded initialisation: a look at the
 * first byte, then the guard calls. */
static void *first_use(void *unused) {
    (void)unused;
    pthread_barrier_wait(&start);
    for (;;) {
        if (__atomic_load_n((unsigned char *)&guard, __ATOMIC_ACQUIRE))
            break;
        if (!__cxa_guard_acquire(&guard))
            break;
        if (__atomic_fetch_add(&winners, 1, __ATOMIC_RELAXED) == 0) {
            __cxa_guard_abort(&guard);
            return NULL;
        }
        value = 42;
        __cxa_guard_release(&guard);
        break;
    }
    if (value != 42)
        __atomic_fetch_add(&unset_seen, 1, __ATOMIC_RELAXED);
    return NULL;
}

int main(void) {
    pthread_t threads[THREADS];
    int round, i, failures = 0;
    for (round = 0; round < ROUNDS; ++round) {
        guard = 0;
        value = 0;
        winners = 0;
        unset_seen = 0;
        pthread_barrier_init(&start, NULL, THREADS);
        for (i = 0; i < THREADS; ++i)
            if (pthread_create(&threads[i], NULL, first_use, NULL) != 0) {
                fprintf(stderr, "FAIL no thread could be started\n");
                return 1;
            }
        for (i = 0; i < THREADS; ++i)
            pthread_join(threads[i], NULL);
        pthread_barrier_destroy(&start);
        if (winners != 2 || unset_seen != 0 || value != 42) {
            fprintf(stderr, "FAIL round %d: %d winners (want 2), %d threads saw no value\n", round,
                    winners, unset_seen);
            ++failures;
        }
    }
    if (failures == 0)
        printf("ok: one initialisation per guard, seen by every thread\n");
    return failures == 0 ? 0 : 1;
}
