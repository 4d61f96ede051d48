/*
 * Checks a base64 encoder and decoder in two ways: single-value and one-shot calls against fixed
 * answers, and block calls whose state struct carries an unfinished group from one call to the
 * next. Longer inputs come from pattern_bytes and pass through encode, so an encoder fault also
 * shows in the decode tests that start from its text. A block caller initialises the state, passes
 * each call the output position reached by the earlier return values and, when encoding, ends with
 * blockend. Canary bytes around the results pin down what is written: the block encoder touches
 * just the characters it returns, while the decoder may also store one partial byte after its
 * count.
 */
#include "base64.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// The two fillers must differ: a decoded byte that happens to be 0xAA looks untouched in one area
// but shows in the area filled with 0x55.
constexpr uint8_t CANARY_A = 0xAA;
constexpr uint8_t CANARY_B = 0x55;

// Value of a character by the alphabet's ranges, independent of the table.
int32_t expected_value(int code) {
    if (code >= 'A' && code <= 'Z')
        return code - 'A';
    if (code >= 'a' && code <= 'z')
        return code - 'a' + 26;
    if (code >= '0' && code <= '9')
        return code - '0' + 52;
    if (code == '+')
        return 62;
    if (code == '/')
        return 63;
    // The pad has its own code, -2, apart from the -1 of characters outside the alphabet, so
    // callers can tell the two apart although the block decoder skips both.
    if (code == '=')
        return -2;
    return -1;
}

// The factor 97 is odd, so the first 256 bytes are all different and a lost, repeated or swapped
// byte changes the comparison. For n = 3 the bytes are 13, 110 and 207.
std::vector<uint8_t> pattern_bytes(size_t n) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(i * 97 + 13); // every value mod 256
    return bytes;
}

// The buffer has one character more than base64_base64length says, for the terminator: 49 bytes
// need 68 + 1. It starts as '#' and not as zeros, so a missing terminator leaves a '#' in the
// returned text instead of passing unnoticed.
std::string encode(const std::vector<uint8_t> &bytes) {
    std::string text(
        static_cast<size_t>(base64_base64length(static_cast<int32_t>(bytes.size()))) + 1, '#');
    base64_encode_oneshot(bytes.data(), static_cast<int32_t>(bytes.size()), text.data());
    // Cuts the string at the terminator the encoder wrote, so that size() is the number of
    // characters of base64.
    text.resize(strlen(text.c_str()));
    return text;
}

// One decode_block call from a fresh state, run over two differently filled
// output areas so that every position the call writes shows up as changed.
struct decode_run {
    // Counts finished bytes only, so it can be one less than written: "QUI=" returns 2 but writes
    // 3 positions, the last being the partial byte.
    int32_t ret;
    base64_decodestate state;
    std::vector<uint8_t> out; // the area after the run over CANARY_A
    size_t written;           // one past the highest position written
};

// The area must hold the partial byte as well as the decoded bytes, since the decoder is given no
// output size. A caller with more than 63 decoded bytes has to pass a larger area.
decode_run decode_fresh(const std::string &text, size_t area = 64) {
    decode_run run{};
    std::vector<uint8_t> other(area, CANARY_B);
    run.out.assign(area, CANARY_A);
    base64_decodestate second;
    base64_init_decodestate(&run.state);
    base64_init_decodestate(&second);
    const int32_t count = static_cast<int32_t>(text.size());
    run.ret = base64_decode_block(text.data(), count, run.out.data(), &run.state);
    // EXPECT and not ASSERT, because an ASSERT in GoogleTest returns without a value and this
    // function returns one.
    EXPECT_EQ(base64_decode_block(text.data(), count, other.data(), &second), run.ret);
    // Only bytes written in the call are read back, so the prior content of
    // the area cannot reach the state.
    EXPECT_EQ(second.phase, run.state.phase);
    EXPECT_EQ(second.partial_byte, run.state.partial_byte);
    // Keeps the highest changed index plus one, and 0 from the initialiser if nothing changed. A
    // position skipped below the highest one would not show here; comparing the bytes finds it.
    for (size_t i = 0; i < area; ++i)
        if (run.out[i] != CANARY_A || other[i] != CANARY_B)
            run.written = i + 1;
    return run;
}

