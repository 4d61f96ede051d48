// Hexadecimal and base64 display of byte strings on standard output. The
// display of blst scalars is in debugprint_scalar.h, so that a caller that
// shows bytes alone sees nothing of blst.
#pragma once

#include <cstdint>

// The label verbatim, then "%.2x" per byte, each followed by the separator
// unless it is 0, then a newline.
void print_bytes(const char *label, const uint8_t *bytes, int32_t count, char separator);
void debug_print_bytes(const char *label, const uint8_t *bytes, int32_t count);
// One line of base64 text; prints nothing at all if no buffer can be had.
void print_base64(const uint8_t *bytes, int32_t count);
