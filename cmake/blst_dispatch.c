/*
 * blst's public functions, each resolved once per process to one of two
 * builds of blst: one with the mulx/adcx/adox code (for CPUs with ADX and
 * BMI2) and one portable build that runs on any x86-64. The two builds'
 * symbols carry the prefixes qtu_adx_ and qtu_noadx_; the names listed in
 * blst_dispatch_names.h (generated from the functions both builds export)
 * become GNU indirect functions here.
 *
 * QMTOKEN_ADX=0 in the environment the process starts with forces the
 * portable build, QMTOKEN_ADX=1 the ADX build (for tools such as valgrind
 * that hide ADX from CPUID but run its instructions; a CPU without ADX dies
 * of SIGILL then). Any other value, or none, leaves the choice to CPUID.
 *
 * The resolvers run while the dynamic loader relocates the program, before
 * libc is initialised: they call no libc function (getenv would see no
 * environment yet), and no instrumentation may call into a runtime that is
 * not set up yet. cmake/blst.cmake compiles this file with options that undo
 * a build's sanitizer, stack protector, profiling and coverage flags; the
 * attributes below say the same to a compiler that builds it otherwise, and
 * keep out what no option undoes: the counters of --coverage
 * (no_profile_instrument_function) and the mcount calls of -pg
 * (no_instrument_function).
 */
#include <cpuid.h>

#ifdef __has_attribute
#define HAS_ATTRIBUTE(name) __has_attribute(name)
#else
#define HAS_ATTRIBUTE(name) 0
#endif
#if HAS_ATTRIBUTE(no_sanitize)
#define NOT_SANITIZED __attribute__((no_sanitize("address", "thread", "undefined")))
#else
#define NOT_SANITIZED
#endif
#if HAS_ATTRIBUTE(no_sanitize_coverage)
#define NO_SANITIZER_COVERAGE __attribute__((no_sanitize_coverage))
#else
#define NO_SANITIZER_COVERAGE
#endif
#if HAS_ATTRIBUTE(no_stack_protector)
#define NO_STACK_PROTECTOR __attribute__((no_stack_protector))
#else
#define NO_STACK_PROTECTOR
#endif
#if HAS_ATTRIBUTE(no_profile_instrument_function)
#define NO_PROFILE __attribute__((no_profile_instrument_function))
#else
#define NO_PROFILE
#endif
/* Every function of this file runs at load time. */
#define LOAD_TIME                                                                                  \
    __attribute__((no_instrument_function))                                                        \
    NOT_SANITIZED NO_SANITIZER_COVERAGE NO_STACK_PROTECTOR NO_PROFILE
/* A local left as it is whatever -ftrivial-auto-var-init says (a memset). */
#if HAS_ATTRIBUTE(uninitialized)
#define LEFT_UNINITIALIZED __attribute__((uninitialized))
#else
#define LEFT_UNINITIALIZED
#endif

enum { PATH_UNKNOWN = 0, PATH_PORTABLE = 1, PATH_ADX = 2 };

static int chosen_path = PATH_UNKNOWN;

LOAD_TIME static long raw_syscall3(long number, long first, long second, long third) {
    long result;
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "a"(number), "D"(first), "S"(second), "d"(third)
                     : "rcx", "r11", "memory");
    return result;
}

enum { SYSTEM_READ = 0, SYSTEM_CLOSE = 3, SYSTEM_OPENAT = 257 };
enum { AT_CURRENT_DIRECTORY = -100, OPEN_READ_ONLY_CLOSE_ON_EXEC = 02000000 };

/* The path that QMTOKEN_ADX names in the process's initial environment,
 * PATH_UNKNOWN when it is absent, has another value or cannot be read. The
 * first entry of that name counts, as for getenv. */
LOAD_TIME static int forced_path(void) {
    static const char name[] = "QMTOKEN_ADX=";
    const unsigned long name_length = sizeof name - 1;
    long fd = raw_syscall3(SYSTEM_OPENAT, AT_CURRENT_DIRECTORY, (long)"/proc/self/environ",
                           OPEN_READ_ONLY_CLOSE_ON_EXEC);
    if (fd < 0)
        return PATH_UNKNOWN;
    LEFT_UNINITIALIZED char buffer[4096];
    unsigned long position = 0; /* bytes of the current entry seen */
    int candidate = 1;          /* the current entry agrees with name so far */
    char value = 0;
    int found = 0;
    long got;
    while (!found && (got = raw_syscall3(SYSTEM_READ, fd, (long)buffer, sizeof buffer)) > 0) {
        for (long i = 0; i < got && !found; ++i) {
            char c = buffer[i];
            if (c == '\0') {
                found = candidate && position >= name_length;
                if (!found) {
                    position = 0;
                    candidate = 1;
                    value = 0;
                }
                continue;
            }
            if (candidate && position < name_length)
                candidate = c == name[position];
            else if (candidate && position == name_length)
                value = c;
            else if (candidate)
                value = 0; /* longer than one character: no valid value */
            ++position;
        }
    }
    raw_syscall3(SYSTEM_CLOSE, fd, 0, 0);
    if (found && value == '1')
        return PATH_ADX;
    if (found && value == '0')
        return PATH_PORTABLE;
    return PATH_UNKNOWN;
}

/* The ADX build uses mulx (BMI2) as well as adcx and adox (ADX). cpuid.h's
 * macros are inline assembly; its functions (__get_cpuid_max) may be
 * compiled out of line without this file's attributes, so leaf 0 is read
 * with the macro too. */
LOAD_TIME static int cpu_has_adx_and_bmi2(void) {
    unsigned eax, ebx, ecx, edx;
    __cpuid(0, eax, ebx, ecx, edx);
    if (eax < 7)
        return 0;
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    (void)eax;
    (void)ecx;
    (void)edx;
    return (ebx & bit_ADX) && (ebx & bit_BMI2);
}

/* Decided at the first resolver and kept for the rest of the process. */
LOAD_TIME static int use_adx(void) {
    int path = __atomic_load_n(&chosen_path, __ATOMIC_RELAXED);
    if (path == PATH_UNKNOWN) {
        path = forced_path();
        if (path == PATH_UNKNOWN)
            path = cpu_has_adx_and_bmi2() ? PATH_ADX : PATH_PORTABLE;
        __atomic_store_n(&chosen_path, path, __ATOMIC_RELAXED);
    }
    return path == PATH_ADX;
}

typedef void blst_function(void);

/* The declared type is a placeholder: callers use blst.h's prototypes, and
 * an indirect function only hands over the address of the chosen body. The
 * resolvers are marked used, as clang 14 counts no ifunc as a use. */
#define QTU_BLST_DISPATCH(name)                                                                    \
    blst_function qtu_adx_##name, qtu_noadx_##name;                                                \
    LOAD_TIME __attribute__((used)) static blst_function *resolve_##name(void) {                   \
        return use_adx() ? qtu_adx_##name : qtu_noadx_##name;                                      \
    }                                                                                              \
    void name(void) __attribute__((ifunc("resolve_" #name)));

#include "blst_dispatch_names.h"
