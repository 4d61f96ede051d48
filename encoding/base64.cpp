#include "base64.h"

#include <cstring>

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr char PAD = '=';

// Values of the codes 43 ('+') to 122 ('z'); -2 marks the pad, -1 any other
// non-alphabet character. Codes outside the range never reach the table.
constexpr int32_t DECODE_FIRST = 43;
constexpr int32_t DECODE_LAST = 122;
constexpr int8_t DECODE_TABLE[80] = {
    62, -1, -1, -1, 63,                                 // + , - . /
    52, 53, 54, 55, 56, 57, 58, 59, 60, 61,             // 0 .. 9
    -1, -1, -1, -2, -1, -1, -1,                         // : ; < = > ? @
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, // A .. M
    13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, // N .. Z
    -1, -1, -1, -1, -1, -1,                             // [ \ ] ^ _ `
    26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, // a .. m
    39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, // n .. z
};
static_assert(sizeof DECODE_TABLE == DECODE_LAST - DECODE_FIRST + 1);

} // namespace

void base64_init_encodestate(base64_encodestate *state) {
    state->phase = 0;
    state->pending_bits = 0;
}

// Anything outside 0..63, negative values too, gives the pad character.
char base64_encode_value(int8_t value) {
    if (value < 0 || value > 63)
        return PAD;
    return ALPHABET[value];
}

int32_t base64_encode_block(const uint8_t *in, int32_t count, char *out,
                            base64_encodestate *state) {
    int32_t phase = state->phase;
    if (phase < 0 || phase > 2)
        return 0;
    uint8_t pending = state->pending_bits;
    char *pos = out;
    for (int32_t i = 0; i < count; ++i) {
        const uint8_t b = in[i];
        switch (phase) {
        case 0:
            *pos++ = base64_encode_value(static_cast<int8_t>(b >> 2));
            pending = static_cast<uint8_t>((b & 0x03) << 4);
            phase = 1;
            break;
        case 1:
            *pos++ = base64_encode_value(static_cast<int8_t>(pending | (b >> 4)));
            pending = static_cast<uint8_t>((b & 0x0f) << 2);
            phase = 2;
            break;
        default:
            *pos++ = base64_encode_value(static_cast<int8_t>(pending | (b >> 6)));
            *pos++ = base64_encode_value(static_cast<int8_t>(b & 0x3f));
            phase = 0;
            break;
        }
    }
    state->phase = phase;
    state->pending_bits = pending;
    return static_cast<int32_t>(pos - out);
}

// Leaves the state as it is: a second call writes the same tail again.
int32_t base64_encode_blockend(char *out, base64_encodestate *state) {
    const int8_t last = static_cast<int8_t>(state->pending_bits);
    switch (state->phase) {
    case 1:
        out[0] = base64_encode_value(last);
        out[1] = PAD;
        out[2] = PAD;
        return 3;
    case 2:
        out[0] = base64_encode_value(last);
        out[1] = PAD;
        return 2;
    default:
        return 0;
    }
}

void base64_encode_oneshot(const uint8_t *in, int32_t count, char *out) {
    base64_encodestate state;
    base64_init_encodestate(&state);
    const int32_t k = base64_encode_block(in, count, out, &state);
    const int32_t m = base64_encode_blockend(out + k, &state);
    out[k + m] = '\0';
}

void base64_init_decodestate(base64_decodestate *state) {
    state->phase = 0;
    state->partial_byte = 0;
}

int32_t base64_decode_value(char c) {
    const int32_t code = static_cast<unsigned char>(c);
    if (code < DECODE_FIRST || code > DECODE_LAST)
        return -1;
    return DECODE_TABLE[code - DECODE_FIRST];
}

// out[0] is stored first so that a group begun in an earlier call is finished
// from the state alone; no byte is read that this call has not written.
int32_t base64_decode_block(const char *in, int32_t count, uint8_t *out,
                            base64_decodestate *state) {
    out[0] = state->partial_byte;
    int32_t phase = state->phase;
    if (phase < 0 || phase > 3)
        return 0;
    int32_t p = 0;
    for (int32_t i = 0; i < count; ++i) {
        const int32_t v = base64_decode_value(in[i]);
        if (v < 0)
            continue; // pads and foreign characters alike
        switch (phase) {
        case 0:
            out[p] = static_cast<uint8_t>(v << 2);
            phase = 1;
            break;
        case 1:
            out[p] = static_cast<uint8_t>(out[p] | (v >> 4));
            ++p;
            out[p] = static_cast<uint8_t>((v & 0x0f) << 4);
            phase = 2;
            break;
        case 2:
            out[p] = static_cast<uint8_t>(out[p] | (v >> 2));
            ++p;
            out[p] = static_cast<uint8_t>((v & 0x03) << 6);
            phase = 3;
            break;
        default:
            out[p] = static_cast<uint8_t>(out[p] | v);
            ++p;
            phase = 0;
            break;
        }
    }
    state->phase = phase;
    if (phase != 0)
        state->partial_byte = out[p];
    return p;
}

void base64_decode_oneshot(const char *in, int32_t count, uint8_t *out) {
    base64_decodestate state;
    base64_init_decodestate(&state);
    base64_decode_block(in, count, out, &state);
}

// Only the trailing pads are looked at, at most three of them; the empty text
// announces 0 bytes.
int32_t base64_binlength(const char *text) {
    const size_t len = strlen(text);
    if (len % 4 != 0)
        return -1;
    if (len == 0)
        return 0;
    int32_t pads = 0;
    if (text[len - 1] == PAD) {
        pads = 1;
        if (text[len - 2] == PAD) {
            pads = 2;
            if (text[len - 3] == PAD)
                pads = 3;
        }
    }
    return static_cast<int32_t>(len / 4 * 3) - pads;
}

int32_t base64_base64length(int32_t n) {
    return (n + 2) / 3 * 4;
}
