// qmtoken_sign_request and qmtoken_gen_token on arbitrary 48 bytes and an
// arbitrary request_state. Both must accept exactly the encodings of points
// of G1, leave their output alone otherwise, and signing and unblinding must
// commute: sk * (f^-1 * P) = f^-1 * (sk * P).
//
// Input: 48 point bytes, then 64 request_state bytes (missing bytes are 0).
#include "fuzz_support.h"

#include <blst.h>

#include <array>

namespace {

bool is_g1_encoding(const uint8_t bytes[48]) {
    blst_p1_affine affine;
    return blst_p1_uncompress(&affine, bytes) == BLST_SUCCESS && blst_p1_affine_in_g1(&affine);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const target_record record = known_target();
    std::array<uint8_t, 48> point{};
    std::array<uint8_t, 64> state{};
    memcpy(point.data(), data, std::min<size_t>(size, 48));
    if (size > 48)
        memcpy(state.data(), data + 48, std::min<size_t>(size - 48, 64));
    const bool in_g1 = is_g1_encoding(point.data());

    std::array<uint8_t, 48> signed_point;
    signed_point.fill(0xa5);
    int signed_result = qmtoken_sign_request(point.data(), signed_point.data(), &record);
    std::array<uint8_t, 80> token;
    token.fill(0x5a);
    int token_result = qmtoken_gen_token(state.data(), point.data(), token.data());

    FUZZ_CHECK(signed_result == (in_g1 ? 0 : 1));
    FUZZ_CHECK(token_result == (in_g1 ? 0 : 1));
    if (!in_g1) {
        for (uint8_t b : signed_point)
            FUZZ_CHECK(b == 0xa5);
        for (uint8_t b : token)
            FUZZ_CHECK(b == 0x5a);
        return 0;
    }
    FUZZ_CHECK(is_g1_encoding(signed_point.data()));
    FUZZ_CHECK(is_g1_encoding(token.data()));
    FUZZ_CHECK(memcmp(token.data() + 48, state.data() + 32, 32) == 0);

    std::array<uint8_t, 48> unblinded_point;
    memcpy(unblinded_point.data(), token.data(), 48);
    std::array<uint8_t, 48> signed_after;
    FUZZ_CHECK(qmtoken_sign_request(unblinded_point.data(), signed_after.data(), &record) == 0);
    std::array<uint8_t, 80> unblinded_after;
    FUZZ_CHECK(qmtoken_gen_token(state.data(), signed_point.data(), unblinded_after.data()) == 0);
    FUZZ_CHECK(memcmp(signed_after.data(), unblinded_after.data(), 48) == 0);
    return 0;
}
