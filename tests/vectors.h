// Known-answer vectors of tests/data, computed with an independent BLS12-381
// implementation.
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

// Each line gives a key and a value separated by white space; a repeated key keeps its last value.
inline std::map<std::string, std::string> load_vectors(const std::string &file) {
    std::map<std::string, std::string> values;
    std::ifstream in(std::string(QTU_VECTORS_DIR) + "/" + file);
    if (!in) // a missing file must fail loudly, not leave every expected value empty
        throw std::runtime_error("cannot read known-answer file " + file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        std::string key, value;
        // A line with only one field is skipped, and anything after the second field is ignored.
        if (fields >> key >> value)
            values[key] = value;
    }
    return values;
}

inline std::vector<uint8_t> hex_bytes(const std::string &hex) {
    std::vector<uint8_t> bytes;
    // Two digits make a byte, and an odd last digit is left out: "0a1" gives the single byte 10. A
    // pair that does not start as a number makes stoi throw.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

inline std::string bytes_hex(const uint8_t *bytes, size_t count) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        // The high half comes first, so 0x2f becomes "2f".
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// Plain RFC 4648 decoding for checking known answers, independent of the
// codec under test.
inline std::vector<uint8_t> base64_bytes(const std::string &text) {
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<uint8_t> bytes;
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        size_t v = alphabet.find(c);
        // Padding or a newline is outside the alphabet and ends the decoding.
        if (v == std::string::npos)
            break;
        // Old bits may fall off the top, since fewer than 8 are still unread. For "TWE=", 19 and
        // 22 give 1238, whose top 8 of 12 bits are 77; adding 4 yields 97, and the 2 bits left
        // over are dropped.
        bits = (bits << 6) | static_cast<uint32_t>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            bytes.push_back(static_cast<uint8_t>(bits >> count));
        }
    }
    return bytes;
}