// Codes from 128 up turn negative in the cast where char is signed, so this also covers a table
// lookup with a negative index.
TEST(Base64DecodeValue, EveryCodeMapsByTheAlphabet) {
    for (int code = 0; code < 256; ++code)
        EXPECT_EQ(base64_decode_value(static_cast<char>(code)), expected_value(code))
            << "code " << code;
}

// '-' and '_' stand for 62 and 63 in the URL-safe alphabet, but here they count as characters to
// skip.
TEST(Base64DecodeValue, UrlSafeAndNeighbourCharactersAreSkipped) {
    constexpr struct {
        char c;
        int32_t want;
    } CASES[] = {
        {'=', -2}, {'-', -1}, {'_', -1}, {'.', -1},    {'\0', -1},   {'+', 62},
        {'/', 63}, {'*', -1}, {'{', -1}, {'\x80', -1}, {'\xff', -1},
    };
    for (const auto &c : CASES)
        EXPECT_EQ(base64_decode_value(c.c), c.want)
            << "code " << int(static_cast<unsigned char>(c.c));
}

TEST(Base64EncodeValue, InvertsDecodeValueAndPadsOutOfRange) {
    for (int v = 0; v < 64; ++v) {
        const char c = base64_encode_value(static_cast<int8_t>(v));
        EXPECT_EQ(base64_decode_value(c), v) << "value " << v;
    }
    EXPECT_EQ(base64_encode_value(0), 'A');
    EXPECT_EQ(base64_encode_value(63), '/');
    // Both ends of the int8_t range are covered: values above 63 and negative ones give the pad
    // character, which no value from 0 to 63 may give.
    for (int v : {64, 100, 127, -1, -128})
        EXPECT_EQ(base64_encode_value(static_cast<int8_t>(v)), '=') << "value " << v;
}

TEST(Base64EncodeOneshot, KnownTextsAndNothingBeyondTheTerminator) {
    const struct {
        std::vector<uint8_t> bytes;
        const char *text;
    } CASES[] = {
        {{}, ""},
        {{0x41}, "QQ=="},
        {{0x41, 0x42}, "QUI="},
        {{0x41, 0x42, 0x43}, "QUJD"},
        {{0x41, 0x42, 0x43, 0x44}, "QUJDRA=="},
        {{0xff, 0xfe, 0x80}, "//6A"},
        {{0x00, 0xab, 0xff}, "AKv/"},
    };
    for (const auto &c : CASES) {
        // The longest text has 8 characters, so at least 7 canaries remain after the terminator to
        // show an overrun.
        std::array<char, 16> out;
        out.fill('#');
        base64_encode_oneshot(c.bytes.data(), static_cast<int32_t>(c.bytes.size()), out.data());
        const size_t len = strlen(c.text);
        EXPECT_EQ(std::string(out.data(), len), c.text);
        EXPECT_EQ(out[len], '\0') << c.text;
        for (size_t i = len + 1; i < out.size(); ++i)
            EXPECT_EQ(out[i], '#') << c.text << " position " << i;
    }
}

// 49 bytes are 16 groups and 1 byte, so 17 * 4 = 68 characters with 2 pads; 80 bytes are 26 groups
// and 2 bytes, so 108 characters with 1 pad. At 108 characters the text is longer than the 76 at
// which MIME base64 breaks lines, so an encoder that wraps would be caught.
TEST(Base64EncodeOneshot, TokenSizedInputsGiveOneRun) {
    constexpr struct {
        size_t n;
        size_t chars;
        size_t pads;
    } CASES[] = {
        {48, 64, 0},
        {49, 68, 2},
        {80, 108, 1},
    };
    for (const auto &c : CASES) {
        const std::string text = encode(pattern_bytes(c.n));
        EXPECT_EQ(text.size(), c.chars) << c.n << " bytes";
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << c.n << " bytes";
        EXPECT_EQ(std::count(text.begin(), text.end(), '='), static_cast<long>(c.pads))
            << c.n << " bytes";
        // The count above and this suffix together prove that pads stand at the end and nowhere
        // else.
        EXPECT_EQ(text.substr(c.chars - c.pads), std::string(c.pads, '=')) << c.n << " bytes";
    }
}

