// What several qtu commands share.
#include "support.h"

#include <cstdlib>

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
