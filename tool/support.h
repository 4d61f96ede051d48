// What several qtu commands share: hexadecimal arguments and the messages
// that more than one command writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

// Byte k from characters 2k and 2k + 1, each pair read by strtol base 16.
void lendian_from_hex_string(uint8_t *out, const char *hex, int n);

inline constexpr const char *QTU_RANDOMNESS_FAILED =
    "Could not obtain randomness from the kernel.\n";
inline constexpr const char *QTU_READ_FAILED = "Could not read standard input.\n";
inline constexpr const char *QTU_WRITE_FAILED = "Could not write to standard output.\n";
inline constexpr const char *QTU_INVALID_TARGET = "Invalid target %s\n";
inline constexpr const char *QTU_SIGNING_FAILED = "Signing failed. Is the token request valid?\n";

// Frees heap memory when the scope that holds it ends.
struct scoped_free {
    void *memory;
    ~scoped_free() { free(memory); }
};
