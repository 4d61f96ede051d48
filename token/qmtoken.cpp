// Blind BLS signatures for credit tokens. The requester hides
// H = hash(public key || Token ID) behind a Blinding Factor f, the issuer
// multiplies the blinded point by its secret key, and the requester removes
// f again, leaving sk * H: an ordinary BLS signature on the Token ID.
#include "qmtoken.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint8_t TAG[] = {'M', 'Y', '-', 'D', 'S', 'T'};
constexpr size_t TAG_LENGTH = 6;

size_t id_length(const target_record &record) {
    return (static_cast<size_t>(record.id_bits) + 7) / 8;
}

bool id_bits_usable(const target_record &record) {
    return record.id_bits >= QMTOKEN_MIN_ID_BITS && record.id_bits <= QMTOKEN_MAX_ID_BITS;
}

// blst's G1 multiplication is made for scalars below the group order, and a
// Blinding Factor is any 32-byte value: reduce it so that blinding and
// unblinding cancel for every factor.
void blinding_scalar(blst_scalar *factor, const uint8_t bytes[32]) {
    blst_scalar_from_be_bytes(factor, bytes, 32);
}

void public_key_from_scalar(const blst_scalar *secret, std::span<uint8_t, 96> public_key) {
    blst_p2 point;
    blst_p2_affine affine;
    blst_sk_to_pk_in_g2(&point, secret);
    blst_p2_to_affine(&affine, &point);
    blst_p2_affine_compress(public_key.data(), &affine);
}

// Decodes a compressed G1 point and insists that it lies in G1.
bool decode_g1(blst_p1 *point, const uint8_t bytes[48]) {
    blst_p1_affine affine;
    if (blst_p1_uncompress(&affine, bytes) != BLST_SUCCESS)
        return false;
    blst_p1_from_affine(point, &affine);
    return blst_p1_in_g1(point);
}

} // namespace

void qmtoken_keygen(std::span<const uint8_t, 32> ikm, std::span<uint8_t, 32> secret_key,
                    std::span<uint8_t, 96> public_key) {
    blst_scalar secret;
    scoped_wipe wipe_secret{&secret, sizeof secret};
    blst_keygen(&secret, ikm.data(), ikm.size(), nullptr, 0);
    blst_bendian_from_scalar(secret_key.data(), &secret);
    public_key_from_scalar(&secret, public_key);
}

void qmtoken_get_pk_from_sk(std::span<const uint8_t, 32> secret_key,
                            std::span<uint8_t, 96> public_key) {
    blst_scalar secret;
    scoped_wipe wipe_secret{&secret, sizeof secret};
    blst_scalar_from_bendian(&secret, secret_key.data());
    public_key_from_scalar(&secret, public_key);
}

void bit_truncated_copy(const uint8_t *source, uint8_t *destination, size_t length, int bits) {
    memset(destination, 0, length);
    if (bits < 1 || static_cast<size_t>(bits) > 8 * length)
        return;
    size_t n = (static_cast<size_t>(bits) + 7) / 8;
    memcpy(destination, source, n);
    // The last byte keeps its low 8 - (bits mod 8) bits.
    destination[n - 1] &= static_cast<uint8_t>(0xFFu >> (bits % 8));
}

void qmtoken_gen_request(std::span<uint8_t, 48> request, std::span<uint8_t, 64> request_state,
                         const target_record &record, std::span<const uint8_t> token_id,
                         std::span<const uint8_t, 32> blinding_factor) {
    uint8_t *state_factor = request_state.data();
    uint8_t *state_id = request_state.data() + 32;
    memcpy(state_factor, blinding_factor.data(), 32);

    // Only the first ceil(id_bits / 8) bytes of the caller's Token ID count.
    size_t length = id_bits_usable(record) ? id_length(record) : 0;
    uint8_t id[QMTOKEN_ID_MAX_BYTES] = {};
    memcpy(id, token_id.data(), std::min(token_id.size(), length));
    bit_truncated_copy(id, state_id, 32, id_bits_usable(record) ? record.id_bits : 0);

    blst_p1 hash;
    blst_hash_to_g1(&hash, state_id, length, TAG, TAG_LENGTH, record.public_key,
                    sizeof record.public_key);

    blst_scalar factor;
    scoped_wipe wipe_factor{&factor, sizeof factor};
    blinding_scalar(&factor, state_factor);
    blst_p1 blinded;
    blst_sign_pk_in_g2(&blinded, &hash, &factor);
    blst_p1_compress(request.data(), &blinded);
}

int qmtoken_sign_request(std::span<const uint8_t, 48> request,
                         std::span<uint8_t, 48> blinded_signature, const target_record &record) {
    blst_scalar secret;
    scoped_wipe wipe_secret{&secret, sizeof secret};
    blst_scalar_from_bendian(&secret, record.secret_key);
    return qmtoken_sign_request_scalar(request, blinded_signature, secret);
}

int qmtoken_sign_request_scalar(std::span<const uint8_t, 48> request,
                                std::span<uint8_t, 48> blinded_signature,
                                const blst_scalar &secret) {
    blst_p1 blinded;
    if (!decode_g1(&blinded, request.data()))
        return 1;
    blst_p1 signature;
    blst_sign_pk_in_g2(&signature, &blinded, &secret);
    blst_p1_compress(blinded_signature.data(), &signature);
    return 0;
}

int qmtoken_gen_token(std::span<const uint8_t, 64> request_state,
                      std::span<const uint8_t, 48> blinded_signature,
                      std::span<uint8_t, 80> token) {
    blst_p1 blinded;
    if (!decode_g1(&blinded, blinded_signature.data()))
        return 1;
    blst_scalar factor, inverse;
    scoped_wipe wipe_factor{&factor, sizeof factor};
    scoped_wipe wipe_inverse{&inverse, sizeof inverse};
    blinding_scalar(&factor, request_state.data());
    blst_sk_inverse(&inverse, &factor);
    blst_p1 signature;
    blst_sign_pk_in_g2(&signature, &blinded, &inverse);
    memcpy(token.data() + 48, request_state.data() + 32, 32);
    blst_p1_compress(token.data(), &signature);
    return 0;
}

int qmtoken_verify_token(std::span<const uint8_t> token, const target_record &record) {
    if (!id_bits_usable(record) ||
        token.size() < static_cast<size_t>(qmtoken_target_token_length(record)))
        return 1;
    blst_p1_affine signature;
    blst_p2_affine key;
    BLST_ERROR signature_decoded = blst_p1_uncompress(&signature, token.data());
    BLST_ERROR key_decoded = blst_p2_uncompress(&key, record.public_key);
    if (signature_decoded != BLST_SUCCESS || !blst_p1_affine_in_g1(&signature))
        return 2;
    if (key_decoded != BLST_SUCCESS)
        return 1;
    BLST_ERROR verdict =
        blst_core_verify_pk_in_g2(&key, &signature, true, token.data() + 48, id_length(record), TAG,
                                  TAG_LENGTH, record.public_key, sizeof record.public_key);
    return verdict == BLST_SUCCESS ? 0 : 1;
}

int qmtoken_target_token_length(const target_record &record) {
    return static_cast<int>(48 + id_length(record));
}
