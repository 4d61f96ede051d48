#include "support.h"

#include <array>
#include <gtest/gtest.h>
#include <string>

namespace {

struct hex_case {
    const char *text;
    int n;
    std::array<int, 4> want; // -1: byte left as it was
};

constexpr hex_case HEX_CASES[] = {
    {"0a1B", 2, {0x0a, 0x1b, -1, -1}}, {"7gg7 7-1", 4, {0x07, 0x00, 0x07, 0xff}},
    {"abc", 2, {0xab, 0x0c, -1, -1}},  // odd length: the last digit alone
    {"0102", 2, {0x01, 0x02, -1, -1}}, // first pair, first byte
    {"0x+f", 2, {0x00, 0x0f, -1, -1}}, {"", 0, {-1, -1, -1, -1}},
    {"ff", -3, {-1, -1, -1, -1}},
};

TEST(LendianFromHexString, PairsConvertByStrtolRules) {
    for (const auto &c : HEX_CASES) {
        std::array<uint8_t, 4> out;
        out.fill(0x5A);
        lendian_from_hex_string(out.data(), c.text, c.n);
        for (size_t i = 0; i < out.size(); ++i) {
            int want = c.want[i] < 0 ? 0x5A : c.want[i];
            EXPECT_EQ(out[i], want) << '"' << c.text << "\" byte " << i;
        }
    }
}

TEST(LendianFromHexString, NeverReadsPastTheTerminator) {
    // "a" then the terminator, then bytes that must not take part.
    const char text[] = {'a', '\0', '7', '7'};
    std::array<uint8_t, 2> out{};
    lendian_from_hex_string(out.data(), text, 1);
    EXPECT_EQ(out[0], 0x0a);
}

TEST(LendianFromHexString, SixtyFourDigitsFillThirtyTwoBytesInOrder) {
    std::string text;
    for (int i = 0; i < 32; ++i) {
        char pair[3];
        snprintf(pair, sizeof pair, "%02x", i * 7 + 1);
        text += pair;
    }
    std::array<uint8_t, 32> out{};
    lendian_from_hex_string(out.data(), text.c_str(), 32);
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(out[static_cast<size_t>(i)], (i * 7 + 1) & 0xff);
}

} // namespace
