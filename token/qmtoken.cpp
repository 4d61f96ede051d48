// Blind BLS signatures for credit tokens. The requester hides
// H = hash(public key || Token ID) behind a Blinding Factor f, the issuer
// multiplies the blinded point by its secret key, and the requester removes
// f again, leaving sk * H: an ordinary BLS signature on the Token ID.
#include "qmtoken.h"

#include "qmtoken_curve.h"
#include "qmtoken_fixed_key.h"
#include "qmtoken_private.h"
#include "scoped_wipe.h"
#include "secret_pages.h"

#include <algorithm>
#include <blst.h>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sys/random.h>

static_assert(sizeof(qmtoken_signing_key) == sizeof(blst_scalar));

namespace {

size_t id_length(const qmtoken_target_record *record) {
    return qmtoken_id_length(qmtoken_target_id_bits(record));
}

bool id_bits_usable(const qmtoken_target_record *record) {
    return qmtoken_id_bits_in_range(qmtoken_target_id_bits(record));
}

// A count of the file image: low byte first, whatever the host's order.
int load_le16(const uint8_t bytes[2]) {
    return bytes[0] | bytes[1] << 8;
}

void store_le16(uint8_t bytes[2], int value) {
    bytes[0] = static_cast<uint8_t>(value);
    bytes[1] = static_cast<uint8_t>(value >> 8);
}

// blst's G1 multiplication is made for scalars below the group order, and a
// Blinding Factor is any 32-byte value: reduce it so that blinding and
// unblinding cancel for every factor.
void blinding_scalar(blst_scalar *factor, const uint8_t bytes[32]) {
    blst_scalar_from_be_bytes(factor, bytes, 32);
}

// The secret scalar of 32 big-endian bytes, when it lies in 1..r-1: blst
// takes any 32 bytes, and a key at 2r-1 or above gives a public key that is
// not the key's, while 0 and the multiples of r sign every request to
// infinity. Otherwise false, with the scalar wiped.
bool secret_scalar(blst_scalar *secret, const uint8_t bytes[32]) {
    blst_scalar_from_bendian(secret, bytes);
    if (blst_sk_check(secret))
        return true;
    explicit_bzero(secret, sizeof *secret);
    return false;
}

void public_key_from_scalar(const blst_scalar *secret, uint8_t public_key[96]) {
    blst_p2 point;
    blst_p2_affine affine;
    blst_sk_to_pk_in_g2(&point, secret);
    blst_p2_to_affine(&affine, &point);
    blst_p2_affine_compress(public_key, &affine);
}

// Decodes a compressed G1 point and insists that it lies in G1.
bool decode_g1(blst_p1 *point, const uint8_t bytes[48]) {
    blst_p1_affine affine;
    if (blst_p1_uncompress(&affine, bytes) != BLST_SUCCESS)
        return false;
    blst_p1_from_affine(point, &affine);
    return blst_p1_in_g1(point);
}

const blst_scalar *key_scalar(const qmtoken_signing_key *key) {
    return reinterpret_cast<const blst_scalar *>(key->opaque);
}

// A key that qmtoken_signing_key_init accepted (one that it refused is zero).
bool key_usable(const qmtoken_signing_key *key) {
    return blst_sk_check(key_scalar(key));
}

} // namespace

size_t qmtoken_g1_bytes(void) {
    return QMTOKEN_G1_BYTES;
}

size_t qmtoken_g2_bytes(void) {
    return QMTOKEN_G2_BYTES;
}

size_t qmtoken_scalar_bytes(void) {
    return QMTOKEN_SCALAR_BYTES;
}

size_t qmtoken_ikm_bytes(void) {
    return QMTOKEN_IKM_BYTES;
}

size_t qmtoken_id_max_bytes(void) {
    return QMTOKEN_ID_MAX_BYTES;
}

size_t qmtoken_max_token_bytes(void) {
    return QMTOKEN_MAX_TOKEN_BYTES;
}

size_t qmtoken_request_state_bytes(void) {
    return QMTOKEN_REQUEST_STATE_BYTES;
}

size_t qmtoken_target_record_bytes(void) {
    return QMTOKEN_TARGET_RECORD_BYTES;
}

size_t qmtoken_signing_key_bytes(void) {
    return sizeof(qmtoken_signing_key);
}

const char *qmtoken_result_string(qmtoken_result result) {
    switch (result) {
    case QMTOKEN_SUCCESS:
        return "success";
    case QMTOKEN_INVALID:
        return "invalid: the token does not verify, or the point is no element of G1";
    case QMTOKEN_NOT_IN_G1:
        return "the token's signature is no element of G1";
    case QMTOKEN_NO_RANDOMNESS:
        return "the kernel could not deliver random bytes";
    case QMTOKEN_UNUSABLE_TARGET:
        return "unusable target: ID bits outside 1..256 or a public key that is no point of G2";
    case QMTOKEN_BAD_SECRET_KEY:
        return "the secret key is no scalar in 1..r-1";
    }
    return "unknown qmtoken_result";
}

