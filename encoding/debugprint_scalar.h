// The display of a blst scalar: its 32 big-endian bytes in the
// debug_print_bytes form of debugprint.h.
#pragma once

#include <blst.h>

void print_scalar(const char *label, const blst_scalar *scalar);
void debug_print_scalar(const char *label, const blst_scalar *scalar);