TEST(Base64EncodeBlock, OutputDoesNotDependOnHowInputIsSplit) {
    const std::vector<uint8_t> bytes = pattern_bytes(20);
    const std::string whole = encode(bytes);
    const int32_t n = static_cast<int32_t>(bytes.size());
    for (int32_t cut = 0; cut <= n; ++cut) {
        std::string out(40, '#');
        base64_encodestate state;
        base64_init_encodestate(&state);
        const int32_t k1 = base64_encode_block(bytes.data(), cut, out.data(), &state);
        // The first and second byte of a group each complete one character and the third completes
        // two. For cut 5 that is 4 + 2 = 6 characters, with the last 4 bits waiting in the state.
        EXPECT_EQ(k1, cut / 3 * 4 + cut % 3) << "cut " << cut;
        // The pending bits must stay in the state: a character or terminator written here would
        // lie beyond the returned count.
        EXPECT_EQ(out[static_cast<size_t>(k1)], '#') << "cut " << cut;
        const int32_t k2 =
            base64_encode_block(bytes.data() + cut, n - cut, out.data() + k1, &state);
        const int32_t k3 = base64_encode_blockend(out.data() + k1 + k2, &state);
        EXPECT_EQ(out.substr(0, static_cast<size_t>(k1 + k2 + k3)), whole) << "cut " << cut;
        // Unlike the one-shot call, blockend writes no terminator; a caller that wants a C string
        // must add it.
        EXPECT_EQ(out[static_cast<size_t>(k1 + k2 + k3)], '#') << "cut " << cut;
    }
    // One byte per call.
    std::string out(40, '#');
    base64_encodestate state;
    base64_init_encodestate(&state);
    int32_t k = 0;
    for (int32_t i = 0; i < n; ++i)
        k += base64_encode_block(bytes.data() + i, 1, out.data() + k, &state);
    k += base64_encode_blockend(out.data() + k, &state);
    EXPECT_EQ(out.substr(0, static_cast<size_t>(k)), whole);
}

TEST(Base64EncodeBlock, TwoBytesInOneOrTwoCallsThenBlockend) {
    const uint8_t ab[] = {0x41, 0x42};
    for (int calls = 1; calls <= 2; ++calls) {
        char out[8];
        memset(out, '#', sizeof out);
        base64_encodestate state;
        base64_init_encodestate(&state);
        int32_t k = calls == 1 ? base64_encode_block(ab, 2, out, &state)
                               : base64_encode_block(ab, 1, out, &state) +
                                     base64_encode_block(ab + 1, 1, out + 1, &state);
        EXPECT_EQ(k, 2);
        EXPECT_EQ(std::string(out, 2), "QU");
        EXPECT_EQ(state.phase, 2);
        // The low four bits of 0x42 are 2, already shifted to the top of a six-bit value: 8, which
        // blockend writes as 'I'.
        EXPECT_EQ(state.pending_bits, 0x02 << 2);
        EXPECT_EQ(base64_encode_blockend(out + k, &state), 2);
        EXPECT_EQ(std::string(out, 5), "QUI=#");
    }
}

// The pending bits are already a complete six-bit value: 0x30 is 48, 'w', and 0x3c is 60, '8'.
// Pads then fill the group, two in phase 1 and one in phase 2, while phase 0 ignores the pending
// bits. The second round would differ if the first had changed the state.
TEST(Base64EncodeBlockend, WritesTailPerPhaseAndLeavesStateAlone) {
    constexpr struct {
        int32_t phase;
        uint8_t pending;
        int32_t ret;
        const char *tail;
    } CASES[] = {
        {0, 0x15, 0, ""},
        {1, 0x30, 3, "w=="},
        {2, 0x3c, 2, "8="},
    };
    for (const auto &c : CASES) {
        base64_encodestate state{c.phase, c.pending};
        for (int round = 0; round < 2; ++round) {
            char out[6];
            memset(out, '#', sizeof out);
            EXPECT_EQ(base64_encode_blockend(out, &state), c.ret) << "phase " << c.phase;
            EXPECT_EQ(std::string(out, 4),
                      std::string(c.tail) + std::string(4 - strlen(c.tail), '#'))
                << "phase " << c.phase << " round " << round;
            EXPECT_EQ(state.phase, c.phase);
            EXPECT_EQ(state.pending_bits, c.pending);
        }
    }
}