bool qmtoken_public_key_usable(blst_p2_affine *key, const uint8_t public_key[96]) {
    return blst_p2_uncompress(key, public_key) == BLST_SUCCESS && !blst_p2_affine_is_inf(key) &&
           blst_p2_affine_in_g2(key);
}

int qmtoken_target_id_bits(const qmtoken_target_record *record) {
    return load_le16(record->id_bits_le);
}

int qmtoken_target_hash_bits(const qmtoken_target_record *record) {
    return load_le16(record->hash_bits_le);
}

void qmtoken_target_set_bits(qmtoken_target_record *record, int id_bits, int hash_bits) {
    store_le16(record->id_bits_le, id_bits);
    store_le16(record->hash_bits_le, hash_bits);
}

const char *qmtoken_version(void) {
    return QMTOKEN_VERSION;
}

void qmtoken_keygen(const uint8_t ikm[32], uint8_t secret_key[32], uint8_t public_key[96]) {
    blst_scalar secret;
    scoped_wipe wipe_secret{&secret, sizeof secret};
    blst_keygen(&secret, ikm, QMTOKEN_IKM_BYTES, nullptr, 0);
    blst_bendian_from_scalar(secret_key, &secret);
    public_key_from_scalar(&secret, public_key);
}

qmtoken_result qmtoken_get_pk_from_sk(const uint8_t secret_key[32], uint8_t public_key[96]) {
    blst_scalar secret;
    scoped_wipe wipe_secret{&secret, sizeof secret};
    if (!secret_scalar(&secret, secret_key)) {
        memset(public_key, 0, 96);
        return QMTOKEN_BAD_SECRET_KEY;
    }
    public_key_from_scalar(&secret, public_key);
    return QMTOKEN_SUCCESS;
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

void qmtoken_gen_request(uint8_t request[48], uint8_t request_state[64],
                         const qmtoken_target_record *record, const uint8_t *token_id,
                         const uint8_t blinding_factor[32]) {
    uint8_t *state_factor = request_state;
    uint8_t *state_id = request_state + 32;
    memcpy(state_factor, blinding_factor, 32);

    // Only the first ceil(id_bits / 8) bytes of the caller's Token ID count.
    size_t length = id_bits_usable(record) ? id_length(record) : 0;
    uint8_t id[QMTOKEN_ID_MAX_BYTES] = {};
    memcpy(id, token_id, length);
    bit_truncated_copy(id, state_id, 32,
                       id_bits_usable(record) ? qmtoken_target_id_bits(record) : 0);

    blst_p1 hash;
    blst_hash_to_g1(&hash, state_id, length, QMTOKEN_TAG, QMTOKEN_TAG_LENGTH, record->public_key,
                    sizeof record->public_key);

    blst_scalar factor;
    scoped_wipe wipe_factor{&factor, sizeof factor};
    blinding_scalar(&factor, state_factor);
    blst_p1 blinded;
    blst_sign_pk_in_g2(&blinded, &hash, &factor);
    blst_p1_compress(request, &blinded);
}

qmtoken_result qmtoken_gen_request_checked(uint8_t request[48], uint8_t request_state[64],
                                           const qmtoken_target_record *record,
                                           const uint8_t *token_id,
                                           const uint8_t blinding_factor[32]) {
    qmtoken_result result = QMTOKEN_SUCCESS;
    blst_p2_affine key;
    if (!id_bits_usable(record) || !qmtoken_public_key_usable(&key, record->public_key)) {
        result = QMTOKEN_UNUSABLE_TARGET;
    } else {
        // A factor of 0 modulo r blinds every request to infinity, and has
        // no inverse to unblind with.
        blst_scalar factor;
        scoped_wipe wipe_factor{&factor, sizeof factor};
        blinding_scalar(&factor, blinding_factor);
        if (!blst_sk_check(&factor))
            result = QMTOKEN_INVALID;
    }
    if (result != QMTOKEN_SUCCESS) {
        memset(request, 0, 48);
        explicit_bzero(request_state, 64);
        return result;
    }
    qmtoken_gen_request(request, request_state, record, token_id, blinding_factor);
    return QMTOKEN_SUCCESS;
}

qmtoken_result qmtoken_sign_request(const uint8_t request[48], uint8_t blinded_signature[48],
                                    const qmtoken_target_record *record) {
    qmtoken_signing_key key;
    qmtoken_result result = qmtoken_signing_key_init(&key, record);
    if (result == QMTOKEN_SUCCESS)
        result = qmtoken_sign_request_with_key(request, blinded_signature, &key);
    qmtoken_signing_key_wipe(&key);
    return result;
}

qmtoken_result qmtoken_signing_key_init(qmtoken_signing_key *key,
                                        const qmtoken_target_record *record) {
    blst_scalar secret;
    scoped_wipe wipe_secret{&secret, sizeof secret};
    if (!secret_scalar(&secret, record->secret_key)) {
        explicit_bzero(key->opaque, sizeof key->opaque);
        return QMTOKEN_BAD_SECRET_KEY;
    }
    memcpy(key->opaque, &secret, sizeof key->opaque);
    return QMTOKEN_SUCCESS;
}

void qmtoken_signing_key_wipe(qmtoken_signing_key *key) {
    explicit_bzero(key->opaque, sizeof key->opaque);
}

// The multiplication is blst's constant-time GLV one, as in
// blst_sign_pk_in_g2, and the affine point is unique, so the bytes are
// blst_sign_pk_in_g2's; qmtoken_sign_points converts with an inversion much
// cheaper than blst_sign_pk_in_g2's exponentiation, shared by all points.
qmtoken_result qmtoken_sign_request_with_key(const uint8_t request[48],
                                             uint8_t blinded_signature[48],
                                             const qmtoken_signing_key *key) {
    if (!key_usable(key))
        return QMTOKEN_BAD_SECRET_KEY;
    blst_p1 blinded;
    if (!decode_g1(&blinded, request))
        return QMTOKEN_INVALID;
    uint8_t signature[1][48];
    qmtoken_sign_points(signature, &blinded, 1, key_scalar(key));
    memcpy(blinded_signature, signature[0], 48);
    return QMTOKEN_SUCCESS;
}

namespace {

// blst's way for requests that the fixed-key way does not take: a few, or a
// key that it refuses.
void sign_requests_by_blst(const uint8_t (*requests)[48], size_t count,
                           uint8_t (*blinded_signatures)[48], qmtoken_result results[],
                           const blst_scalar *secret) {
    blst_p1 points[QMTOKEN_SIGN_CHUNK];
    uint8_t signatures[QMTOKEN_SIGN_CHUNK][48];
    size_t places[QMTOKEN_SIGN_CHUNK];
    for (size_t done = 0; done < count;) {
        // The requests that decode and lie in G1, up to one chunk of them.
        size_t accepted = 0;
        for (; done < count && accepted < QMTOKEN_SIGN_CHUNK; ++done) {
            results[done] =
                decode_g1(&points[accepted], requests[done]) ? QMTOKEN_SUCCESS : QMTOKEN_INVALID;
            if (results[done] == QMTOKEN_SUCCESS)
                places[accepted++] = done;
        }
        qmtoken_sign_points(signatures, points, accepted, secret);
        for (size_t j = 0; j < accepted; ++j)
            memcpy(blinded_signatures[places[j]], signatures[j], 48);
    }
}

} // namespace

// Mapped by secret_pages_map: what depends on the key first, so that locking
// the pages up to the workspace's tables locks all of it.
struct qmtoken_signer {
    blst_scalar secret;
    qmtoken_fixed_key key;
    int fit;        // qmtoken_fixed_key_load's verdict, the one fact of the load that may show
    int key_usable; // the key is one that qmtoken_signing_key_init accepted
    qmtoken_fixed_key_requests_work work;
};

qmtoken_signer *qmtoken_signer_new(const qmtoken_signing_key *key) {
    auto *signer = static_cast<qmtoken_signer *>(
        secret_pages_map(sizeof(qmtoken_signer), offsetof(qmtoken_signer, work.sign.table)));
    if (signer == nullptr)
        return nullptr;
    signer->secret = *key_scalar(key);
    signer->key_usable = key_usable(key);
    signer->fit = signer->key_usable && qmtoken_fixed_key_load(&signer->key, &signer->secret);
    return signer;
}

void qmtoken_signer_free(qmtoken_signer *signer) {
    secret_pages_unmap(signer, sizeof(qmtoken_signer));
}

void qmtoken_sign_requests_with_signer(qmtoken_signer *signer, const uint8_t (*requests)[48],
                                       size_t count, uint8_t (*blinded_signatures)[48],
                                       qmtoken_result results[]) {
    if (!signer->key_usable) {
        std::fill_n(results, count, QMTOKEN_BAD_SECRET_KEY);
        return;
    }
    if (signer->fit &&
        qmtoken_fixed_key_sign_requests(requests, count, blinded_signatures, results, &signer->key,
                                        &signer->secret, &signer->work))
        return;
    sign_requests_by_blst(requests, count, blinded_signatures, results, &signer->secret);
}

void qmtoken_sign_requests_with_key(const uint8_t (*requests)[48], size_t count,
                                    uint8_t (*blinded_signatures)[48], qmtoken_result results[],
                                    const qmtoken_signing_key *key) {
    if (!key_usable(key)) {
        std::fill_n(results, count, QMTOKEN_BAD_SECRET_KEY);
        return;
    }
    // Too few requests for the fixed-key way need no signer; without
    // memory for one, blst's way answers all the same.
    qmtoken_signer *signer = count >= QMTOKEN_FIXED_KEY_MIN ? qmtoken_signer_new(key) : nullptr;
    if (signer == nullptr) {
        sign_requests_by_blst(requests, count, blinded_signatures, results, key_scalar(key));
        return;
    }
    qmtoken_sign_requests_with_signer(signer, requests, count, blinded_signatures, results);
    qmtoken_signer_free(signer);
}

qmtoken_result qmtoken_gen_token(const uint8_t request_state[64],
                                 const uint8_t blinded_signature[48], uint8_t token[80]) {
    blst_p1 blinded;
    if (!decode_g1(&blinded, blinded_signature))
        return QMTOKEN_INVALID;
    blst_scalar factor, inverse;
    scoped_wipe wipe_factor{&factor, sizeof factor};
    scoped_wipe wipe_inverse{&inverse, sizeof inverse};
    blinding_scalar(&factor, request_state);
    blst_sk_inverse(&inverse, &factor);
    blst_p1 signature;
    blst_sign_pk_in_g2(&signature, &blinded, &inverse);
    memcpy(token + 48, request_state + 32, 32);
    blst_p1_compress(token, &signature);
    return QMTOKEN_SUCCESS;
}

qmtoken_result qmtoken_verify_token(const uint8_t *token, size_t token_length,
                                    const qmtoken_target_record *record) {
    if (!id_bits_usable(record) || token_length != qmtoken_target_token_length(record))
        return QMTOKEN_INVALID;
    blst_p1_affine signature;
    blst_p2_affine key;
    if (blst_p1_uncompress(&signature, token) != BLST_SUCCESS)
        return QMTOKEN_NOT_IN_G1;
    if (blst_p2_uncompress(&key, record->public_key) != BLST_SUCCESS)
        return blst_p1_affine_in_g1(&signature) ? QMTOKEN_INVALID : QMTOKEN_NOT_IN_G1;
    // blst's verification checks the signature's subgroup itself (before it
    // looks at the key), so a valid token is checked once. Its
    // BLST_POINT_NOT_IN_GROUP stands for a signature outside G1 or a key
    // outside G2: only then is the signature checked apart, to tell which.
    BLST_ERROR verdict = blst_core_verify_pk_in_g2(
        &key, &signature, true, token + 48, id_length(record), QMTOKEN_TAG, QMTOKEN_TAG_LENGTH,
        record->public_key, sizeof record->public_key);
    if (verdict == BLST_SUCCESS)
        return QMTOKEN_SUCCESS;
    if (verdict == BLST_POINT_NOT_IN_GROUP && !blst_p1_affine_in_g1(&signature))
        return QMTOKEN_NOT_IN_G1;
    return QMTOKEN_INVALID;
}

size_t qmtoken_target_token_length(const qmtoken_target_record *record) {
    return 48 + id_length(record);
}

int qmtoken_id_bits_usable(int id_bits) {
    return qmtoken_id_bits_in_range(id_bits) ? 1 : 0;
}

qmtoken_result qmtoken_draw_random(uint8_t *out, size_t length, unsigned int flags) {
    size_t got = 0;
    while (got < length) {
        ssize_t r = getrandom(out + got, length - got, flags);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            explicit_bzero(out, length);
            return QMTOKEN_NO_RANDOMNESS;
        }
        got += static_cast<size_t>(r);
    }
    return QMTOKEN_SUCCESS;
}

qmtoken_result qmtoken_draw_blinding_factor(uint8_t blinding_factor[32]) {
    // A factor of 0 cannot be inverted and one at or above r is not what
    // blst's multiplication is made for, so draw until 0 < f < r.
    blst_scalar scalar;
    scoped_wipe wipe_scalar{&scalar, sizeof scalar};
    do {
        if (qmtoken_draw_random(blinding_factor, 32, GRND_NONBLOCK) != QMTOKEN_SUCCESS)
            return QMTOKEN_NO_RANDOMNESS;
        blst_scalar_from_bendian(&scalar, blinding_factor);
    } while (!blst_sk_check(&scalar));
    return QMTOKEN_SUCCESS;
}
