// What several qtu commands share.
#include "support.h"

#include <cerrno>
#include <cstdlib>
#include <sys/random.h>

void lendian_from_hex_string(uint8_t *out, const char *hex, int n) {
    for (int k = 0; k < n; ++k) {
        char pair[3];
        pair[0] = hex[2 * k];
        // An odd-length text ends in its terminator: never read past it.
        pair[1] = pair[0] != '\0' ? hex[2 * k + 1] : '\0';
        pair[2] = '\0';
        out[k] = static_cast<uint8_t>(strtol(pair, nullptr, 16));
    }
}

int qtu_random_bytes(uint8_t *buffer, size_t count, unsigned int flags) {
    size_t got = 0;
    while (got < count) {
        ssize_t r = getrandom(buffer + got, count - got, flags);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        if (r == 0)
            return 1;
        got += static_cast<size_t>(r);
    }
    return 0;
}
