/*
 * Checks the conversion of hex text to bytes, then runs the whole program entry in-process to see
 * which argument strings it wipes. The conversion tests prefill or zero the output and compare it
 * byte by byte. The entry test builds a writable argument vector for each command line, calls
 * qtu_main on it and afterwards compares every word with its original.
 */
#include "qtu.h"
#include "support.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// The wanted bytes are ints so that -1 stays distinct from 0xff, which is itself a valid result.
struct hex_case {
    const char *text;
    int n;
    std::array<int, 4> want; // -1: byte left as it was
};

// Each pair is parsed by itself: "7gg7 7-1" splits into "7g", "g7", " 7" and "-1", giving 7, 0, 7
// and -1 stored as 0xff. A zero or negative count writes nothing.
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
        // No case expects 0x5A as a converted value, so a write beyond the count shows up.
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

// The values run from 0x01 to 0xda in steps of 7: all fit two digits and all differ, so a swapped
// or repeated pair is caught.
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

// Arguments as the kernel lays them out: writable strings, one after another.
struct argument_area {
    std::vector<std::string> words;
    std::vector<char *> argv;
    // The pointers lead into the strings of words, so they are taken only once words is in place.
    // Changing the size of words or copying the object would leave argv pointing at the wrong
    // storage.
    explicit argument_area(std::vector<std::string> given) : words(std::move(given)) {
        for (auto &word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
    }
};

struct secret_argument_case {
    std::vector<std::string> words; // after the program name
    std::vector<size_t> secret;     // indices into words
};

const std::string IKM(64, '6');
const std::string ID = "000102030405060708090a0b0c0d0e0f";
const std::string FACTOR(64, '9');
const std::string CODE(64, 'A');

// The exit status is ignored because some command lines are refused, and the wipe must happen for
// those too. Words not listed as secret must come back unchanged.
TEST(SecretArguments, AreOverwrittenBeforeTheCommandRuns) {
    const secret_argument_case cases[] = {
        {{"keygen", "k", "128/256", IKM}, {3}},
        {{"keygen", "k", "128/256", "123"}, {3}},        // refused for its length
        {{"keygen", "k", "128/256", IKM, "extra"}, {3}}, // too many arguments
        {{"ireq", "none", ID}, {2}},
        {{"ireq", "none", ID, FACTOR}, {2, 3}},
        {{"ireq", "none", "", FACTOR}, {2, 3}},
        {{"ireq", "none", ID, FACTOR, "extra"}, {2, 3}},
        {{"keygen", "k", "128/256"}, {}},
        {{"sign", "none", CODE}, {}},
        {{"info", "k"}, {}},
    };
    const auto path = std::filesystem::temp_directory_path() / "qtu-entry-secret-arguments";
    // Clears what an interrupted earlier run may have left.
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path / "targets");
    setenv("QUILLMERE_TOKEN_PATH", path.c_str(), 1);
    for (const auto &c : cases) {
        std::vector<std::string> words{"qtu"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        argument_area area(words);
        qtu_main(static_cast<int>(words.size()), area.argv.data());
        for (size_t i = 0; i < c.words.size(); ++i) {
            // Index i skips the program name, which sits at position 0 of the area.
            const std::string &now = area.words[i + 1];
            const bool secret = std::find(c.secret.begin(), c.secret.end(), i) != c.secret.end();
            // Writing through argv does not change a string's size, so the full length is
            // compared: "123" must become three zero bytes, not just an empty C string.
            const std::string want = secret ? std::string(c.words[i].size(), '\0') : c.words[i];
            EXPECT_EQ(now, want) << c.words[0] << " argument " << i;
        }
    }
    std::filesystem::remove_all(path);
}

} // namespace
