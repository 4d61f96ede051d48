// Standard input of the interactive and stream commands: the fixed-length
// line reader and what the stream loops look at before each read.
#pragma once

// 0 when exactly size - 2 characters precede the newline, else 1.
int get_fixed_length(char *buffer, int size);

// The same acceptance for the streams, but always one whole line per call:
// the rest of a longer line, up to and including its newline, is read and
// dropped (in the buffer's room, so a line of any length costs no memory),
// so that every line gets exactly one answer. A last line without a newline
// is one line, and rejected.
int get_stream_line(char *buffer, int size);

// More input, end of input, or a read error, without consuming anything.
enum input_status { INPUT_MORE, INPUT_END, INPUT_ERROR };
input_status peek_input();

// Whether the next get_stream_line is answered without waiting: a whole line
// or the end of input is already there.
bool line_waiting();