// The encoder has phases 0 to 2, so 3 is the first value out of range. Such a state yields zero
// counts and no output, and it is not reset.
TEST(Base64EncodeBlock, PhaseOutOfRangeConsumesNothing) {
    const uint8_t bytes[] = {0x41, 0x42, 0x43};
    for (int32_t phase : {3, -1, 1000}) {
        base64_encodestate state{phase, 0x10};
        char out[8];
        memset(out, '#', sizeof out);
        EXPECT_EQ(base64_encode_block(bytes, 3, out, &state), 0) << phase;
        EXPECT_EQ(base64_encode_blockend(out, &state), 0) << phase;
        EXPECT_EQ(std::string(out, sizeof out), std::string(sizeof out, '#')) << phase;
        EXPECT_EQ(state.phase, phase);
        EXPECT_EQ(state.pending_bits, 0x10);
    }
}

// Pads are skipped and do not end a group. In "QQ==QUJD" the second half therefore continues in
// phase 2 and gives 0x04, 0x14, 0x24 and the partial 0x30, not "ABC" bytes. Even an empty text
// writes one byte, the fresh state's partial 0x00, whereas a completed group leaves nothing after
// its third byte.
TEST(Base64DecodeBlock, FreshStateWritesTheDocumentedBytes) {
    const struct {
        // A std::string and not a char pointer, so that one case can hold a zero character in its
        // middle.
        std::string text;
        int32_t ret;
        std::vector<uint8_t> written;
        int32_t phase;
        uint8_t partial; // checked in phases 1 to 3
    } CASES[] = {
        {"QUJD", 3, {0x41, 0x42, 0x43}, 0, 0},
        {"QUI=", 2, {0x41, 0x42, 0x00}, 3, 0x00},
        {"QQ==", 1, {0x41, 0x00}, 2, 0x00},
        {"QQ", 1, {0x41, 0x00}, 2, 0x00},
        {"Q", 0, {0x40}, 1, 0x40},
        {"", 0, {0x00}, 0, 0},
        {"QU JD\n", 3, {0x41, 0x42, 0x43}, 0, 0},
        {"QQ==QUJD", 4, {0x41, 0x04, 0x14, 0x24, 0x30}, 2, 0x30},
        {std::string("QU\0JD", 5), 3, {0x41, 0x42, 0x43}, 0, 0},
        {"Q\xffU\x80-J_D.", 3, {0x41, 0x42, 0x43}, 0, 0},
        {"QUJ", 2, {0x41, 0x42, 0x40}, 3, 0x40},
        {"//6A", 3, {0xff, 0xfe, 0x80}, 0, 0},
    };
    for (const auto &c : CASES) {
        const decode_run run = decode_fresh(c.text);
        EXPECT_EQ(run.ret, c.ret) << '"' << c.text << '"';
        EXPECT_EQ(run.written, c.written.size()) << '"' << c.text << '"';
        EXPECT_EQ(std::vector<uint8_t>(run.out.begin(),
                                       run.out.begin() + static_cast<long>(c.written.size())),
                  c.written)
            << '"' << c.text << '"';
        EXPECT_EQ(run.state.phase, c.phase) << '"' << c.text << '"';
        if (c.phase != 0) {
            EXPECT_EQ(run.state.partial_byte, c.partial) << '"' << c.text << '"';
        }
    }
}

