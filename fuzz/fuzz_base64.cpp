// The base64 codec on arbitrary text: the block decoder from any state with
// the text split anywhere, the one-shot decoder into the smallest area that
// the codec promises to stay within, base64_binlength, and the encoder.
//
// Input: [phase selector] [partial byte] [split seed] then the text.
#include "base64.h"
#include "fuzz_support.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

namespace {

int32_t alphabet_value(uint8_t c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// The bytes that the alphabet characters of a text stand for, whole bytes only.
std::vector<uint8_t> reference_decode(const uint8_t *text, size_t length) {
    std::vector<uint8_t> bytes;
    uint32_t bits = 0;
    int held = 0;
    for (size_t i = 0; i < length; ++i) {
        int32_t v = alphabet_value(text[i]);
        if (v < 0)
            continue;
        bits = (bits << 6) | static_cast<uint32_t>(v);
        held += 6;
        if (held >= 8) {
            held -= 8;
            bytes.push_back(static_cast<uint8_t>(bits >> held));
        }
    }
    return bytes;
}

// Bytes base64_decode_block may write for count characters from a given
// phase: every byte it completes, and the one under assembly at the end (or
// the first position when it completes none).
size_t decode_area(int32_t phase, size_t count) {
    if (phase < 0 || phase > 3)
        return 1;
    size_t completed = 0;
    for (size_t j = static_cast<size_t>(phase); j < static_cast<size_t>(phase) + count; ++j)
        completed += j % 4 != 0;
    bool open = (static_cast<size_t>(phase) + count) % 4 != 0;
    return completed + (open || completed == 0 ? 1 : 0);
}

// Characters base64_encode_block writes for count bytes from a given phase.
size_t encode_area(int32_t phase, size_t count) {
    size_t chars = 0;
    for (size_t j = static_cast<size_t>(phase); j < static_cast<size_t>(phase) + count; ++j)
        chars += j % 3 == 2 ? 2 : 1;
    return chars;
}

struct splitter {
    uint32_t x;
    size_t next() {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x % 9; // empty pieces too
    }
};

int32_t phase_from(uint8_t selector) {
    constexpr int32_t outside[] = {-1, 4, INT32_MIN, INT32_MAX};
    return selector % 8 < 4 ? selector % 8 : outside[selector % 8 - 4];
}

struct decoded {
    std::vector<uint8_t> bytes;
    base64_decodestate state;
};

// Decodes piece by piece, each piece into a heap area of exactly the size the
// codec allows, so that the address checker sees every byte past it.
decoded decode_in_pieces(const char *text, size_t length, base64_decodestate start, uint32_t seed) {
    decoded d{{}, start};
    splitter split{seed | 1};
    size_t done = 0;
    bool last = false;
    while (!last) {
        size_t piece = seed == 0 ? length : std::min(split.next(), length - done);
        last = done + piece == length;
        const int32_t phase_before = d.state.phase;
        const uint8_t partial_before = d.state.partial_byte;
        size_t area = decode_area(phase_before, piece);
        uint8_t *out = static_cast<uint8_t *>(malloc(area));
        int32_t got = base64_decode_block(text + done, static_cast<int32_t>(piece), out, &d.state);
        FUZZ_CHECK(got >= 0 && static_cast<size_t>(got) <= area);
        if (phase_before < 0 || phase_before > 3) {
            // A state out of range consumes nothing and is left as it was.
            FUZZ_CHECK(got == 0 && out[0] == partial_before);
            FUZZ_CHECK(d.state.phase == phase_before && d.state.partial_byte == partial_before);
        } else {
            FUZZ_CHECK(d.state.phase >= 0 && d.state.phase <= 3);
        }
        d.bytes.insert(d.bytes.end(), out, out + got);
        free(out);
        done += piece;
    }
    return d;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3)
        return 0;
    const int32_t phase = phase_from(data[0]);
    const uint8_t partial = data[1];
    const uint32_t seed = data[2];
    const uint8_t *text_bytes = data + 3;
    const size_t length = size - 3;
    const char *text = reinterpret_cast<const char *>(text_bytes);
    const std::vector<uint8_t> reference = reference_decode(text_bytes, length);

    // One-shot: ceil(3L/4) bytes, at least 1, is all it may touch.
    {
        size_t area = std::max<size_t>(1, (3 * length + 3) / 4);
        uint8_t *out = static_cast<uint8_t *>(malloc(area));
        base64_decode_oneshot(text, static_cast<int32_t>(length), out);
        FUZZ_CHECK(reference.size() <= area);
        FUZZ_CHECK(std::equal(reference.begin(), reference.end(), out));
        free(out);
    }

    // From a fresh state, pieces give the reference bytes and the phase that
    // counts the alphabet characters.
    {
        base64_decodestate fresh;
        base64_init_decodestate(&fresh);
        decoded pieces = decode_in_pieces(text, length, fresh, seed);
        FUZZ_CHECK(pieces.bytes == reference);
        size_t alphabet = 0;
        for (size_t i = 0; i < length; ++i)
            alphabet += alphabet_value(text_bytes[i]) >= 0;
        FUZZ_CHECK(pieces.state.phase == static_cast<int32_t>(alphabet % 4));
    }

    // From any state, pieces give what one call over the whole text gives.
    {
        base64_decodestate start{phase, partial};
        decoded whole = decode_in_pieces(text, length, start, 0);
        decoded pieces = decode_in_pieces(text, length, start, seed);
        FUZZ_CHECK(pieces.bytes == whole.bytes);
        FUZZ_CHECK(pieces.state.phase == whole.state.phase);
        if (whole.state.phase >= 1 && whole.state.phase <= 3)
            FUZZ_CHECK(pieces.state.partial_byte == whole.state.partial_byte);
    }

    // base64_binlength on a NUL-terminated copy of exactly its own size: it
    // looks only at the trailing pads and never before the text.
    {
        char *copy = static_cast<char *>(malloc(length + 1));
        memcpy(copy, text, length);
        copy[length] = '\0';
        size_t n = strlen(copy);
        int32_t want = -1;
        if (n % 4 == 0) {
            int pads = 0;
            while (pads < 3 && pads < static_cast<int>(n) && copy[n - 1 - pads] == '=')
                ++pads;
            want = static_cast<int32_t>(n / 4 * 3) - pads;
        }
        FUZZ_CHECK(base64_binlength(copy) == want);
        free(copy);
    }

    // The encoder: one-shot and in pieces give the same text, of the promised
    // length, and it decodes back to the input.
    {
        const int32_t text_length = base64_base64length(static_cast<int32_t>(length));
        char *encoded = static_cast<char *>(malloc(static_cast<size_t>(text_length) + 1));
        base64_encode_oneshot(text_bytes, static_cast<int32_t>(length), encoded);
        FUZZ_CHECK(strlen(encoded) == static_cast<size_t>(text_length));

        std::string joined;
        base64_encodestate state;
        base64_init_encodestate(&state);
        splitter split{seed | 1};
        size_t done = 0;
        while (done < length) {
            size_t piece = std::min(split.next(), length - done);
            size_t area = encode_area(state.phase, piece);
            char *out = static_cast<char *>(malloc(area));
            int32_t wrote =
                base64_encode_block(text_bytes + done, static_cast<int32_t>(piece), out, &state);
            FUZZ_CHECK(static_cast<size_t>(wrote) == area);
            joined.append(out, area);
            free(out);
            done += piece;
        }
        char tail[3];
        joined.append(tail, static_cast<size_t>(base64_encode_blockend(tail, &state)));
        FUZZ_CHECK(joined == encoded);

        size_t area = std::max<size_t>(1, length + 1);
        uint8_t *back = static_cast<uint8_t *>(malloc(area));
        base64_decode_oneshot(encoded, text_length, back);
        FUZZ_CHECK(std::equal(text_bytes, text_bytes + length, back));
        free(back);
        free(encoded);
    }
    return 0;
}
