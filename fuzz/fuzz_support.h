// Helpers shared by the fuzz targets: a private token path and a way to keep
// the commands' messages off the fuzzer's own output.
#pragma once

#include "commands.h"
#include "input.h"
#include "known_target.h"
#include "store.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <string>
#include <sys/stat.h>

// A findings abort with the reason on the real standard error, which the
// silenced streams below never replace.
#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            fprintf(fuzz_real_stderr(), "check failed: %s (%s:%d)\n", #condition, __FILE__,        \
                    __LINE__);                                                                     \
            abort();                                                                               \
        }                                                                                          \
    } while (0)

inline FILE *fuzz_real_stderr() {
    static FILE *real = stderr;
    return real;
}

inline std::string &fuzz_token_dir() {
    static std::string dir;
    return dir;
}

inline int fuzz_remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    return remove(path);
}

inline void fuzz_remove_token_dir() {
    nftw(fuzz_token_dir().c_str(), fuzz_remove_entry, 8, FTW_DEPTH | FTW_PHYS);
}

// A fresh token path with an empty targets directory, removed at exit; sets
// token_path as qtu_main would.
inline void fuzz_make_token_path() {
    fuzz_real_stderr();
    char pattern[] = "/tmp/qtu-fuzz-XXXXXX";
    FUZZ_CHECK(mkdtemp(pattern) != nullptr);
    fuzz_token_dir() = pattern;
    FUZZ_CHECK(mkdir((fuzz_token_dir() + "/targets").c_str(), 0700) == 0);
    token_path = fuzz_token_dir().c_str();
    atexit(fuzz_remove_token_dir);
}

// Standard output and standard error go to /dev/null while one input runs.
struct fuzz_streams {
    FILE *saved_stdout;
    FILE *saved_stderr;
};

inline FILE *fuzz_null_file() {
    static FILE *null_file = fopen("/dev/null", "w");
    return null_file;
}

inline fuzz_streams fuzz_silence() {
    fuzz_real_stderr();
    fuzz_streams saved{stdout, stderr};
    stdout = fuzz_null_file();
    stderr = fuzz_null_file();
    return saved;
}

inline void fuzz_restore(fuzz_streams saved) {
    fflush(stdout);
    stdout = saved.saved_stdout;
    stderr = saved.saved_stderr;
}