TEST(Base64DecodeBlock, GroupCarriesAcrossCallsThroughTheState) {
    std::array<uint8_t, 4> out;
    out.fill(CANARY_A);
    base64_decodestate state;
    base64_init_decodestate(&state);
    const int32_t k1 = base64_decode_block("QU", 2, out.data(), &state);
    EXPECT_EQ(k1, 1);
    EXPECT_EQ(out[0], 0x41);
    EXPECT_EQ(state.phase, 2);
    // 'U' is 20: its top two bits finish 0x41 and its low four, shifted up, leave 0x40. 'J' is 9
    // and adds 9 >> 2 = 2 to it, which gives the 0x42 expected below.
    EXPECT_EQ(state.partial_byte, 0x40);
    // The byte under assembly must come from the state, not from the area.
    out[1] = CANARY_A;
    const int32_t k2 = base64_decode_block("JD", 2, out.data() + k1, &state);
    EXPECT_EQ(k2, 2);
    EXPECT_EQ(out[1], 0x42);
    EXPECT_EQ(out[2], 0x43);
    EXPECT_EQ(out[3], CANARY_A);
    EXPECT_EQ(state.phase, 0);
}

TEST(Base64DecodeBlock, EverySplitMatchesOneCall) {
    const std::vector<uint8_t> bytes = pattern_bytes(17);
    // The suffix adds four alphabet characters among skipped ones. With the 23 from the 17 bytes
    // that makes 27, so decoding ends in phase 3 after 20 whole bytes, and the partial byte
    // compared at the end carries real bits.
    const std::string text = encode(bytes) + " junk=.";
    const int32_t n = static_cast<int32_t>(text.size());
    const decode_run whole = decode_fresh(text);
    for (int32_t cut = 0; cut <= n; ++cut) {
        std::vector<uint8_t> out(64, CANARY_A);
        base64_decodestate state;
        base64_init_decodestate(&state);
        const int32_t k1 = base64_decode_block(text.data(), cut, out.data(), &state);
        std::fill(out.begin() + k1, out.end(), CANARY_B); // nothing left over to lean on
        const int32_t k2 = base64_decode_block(text.data() + cut, n - cut, out.data() + k1, &state);
        EXPECT_EQ(k1 + k2, whole.ret) << "cut " << cut;
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + k1 + k2),
                  std::vector<uint8_t>(whole.out.begin(), whole.out.begin() + whole.ret))
            << "cut " << cut;
        EXPECT_EQ(state.phase, whole.state.phase) << "cut " << cut;
        EXPECT_EQ(state.partial_byte, whole.state.partial_byte) << "cut " << cut;
    }
}

// The decoder has phases 0 to 3, so 4 is the first value out of range. Unlike the encoder in this
// case, it still stores the state's partial byte at the first position, so the output needs room
// for one byte even when the call returns 0.
TEST(Base64DecodeBlock, PhaseOutOfRangeStoresPartialByteOnly) {
    for (int32_t phase : {4, -1, 1000}) {
        base64_decodestate state{phase, 0x5c};
        std::array<uint8_t, 4> out;
        out.fill(CANARY_A);
        EXPECT_EQ(base64_decode_block("QUJD", 4, out.data(), &state), 0) << phase;
        EXPECT_EQ(out[0], 0x5c) << phase;
        EXPECT_EQ(out[1], CANARY_A) << phase;
        EXPECT_EQ(state.phase, phase);
        EXPECT_EQ(state.partial_byte, 0x5c);
    }
}

TEST(Base64Codec, RoundTripsEveryLengthWithinTheDocumentedArea) {
    for (size_t n = 0; n <= 81; ++n) {
        const std::vector<uint8_t> bytes = pattern_bytes(n);
        const std::string text = encode(bytes);
        // The default area of 64 would be too small for the longest inputs here.
        const decode_run run = decode_fresh(text, 128);
        EXPECT_EQ(run.ret, static_cast<int32_t>(n)) << n;
        EXPECT_EQ(std::vector<uint8_t>(run.out.begin(), run.out.begin() + static_cast<long>(n)),
                  bytes)
            << n;
        // A length that is a positive multiple of 3 ends on a full group and writes just n bytes;
        // the others also write the partial byte. So 3 gives 3, 4 gives 5 and 0 gives 1.
        EXPECT_EQ(run.written, n > 0 && n % 3 == 0 ? n : n + 1) << n;
        EXPECT_EQ(base64_binlength(text.c_str()), static_cast<int32_t>(n)) << n;

        std::vector<uint8_t> oneshot(n + 1, CANARY_A);
        base64_decode_oneshot(text.data(), static_cast<int32_t>(text.size()), oneshot.data());
        EXPECT_EQ(std::vector<uint8_t>(oneshot.begin(), oneshot.begin() + static_cast<long>(n)),
                  bytes)
            << n;
    }
}

