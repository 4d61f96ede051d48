/* The guard of a function-local static as the C++ ABI defines it, for the
 * installed library: the scheme's objects call __cxa_guard_acquire and
 * __cxa_guard_release around the first use of a constant table, and this
 * file answers them so that libqmtoken needs no C++ runtime. The version
 * script and the static archive's partial link keep these names inside the
 * library, so a program's own C++ runtime never meets them.
 *
 * Byte 0 of a guard says the object is initialised (the compiler reads it
 * before it calls in); byte 1 says a thread is initialising it. One mutex
 * serves every guard: they are taken once each. */
#include <pthread.h>
#include <stdint.h>

int __cxa_guard_acquire(uint64_t *guard);
void __cxa_guard_release(uint64_t *guard);
void __cxa_guard_abort(uint64_t *guard);

static pthread_mutex_t guard_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t guard_changed = PTHREAD_COND_INITIALIZER;

/* 1: the caller initialises the object and then releases the guard; 0: the
 * object is initialised. A second thread waits while the first one works. */
int __cxa_guard_acquire(uint64_t *guard) {
    unsigned char *bytes = (unsigned char *)guard;
    int initialise = 0;
    if (__atomic_load_n(&bytes[0], __ATOMIC_ACQUIRE))
        return 0;
    pthread_mutex_lock(&guard_mutex);
    while (!bytes[0] && bytes[1])
        pthread_cond_wait(&guard_changed, &guard_mutex);
    if (!bytes[0]) {
        bytes[1] = 1;
        initialise = 1;
    }
    pthread_mutex_unlock(&guard_mutex);
    return initialise;
}

void __cxa_guard_release(uint64_t *guard) {
    unsigned char *bytes = (unsigned char *)guard;
    pthread_mutex_lock(&guard_mutex);
    bytes[1] = 0;
    __atomic_store_n(&bytes[0], 1, __ATOMIC_RELEASE);
    pthread_cond_broadcast(&guard_changed);
    pthread_mutex_unlock(&guard_mutex);
}

/* The initialisation did not finish: the next caller tries again. */
void __cxa_guard_abort(uint64_t *guard) {
    unsigned char *bytes = (unsigned char *)guard;
    pthread_mutex_lock(&guard_mutex);
    bytes[1] = 0;
    pthread_cond_broadcast(&guard_changed);
    pthread_mutex_unlock(&guard_mutex);
}
