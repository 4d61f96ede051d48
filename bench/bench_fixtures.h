// What the benchmark files share: a deterministic filler and 1024 tokens of
// the known target, made by the whole exchange.
#pragma once

#include "known_target.h"
#include "qmtoken.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

// Deterministic filler, different for every (seed, i).
inline void fill_bytes(uint8_t *out, size_t n, uint64_t seed) {
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out[i] = static_cast<uint8_t>(x >> 24);
    }
}

struct token_set {
    target_record record;
    std::vector<std::array<uint8_t, 80>> tokens;
    std::vector<std::array<uint8_t, 48>> requests;
};

// Tokens made by the whole exchange, as requesters would hold them.
inline const token_set &tokens_128() {
    static token_set set = [] {
        token_set s;
        s.record = known_target(128);
        constexpr size_t COUNT = 1024;
        s.tokens.resize(COUNT);
        s.requests.resize(COUNT);
        for (size_t i = 0; i < COUNT; ++i) {
            std::array<uint8_t, 32> id, factor;
            fill_bytes(id.data(), id.size(), 2 * i + 1);
            fill_bytes(factor.data(), factor.size(), 2 * i + 2);
            std::array<uint8_t, 64> state;
            std::array<uint8_t, 48> blinded;
            qmtoken_gen_request(s.requests[i].data(), state.data(), &s.record, id.data(),
                                factor.data());
            if (qmtoken_sign_request(s.requests[i].data(), blinded.data(), &s.record) !=
                    QMTOKEN_SUCCESS ||
                qmtoken_gen_token(state.data(), blinded.data(), s.tokens[i].data()) !=
                    QMTOKEN_SUCCESS)
                abort(); // a fixture that cannot be made measures nothing
        }
        return s;
    }();
    return set;
}