// The source literal is split after \xff because the following 'd' and '9' are hex digits and
// would otherwise join the escape.
TEST(Base64DecodeBlock, AnyTextStaysWithinThreeQuartersOfItsLength) {
    // Alphabet characters mixed with skipped ones, at every length up to 40.
    const std::string source = "Zm9v=YmFy.\n+/AB-_c\xff"
                               "d9==e";
    for (size_t len = 0; len <= 40; ++len) {
        std::string text;
        // Step 7 shares no factor with the 24 characters of the source, so the text meets each of
        // them before it repeats.
        for (size_t i = 0; i < len; ++i)
            text += source[(i * 7) % source.size()];
        const decode_run run = decode_fresh(text);
        // Three quarters of the length, rounded up: 4 characters allow 3 bytes and 5 allow 4. The
        // empty text is the exception, as it writes one byte.
        const size_t bound = len == 0 ? 1 : (3 * len + 3) / 4;
        EXPECT_LE(run.written, bound) << '"' << text << '"';
        EXPECT_GE(run.written, static_cast<size_t>(run.ret)) << '"' << text << '"';
    }
}

// The length comes from the character count alone: a multiple of 4 gives three bytes per group,
// less at most three trailing pads, and other counts give -1. So "QUJD====" is 6 - 3 = 3, and '.'
// counts like a digit. For joined texts the result can differ from what the decoder returns:
// "QQ==QUJD" gives 6 here but decodes to 4 bytes.
TEST(Base64Binlength, CountsOnlyTrailingPads) {
    constexpr struct {
        const char *text;
        int32_t want;
    } CASES[] = {
        {"", 0},       {"QUJD", 3},     {"QUI=", 2},     {"QQ==", 1}, {"Q===", 0},
        {"====", 0},   {"QUJ", -1},     {"QUJDQ", -1},   {"Q", -1},   {"QU.D", 3},
        {"=QUJD", -1}, {"QQ==QUJD", 6}, {"QUJD====", 3},
    };
    for (const auto &c : CASES)
        EXPECT_EQ(base64_binlength(c.text), c.want) << '"' << c.text << '"';

    // 68 characters are 17 groups, 51 - 2 = 49 bytes; the 108 below are 27 groups, 81 - 1 = 80.
    std::string text68(66, 'A');
    text68 += "==";
    EXPECT_EQ(base64_binlength(text68.c_str()), 49);
    std::string text108(107, 'A');
    text108 += "=";
    EXPECT_EQ(base64_binlength(text108.c_str()), 80);
}

TEST(Base64Binlength, NeverLooksBeforeTheText) {
    // The text starts inside a larger array, so the pads before it are readable memory, and a
    // backward scan that ran too far would count them and return less than 0.
    const char pads[] = "===";
    EXPECT_EQ(base64_binlength(pads + 3), 0); // the empty text
    const char five[] = "=A===";
    EXPECT_EQ(base64_binlength(five + 1), 0); // fourth from last is 'A'
}

// The result leaves out the terminator, so a buffer for the one-shot encoder needs one character
// more.
TEST(Base64Base64length, RoundsUpToWholeGroups) {
    constexpr struct {
        int32_t n;
        int32_t want;
    } CASES[] = {
        {0, 0}, {1, 4}, {2, 4}, {3, 4}, {4, 8}, {48, 64}, {49, 68}, {80, 108},
    };
    for (const auto &c : CASES)
        EXPECT_EQ(base64_base64length(c.n), c.want) << c.n;
}

} // namespace
