#include "debugprint.h"

#include "base64.h"
#include "debugprint_scalar.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

void print_bytes(const char *label, const uint8_t *bytes, int32_t count, char separator) {
    printf("%s", label);
    for (int32_t i = 0; i < count; ++i) {
        printf("%.2x", static_cast<unsigned>(bytes[i]));
        if (separator != 0)
            printf("%c", separator);
    }
    printf("\n");
}

void debug_print_bytes(const char *label, const uint8_t *bytes, int32_t count) {
    print_bytes(label, bytes, count, ' ');
}

// Without a buffer the line is dropped whole: a bare newline would pass for
// an empty text.
void print_base64(const uint8_t *bytes, int32_t count) {
    // 64-bit arithmetic: the text length of a count near the int32 limit
    // would not fit in 32 bits.
    const int64_t size = (static_cast<int64_t>(count) + 2) / 3 * 4 + 1;
    char *text = static_cast<char *>(malloc(static_cast<size_t>(size)));
    if (text == nullptr)
        return;
    base64_encode_oneshot(bytes, count, text);
    printf("%s\n", text);
    free(text);
}

void print_scalar(const char *label, const blst_scalar *scalar) {
    uint8_t bytes[32];
    blst_bendian_from_scalar(bytes, scalar);
    debug_print_bytes(label, bytes, 32);
    explicit_bzero(bytes, sizeof bytes); // the scalar may be a secret
}

void debug_print_scalar(const char *label, const blst_scalar *scalar) {
    print_scalar(label, scalar);
}
