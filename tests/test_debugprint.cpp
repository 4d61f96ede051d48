/*
 * Captures what the printing functions write to standard output and compares it with the exact
 * text, trailing blanks and newline included. Each check starts a capture, makes one print call,
 * then ends the capture through take_stdout, since only one capture can be open at a time. The
 * case where memory runs out is played in a child process that reports through its exit status.
 */
#include "debugprint.h"

#include "base64.h"
#include "debugprint_scalar.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

// Ends the capture begun by CaptureStdout. The flush moves text still held by stdio into the
// captured stream before that is closed.
std::string take_stdout() {
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// A separator of 0 means none; any other follows the last byte too, so 00 ab with a blank ends in
// "ab " before the newline.
TEST(PrintBytes, HexWithOptionalSeparatorAfterEveryByte) {
    const struct {
        const char *label;
        std::vector<uint8_t> bytes;
        char separator;
        const char *want;
    } CASES[] = {
        {"Public Key: ", {0x00, 0xab}, 0, "Public Key: 00ab\n"},
        {"Public Key: ", {0x00, 0xab}, ' ', "Public Key: 00 ab \n"},
        {"", {0x00, 0xab, 0xff}, 0, "00abff\n"},
        {"x", {0x80, 0xff, 0x7f, 0x0f, 0x01}, ':', "x80:ff:7f:0f:01:\n"},
        {"Signature (hex): ", {}, ' ', "Signature (hex): \n"},
        {"", {}, 0, "\n"},
        {"%s%d%n ", {0x10}, 0, "%s%d%n 10\n"}, // label is never a format
    };
    for (const auto &c : CASES) {
        testing::internal::CaptureStdout();
        print_bytes(c.label, c.bytes.data(), static_cast<int32_t>(c.bytes.size()), c.separator);
        EXPECT_EQ(take_stdout(), c.want);
    }
}

// The count is signed: -1 must act as zero bytes, not turn into a huge unsigned length that runs
// past the one-byte array.
TEST(PrintBytes, NegativeCountPrintsLabelAndNewline) {
    const uint8_t bytes[] = {0x12};
    testing::internal::CaptureStdout();
    print_bytes("L: ", bytes, -1, ' ');
    EXPECT_EQ(take_stdout(), "L: \n");
}

TEST(DebugPrintBytes, UsesTheBlankAsSeparator) {
    const uint8_t bytes[] = {0x00, 0xab, 0xff};
    testing::internal::CaptureStdout();
    debug_print_bytes("Token ID (hex): ", bytes, 3);
    EXPECT_EQ(take_stdout(), "Token ID (hex): 00 ab ff \n");
}

TEST(PrintBase64, OneLineOfTheEncodedText) {
    const uint8_t small[] = {0x00, 0xab, 0xff};
    testing::internal::CaptureStdout();
    print_base64(small, 3);
    EXPECT_EQ(take_stdout(), "AKv/\n");

    for (int32_t n : {0, 1, 48, 49, 80}) {
        std::vector<uint8_t> bytes(static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i)
            bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(255 - 3 * i);
        // The encoder gets one byte beyond the text length; pop_back drops it again, leaving only
        // the characters to compare.
        std::string text(static_cast<size_t>(base64_base64length(n)) + 1, '#');
        base64_encode_oneshot(bytes.data(), n, text.data());
        text.pop_back();

        testing::internal::CaptureStdout();
        print_base64(bytes.data(), n);
        const std::string line = take_stdout();
        EXPECT_EQ(line, text + "\n") << n << " bytes";
        EXPECT_EQ(line.size(), static_cast<size_t>(base64_base64length(n)) + 1) << n << " bytes";
    }
}

// Run in a child whose address space is capped, so that the text buffer for
// a large count cannot be had; the input is never read in that case.
void print_base64_without_heap() {
    // With only one real input byte behind this count, the call must give up before encoding. The
    // buffer exceeds the cap of 2^30 bytes.
    const int32_t count = 1 << 30; // needs about 1.4 GB of text buffer
    const size_t cap = size_t{1} << 30;
    const rlimit limit{cap, cap};
    if (setrlimit(RLIMIT_AS, &limit) != 0)
        _exit(2);
    // Twice the cap, so this allocation has to fail if the limit is in force.
    void *probe = malloc(size_t{1} << 31);
    if (probe != nullptr)
        _exit(3); // the cap did not take: the check would prove nothing
    testing::internal::CaptureStdout();
    const uint8_t byte = 0x41;
    print_base64(&byte, count);
    _exit(take_stdout().empty() ? 0 : 1);
}

// The limit stays in the child, so later tests keep their full address space. Statuses 1, 2 and 3
// tell unexpected output, a failed setrlimit and an ineffective cap apart.
TEST(PrintBase64DeathTest, PrintsNothingWhenTheBufferCannotBeHad) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "address sanitizer needs more address space than the cap allows";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "address sanitizer needs more address space than the cap allows";
#endif
#endif
    EXPECT_EXIT(print_base64_without_heap(), testing::ExitedWithCode(0), "");
}

// The value 1 has its only nonzero byte last in big-endian order, so output in the reverse order
// would start with 01.
TEST(PrintScalar, BigEndianBytesInTheBlankSeparatedForm) {
    uint8_t one[32] = {};
    one[31] = 0x01;
    blst_scalar scalar;
    blst_scalar_from_bendian(&scalar, one);
    std::string want = "k: ";
    for (int i = 0; i < 31; ++i)
        want += "00 ";
    want += "01 \n";

    testing::internal::CaptureStdout();
    print_scalar("k: ", &scalar);
    EXPECT_EQ(take_stdout(), want);
    testing::internal::CaptureStdout();
    debug_print_scalar("k: ", &scalar);
    EXPECT_EQ(take_stdout(), want);
}

} // namespace
