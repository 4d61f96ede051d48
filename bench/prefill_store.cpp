// Fills a spent-token store as months of redeeming would, so that
// benchmarks measure the layout a store has after long use, not an empty
// one.
//
//   prefill_store STORE TARGET COUNT [CHUNK]
//
// Records COUNT random Token IDs as spent under the public key of the target
// file TARGET in STORE (a path: SQLite; a postgresql:// URI: PostgreSQL).
// The keys go through the store's own record call, CHUNK at a time (default
// 1,024, a redeem stream's chunk), each chunk one transaction of keys in
// random order, as a stream commits them, so whatever the engine does as it
// fills (merges included) happens as it would in use. Token IDs are random
// bytes of the target's ID length, drawn from a generator seeded by the
// kernel. Prints one line: the keys recorded, how many were fresh, the
// seconds taken. Exits 0 when every key was fresh, 1 when some were not or
// the store failed, 2 on a usage error.
#include "qmtoken.h"
#include "qmtoken_spent.h"
#include "spent_store.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sys/random.h>
#include <vector>

namespace {

int usage() {
    fprintf(stderr, "usage: prefill_store STORE TARGET COUNT [CHUNK]\n");
    return 2;
}

bool parse_count(const char *text, uint64_t low, uint64_t high, uint64_t *value) {
    char *end = nullptr;
    errno = 0;
    const unsigned long long parsed = strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || parsed < low ||
        parsed > high)
        return false;
    *value = parsed;
    return true;
}

bool read_target(const char *path, qmtoken_target_record *record) {
    FILE *file = fopen(path, "rb");
    if (file == nullptr) {
        perror(path);
        return false;
    }
    const bool whole = fread(record, sizeof *record, 1, file) == 1 && fgetc(file) == EOF;
    fclose(file);
    if (!whole || qmtoken_spent_key_length(record) == 0) {
        fprintf(stderr, "prefill_store: %s is not a target file\n", path);
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    uint64_t count = 0;
    uint64_t chunk = 1024;
    if ((argc != 4 && argc != 5) || !parse_count(argv[3], 1, UINT64_C(1) << 40, &count) ||
        (argc == 5 && !parse_count(argv[4], 1, 1 << 20, &chunk)))
        return usage();
    qmtoken_target_record record;
    if (!read_target(argv[2], &record))
        return 1;
    const size_t key_length = qmtoken_spent_key_length(&record);
    const size_t id_length = key_length - QMTOKEN_SPENT_KEY_ID_OFFSET;

    uint64_t seed = 0;
    if (getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
        perror("getrandom");
        return 1;
    }
    std::mt19937_64 random(seed);

    spent_store store;
    if (spent_store_open(&store, argv[1]) != SPENT_OK) {
        fprintf(stderr, "prefill_store: %s\n", store.message);
        return 1;
    }
    std::vector<uint8_t> keys(chunk * key_length);
    std::vector<uint8_t> fresh(chunk);
    for (size_t i = 0; i < chunk; ++i)
        memcpy(&keys[i * key_length], record.public_key, QMTOKEN_SPENT_KEY_ID_OFFSET);

    const auto start = std::chrono::steady_clock::now();
    uint64_t recorded = 0;
    uint64_t fresh_count = 0;
    int status = 0;
    while (recorded < count) {
        const size_t n = static_cast<size_t>(count - recorded < chunk ? count - recorded : chunk);
        for (size_t i = 0; i < n; ++i) {
            uint8_t *id = &keys[i * key_length + QMTOKEN_SPENT_KEY_ID_OFFSET];
            for (size_t b = 0; b < id_length; b += 8) {
                const uint64_t word = random();
                memcpy(id + b, &word, id_length - b < 8 ? id_length - b : 8);
            }
        }
        if (spent_store_record(&store, keys.data(), n, key_length, fresh.data()) != SPENT_OK) {
            fprintf(stderr, "prefill_store: after %llu keys: %s\n",
                    static_cast<unsigned long long>(recorded), store.message);
            status = 1;
            break;
        }
        for (size_t i = 0; i < n; ++i)
            fresh_count += fresh[i];
        recorded += n;
    }
    spent_store_close(&store);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printf("recorded %llu keys, %llu fresh, in %.1f s\n", static_cast<unsigned long long>(recorded),
           static_cast<unsigned long long>(fresh_count), seconds);
    if (status == 0 && fresh_count != recorded)
        status = 1;
    return status;
}
