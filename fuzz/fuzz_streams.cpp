// The line readers and the two stream loops on arbitrary standard input. The
// interactive reader must accept exactly a line of size - 2 characters and
// consume what fgets would; the streams' reader must take one whole line per
// call and accept the same lines; bsign and bverify, on one worker or on
// several threads, must come back with 0 at the end of input, whatever came
// before it, and answer every line as signing or checking it alone would, in
// input order.
//
// Input: [selector] then the stream. The selector picks the reader's size and
// one of four targets (ID bits 128, 256, 12 and 1).
#include "base64.h"
#include "fuzz_support.h"
#include "streams.h"

#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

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

// The lines of the stream as the streams must see them: every piece up to a
// newline, and a last piece without one; each with whether it is accepted
// (exactly wanted characters before its newline).
struct stream_line {
    size_t start, length;
    bool accepted;
};

std::vector<stream_line> split_lines(const uint8_t *data, size_t size, size_t wanted) {
    std::vector<stream_line> lines;
    for (size_t start = 0; start < size;) {
        const auto *newline =
            static_cast<const uint8_t *>(memchr(data + start, '\n', size - start));
        const size_t end = newline != nullptr ? static_cast<size_t>(newline - data) : size;
        lines.push_back({start, end - start, newline != nullptr && end - start == wanted});
        start = newline != nullptr ? end + 1 : size;
    }
    return lines;
}

// The streams' reader takes one whole line per call, whatever its length,
// waiting or not.
void check_stream_reader(stream_reader *reader, const uint8_t *data, size_t size, int buffer_size) {
    char *buffer = static_cast<char *>(malloc(static_cast<size_t>(buffer_size)));
    const size_t wanted = static_cast<size_t>(buffer_size) - 2;
    bool may_wait = true;
    for (const stream_line &line : split_lines(data, size, wanted)) {
        stream_line_result result;
        do { // a file never makes the reader wait, but a call that may not wait can come back empty
            result = stream_take_line(reader, buffer, buffer_size, may_wait);
            may_wait = !may_wait;
        } while (result == LINE_NONE);
        FUZZ_CHECK(result == (line.accepted ? LINE_ACCEPTED : LINE_REFUSED));
        if (line.accepted) {
            FUZZ_CHECK(memcmp(buffer, data + line.start, wanted) == 0);
            FUZZ_CHECK(buffer[wanted] == '\0');
        }
    }
    FUZZ_CHECK(stream_take_line(reader, buffer, buffer_size, true) == LINE_END);
    FUZZ_CHECK(stream_take_line(reader, buffer, buffer_size, false) == LINE_END);
    free(buffer);
}

// What bverify must answer and bsign must print, one line at a time.
std::string digits_one_by_one(const char *target, const uint8_t *data, size_t size) {
    target_record record;
    FUZZ_CHECK(get_target(target, &record) != 0);
    const int text_length = base64_base64length(qmtoken_target_token_length(&record));
    std::string digits;
    for (const stream_line &line : split_lines(data, size, static_cast<size_t>(text_length))) {
        int result = 2;
        if (line.accepted) {
            std::string text(reinterpret_cast<const char *>(data + line.start), line.length);
            std::array<uint8_t, 81> token;
            result = decode_base64_token(&record, token.data(), text.c_str());
            if (result == 0) {
                const auto length = static_cast<size_t>(qmtoken_target_token_length(&record));
                result = qmtoken_verify_token(token.data(), length, &record) == 0 ? 0 : 1;
            }
        }
        digits += static_cast<char>('0' + result);
    }
    return digits;
}

std::string signatures_one_by_one(const char *target, const uint8_t *data, size_t size) {
    target_record record;
    FUZZ_CHECK(get_target(target, &record) == 2);
    std::string printed;
    for (const stream_line &line : split_lines(data, size, 64)) {
        if (!line.accepted)
            continue;
        std::array<uint8_t, 48> request{}, signature;
        base64_decode_oneshot(reinterpret_cast<const char *>(data + line.start), 64,
                              request.data());
        if (qmtoken_sign_request(request.data(), signature.data(), &record) != 0)
            continue;
        char text[65];
        base64_encode_oneshot(signature.data(), 48, text);
        printed += std::string(text) + "\n";
    }
    return printed;
}

// The stream as standard input (descriptor 0) of the calls in between.
int input_as_stdin(const uint8_t *data, size_t size) {
    int file = memfd_create("fuzz-stream", MFD_CLOEXEC);
    FUZZ_CHECK(file >= 0);
    FUZZ_CHECK(write(file, data, size) == static_cast<ssize_t>(size));
    FUZZ_CHECK(lseek(file, 0, SEEK_SET) == 0);
    int saved = dup(0);
    FUZZ_CHECK(saved >= 0 && dup2(file, 0) == 0);
    close(file);
    return saved;
}

void restore_stdin(int saved) {
    FUZZ_CHECK(dup2(saved, 0) == 0);
    close(saved);
}

std::string captured(char *printed, size_t printed_size) {
    std::string text(printed, printed_size);
    free(printed);
    return text;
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

    stdin = saved_stdin;

    // Both stream loops, on one worker or several: the same answers in the
    // same order, and status 0 at the end of input.
    const unsigned workers = 1 + static_cast<unsigned>(length % 4);
    static stream_reader reader;
    int saved_fd = input_as_stdin(stream, length);
    stream_reader_init(&reader, 0, -1);
    check_stream_reader(&reader, stream, length, buffer_size);
    restore_stdin(saved_fd);

    char *printed = nullptr;
    size_t printed_size = 0;
    stdout = open_memstream(&printed, &printed_size);
    saved_fd = input_as_stdin(stream, length);
    const int signed_status = sign_stream(target, workers);
    restore_stdin(saved_fd);
    fclose(stdout);
    const std::string signed_out = captured(printed, printed_size);

    stdout = open_memstream(&printed, &printed_size);
    saved_fd = input_as_stdin(stream, length);
    const int verified_status = verify_stream(target, workers);
    restore_stdin(saved_fd);
    fclose(stdout);
    stdout = fuzz_null_file();
    const std::string verified_out = captured(printed, printed_size);

    const std::string want_digits = digits_one_by_one(target, stream, length);
    const std::string want_signatures = signatures_one_by_one(target, stream, length);
    fuzz_restore(saved);
    FUZZ_CHECK(signed_status == 0);
    FUZZ_CHECK(verified_status == 0);
    FUZZ_CHECK(signed_out == want_signatures);
    const size_t first_line = verified_out.find('\n');
    FUZZ_CHECK(first_line != std::string::npos);
    FUZZ_CHECK(verified_out.substr(first_line + 1) == want_digits);
    return 0;
}
