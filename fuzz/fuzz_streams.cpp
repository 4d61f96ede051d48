// The line readers and the two stream loops on arbitrary standard input. The
// interactive reader must accept exactly a line of size - 2 characters and
// consume what fgets would; the streams' reader must take one whole line per
// call and accept the same lines; bsign and bverify must come back with 0 at
// the end of input, whatever came before it, and bverify, which checks the
// lines it finds waiting together, must give each line the digit that
// checking it alone gives.
//
// Input: [selector] then the stream. The selector picks the reader's size and
// one of four targets (ID bits 128, 256, 12 and 1).
#include "base64.h"
#include "fuzz_support.h"

#include <array>

namespace {

constexpr const char *TARGETS[] = {"t128", "t256", "t12", "t1"};
constexpr int TARGET_BITS[] = {128, 256, 12, 1};

FILE *open_input(const uint8_t *data, size_t size) {
    if (size == 0)
        return fopen("/dev/null", "r");
    return fmemopen(const_cast<uint8_t *>(data), size, "r");
}

void check_line_reader(const uint8_t *data, size_t size, int buffer_size) {
    char *buffer = static_cast<char *>(malloc(static_cast<size_t>(buffer_size)));
    const size_t wanted = static_cast<size_t>(buffer_size) - 2;
    // Every call consumes at least one byte until the end: size + 1 calls at most.
    for (size_t calls = 0; calls <= size; ++calls) {
        const long before = ftell(stdin);
        int result = get_fixed_length(buffer, buffer_size);
        const long after = ftell(stdin);
        FUZZ_CHECK(before >= 0 && after >= before);
        const size_t start = static_cast<size_t>(before);
        const size_t consumed = static_cast<size_t>(after - before);
        FUZZ_CHECK(consumed <= wanted + 1);
        if (result == 0) {
            FUZZ_CHECK(consumed == wanted + 1);
            FUZZ_CHECK(data[start + wanted] == '\n');
            FUZZ_CHECK(memcmp(buffer, data + start, wanted) == 0);
            FUZZ_CHECK(buffer[wanted] == '\0');
        } else {
            FUZZ_CHECK(result == 1);
            const bool ends_line = consumed > 0 && data[start + consumed - 1] == '\n';
            const bool at_end = start + consumed == size;
            if (consumed == wanted + 1)
                FUZZ_CHECK(!ends_line);
            else
                FUZZ_CHECK(ends_line || at_end);
        }
        if (start + consumed == size && consumed == 0)
            break;
    }
    FUZZ_CHECK(static_cast<size_t>(ftell(stdin)) == size);
    free(buffer);
}

// The streams' reader takes one whole line per call, whatever its length.
void check_stream_reader(const uint8_t *data, size_t size, int buffer_size) {
    char *buffer = static_cast<char *>(malloc(static_cast<size_t>(buffer_size)));
    const size_t wanted = static_cast<size_t>(buffer_size) - 2;
    size_t start = 0;
    while (start < size) {
        const uint8_t *newline =
            static_cast<const uint8_t *>(memchr(data + start, '\n', size - start));
        const size_t line_end = newline != nullptr ? static_cast<size_t>(newline - data) : size;
        const size_t next = newline != nullptr ? line_end + 1 : size;
        int result = get_stream_line(buffer, buffer_size);
        FUZZ_CHECK(static_cast<size_t>(ftell(stdin)) == next);
        const bool exact = newline != nullptr && line_end - start == wanted;
        FUZZ_CHECK(result == (exact ? 0 : 1));
        if (exact) {
            FUZZ_CHECK(memcmp(buffer, data + start, wanted) == 0);
            FUZZ_CHECK(buffer[wanted] == '\0');
        }
        start = next;
    }
    FUZZ_CHECK(get_stream_line(buffer, buffer_size) == 1); // at the end: nothing accepted
    free(buffer);
}

// The digits of bverify, one read at a time.
std::string digits_one_by_one(const char *target) {
    target_record record;
    FUZZ_CHECK(get_target(target, &record) != 0);
    const int text_length = base64_base64length(qmtoken_target_token_length(&record));
    std::array<char, 110> line;
    std::array<uint8_t, 81> token;
    std::string digits;
    while (peek_input() == INPUT_MORE) {
        int result = 2;
        if (get_stream_line(line.data(), text_length + 2) == 0) {
            result = decode_base64_token(&record, token.data(), line.data());
            if (result == 0) {
                const auto length = static_cast<size_t>(qmtoken_target_token_length(&record));
                result = qmtoken_verify_token(token.data(), length, &record) == 0 ? 0 : 1;
            }
        }
        digits += static_cast<char>('0' + result);
    }
    return digits;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_make_token_path();
    std::array<uint8_t, 32> ikm;
    ikm.fill(KNOWN_IKM_BYTE);
    fuzz_streams saved = fuzz_silence();
    for (size_t i = 0; i < 4; ++i)
        FUZZ_CHECK(keygen(TARGETS[i], ikm.data(), TARGET_BITS[i], 256) == 0);
    fuzz_restore(saved);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    const char *target = TARGETS[data[0] % 4];
    const int buffer_size = 2 + data[0] / 4 % 120;
    const uint8_t *stream = data + 1;
    const size_t length = size - 1;

    FILE *saved_stdin = stdin;
    fuzz_streams saved = fuzz_silence();

    stdin = open_input(stream, length);
    FUZZ_CHECK(stdin != nullptr);
    check_line_reader(stream, length, buffer_size);
    fclose(stdin);

    stdin = open_input(stream, length);
    check_stream_reader(stream, length, buffer_size);
    fclose(stdin);

    stdin = open_input(stream, length);
    int signed_status = sign_bulk(target);
    fclose(stdin);

    char *printed = nullptr;
    size_t printed_size = 0;
    stdout = open_memstream(&printed, &printed_size);
    stdin = open_input(stream, length);
    int verified_status = verify_bulk(target);
    fclose(stdin);
    fclose(stdout);
    stdout = fuzz_null_file();

    stdin = open_input(stream, length);
    const std::string want = digits_one_by_one(target);
    fclose(stdin);

    stdin = saved_stdin;
    fuzz_restore(saved);
    FUZZ_CHECK(signed_status == 0);
    FUZZ_CHECK(verified_status == 0);
    const std::string got(printed, printed_size);
    free(printed);
    const size_t first_line = got.find('\n');
    FUZZ_CHECK(first_line != std::string::npos);
    FUZZ_CHECK(got.substr(first_line + 1) == want);
    return 0;
}
