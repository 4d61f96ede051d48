// Standard input of the interactive and stream commands: the fixed-length
// line reader and what the stream loops look at before each read.
#pragma once

// 0 when exactly size - 2 characters precede the newline, else 1.
int get_fixed_length(char *buffer, int size);

// More input, end of input, or a read error, without consuming anything.
enum input_status { INPUT_MORE, INPUT_END, INPUT_ERROR };
input_status peek_input();

// Whether the next get_fixed_length(buffer, line_size) is answered without
// waiting: a whole piece of input (a newline, or as many characters as the
// reader takes at most) or the end of input is already there.
bool line_waiting(int line_size);
